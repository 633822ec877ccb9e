// Resolving a request's session into the signed-in account.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/result.h"

namespace korvane::app {

class Server;

inline constexpr const char* kSessionCookie = "demo_session";
inline constexpr const char* kMsgLoginFirst = "请先登录";
inline constexpr const char* kMsgLoginExpired = "登录已过期";

// The account id of the request's session: 401 "请先登录" without a well-formed
// cookie, 401 "登录已过期" when no unexpired session has its digest; database
// errors pass through.
Result<std::string> SessionUser(Server& s, http::Request& req);

}  // namespace korvane::app

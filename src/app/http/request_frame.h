// The request frame shared by every route: the endpoint shape, the wrapper
// that guards, authenticates, throttles and turns errors into JSON, and the
// JSON body reader and writer. Stateless; safe from any thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/http/json_body.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/status.h"

namespace korvane::app {

class Server;

// A route handler: answers the request and returns OK, or returns the error
// the wrapper answers for it. `owner` is the signed-in account's id on
// authenticated routes and empty elsewhere.
using Endpoint = std::function<Status(http::Request&, http::ResponseWriter&, const std::string& owner)>;

// An expected refusal with its HTTP status and user-facing message.
inline Status ApiError(int status, std::string_view msg) { return Status::Refused(status, msg); }

inline constexpr const char* kMsgNotFoundRoute = "找不到该接口";
inline constexpr const char* kMsgNotFoundRecord = "找不到该资源";
inline constexpr const char* kMsgInternal = "服务暂时无法处理该请求";
inline constexpr const char* kMsgBadOrigin = "请求来源无效";
inline constexpr const char* kMsgInvalidBody = "请求数据无效";
inline constexpr const char* kMsgOneValue = "请求正文只能包含一个 JSON 对象";
inline constexpr const char* kMsgBusy = "服务繁忙，请稍后再试";

// Writes `value` as a JSON answer with `status`.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
// Writes JSON text made elsewhere (escaped and ended as WriteJSON does).
void WriteJSONText(http::ResponseWriter& w, int status, std::string text);
// The error body {"error": msg} with `status`.
void WriteError(http::ResponseWriter& w, int status, std::string_view msg);

// Reads the request body as exactly one JSON value (at most 128 KiB) into
// `out`; the 400 refusals otherwise. `fields` lists the keys an object may
// hold. A NUL in any text of the body is refused with the member's
// `bad_text` (400), so no handler ever sees one.
Status Decode(http::Request& req, nlohmann::json* out, std::initializer_list<JsonField> fields);

// The refusal of a request the service has no room for at the moment (the
// HTTP server could not take its body in: Request::ReadBody's Unavailable):
// sets Retry-After and returns 503 kMsgBusy.
Status Busy(http::ResponseWriter& w);

// Answers `err` as the frame does: nothing when the client went away, the
// refusal's status and message, 404 for a record not found, otherwise a logged
// 500 ("request failed" with method, route and error).
void AnswerError(http::Request& req, http::ResponseWriter& w, const std::string& route, const Status& err);

}  // namespace korvane::app

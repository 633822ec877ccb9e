// Accounts and sessions: registration, login, the current account, logout and
// password change, and the session cookie.
//
// A session is a random token held by the browser in the HttpOnly cookie
// demo_session and stored only as its SHA-256 digest in app_sessions, valid 30
// days from its creation (never extended). A browser holds one session at a
// time. Every refusal leaves the database unchanged. Handlers are safe to run
// concurrently; `s` must outlive them.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/status.h"

namespace korvane::pg {
class Tx;
}

namespace korvane::app {

class Server;

inline constexpr int kBcryptCost = 12;
inline constexpr int kSessionSeconds = 2592000;  // 30 days

inline constexpr const char* kMsgBadInvite = "请输入有效的公测邀请码";
inline constexpr const char* kMsgBadCredentials = "请输入有效邮箱及 10–72 字节的密码";
inline constexpr const char* kMsgEmailTaken = "该邮箱已注册";
inline constexpr const char* kMsgWrongLogin = "邮箱或密码错误";
inline constexpr const char* kMsgCredentialsChanged = "登录凭据已更新，请重新登录";
inline constexpr const char* kMsgBadNewPassword = "新密码须为 10–72 字节，并与旧密码不同";
inline constexpr const char* kMsgWrongPassword = "当前密码不正确";
inline constexpr const char* kMsgPasswordRaced = "密码已被更新，请重新登录后再试";

// POST /api/auth/register {email, password, inviteCode?}: 200 with the account
// {id, email, plan} and a new session cookie; 400 for a bad invite code or bad
// credentials, 409 when the address is taken.
Status Register(Server& s, http::Request& req, http::ResponseWriter& w);

// POST /api/auth/login {email, password}: 200 with the account and a new
// session cookie; 401 "邮箱或密码错误" for an unknown address and a wrong
// password alike (both cost one bcrypt comparison).
Status Login(Server& s, http::Request& req, http::ResponseWriter& w);

// GET /api/me: 200 with the signed-in account.
Status Me(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner);

// POST /api/auth/logout: deletes this browser's session and clears the cookie; 204.
Status Logout(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner);

// POST /api/auth/password {currentPassword, newPassword}: replaces the hash if
// it is still the one the current password was checked against, signs every
// browser out and this one in again with a new cookie; 204.
Status ChangePassword(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner);

// Opens a session for account `id` after its password was checked against
// `verified_hash`, replacing the session this browser already holds, and
// answers 200 with the account. Refuses with 401 "登录凭据已更新，请重新登录"
// when the stored hash is no longer `verified_hash`: the account row is read
// under a shared lock, so a password change either finishes first (and is
// seen) or waits until this session exists (and then deletes it).
Status NewSession(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& id,
                  const std::string& email, const std::string& verified_hash);

// Inserts the session row of `token` for `user_id`, expiring 30 days from now.
Status StoreSession(const ContextPtr& ctx, pg::Tx& tx, const std::string& token, const std::string& user_id);

// The Set-Cookie value of a session with `token` (empty `token`: the value that
// clears the cookie at once). Secure follows the server's setting.
std::string SessionCookie(const Server& s, const std::string& token);

}  // namespace korvane::app

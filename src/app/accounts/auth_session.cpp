#include "app/accounts/auth_session.h"

#include "app/http/request_frame.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/pg/pool.h"

namespace korvane::app {

Result<std::string> SessionUser(Server& s, http::Request& req) {
  auto cookie = req.Cookie(kSessionCookie);
  if (!cookie || cookie->size() != 48) return ApiError(401, kMsgLoginFirst);
  auto row = s.db->QueryRow(req.context(),
                            "SELECT user_id FROM app_sessions WHERE token_hash = $1::bytea AND expires_at > now()",
                            {pg::Param::Bytes(crypto::Sha256(*cookie))});
  if (!row.ok()) {
    if (row.status().IsNotFound()) return ApiError(401, kMsgLoginExpired);
    return row.status();
  }
  return row->Text(0);
}

}  // namespace korvane::app

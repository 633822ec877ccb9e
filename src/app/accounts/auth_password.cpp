// Password change: check the current password, then swap the hash only if it
// is still the one that was checked, and sign every browser out.
#include "app/accounts/auth.h"
#include "app/accounts/auth_rules.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

struct PasswordChange {
  std::string current;
  std::string next;
};

Status ReadPasswordChange(http::Request& req, PasswordChange* out) {
  nlohmann::json body;
  Status st = Decode(req, &body,
                     {{"currentPassword", JsonType::kString, kMsgBadNewPassword},
                      {"newPassword", JsonType::kString, kMsgBadNewPassword}});
  if (!st.ok()) return st;
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  out->current = text("currentPassword");
  out->next = text("newPassword");
  bool ok = !out->current.empty() && out->current.size() <= kMaxPasswordBytes &&
            out->current.find('\0') == std::string::npos && AcceptableNewPassword(out->next) &&
            out->current != out->next;
  return ok ? Status::OK() : ApiError(400, kMsgBadNewPassword);
}

}  // namespace

Status ChangePassword(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  PasswordChange in;
  if (Status st = ReadPasswordChange(req, &in); !st.ok()) return st;
  const auto& ctx = req.context();
  auto account = s.db->QueryRow(ctx, "SELECT password_hash FROM app_users WHERE id = $1", {owner});
  if (!account.ok()) return account.status();
  std::string checked = account->Bytes(0);
  if (!crypto::BcryptVerify(in.current, checked)) return ApiError(400, kMsgWrongPassword);
  auto hash = crypto::BcryptHash(in.next, kBcryptCost);
  if (!hash.ok()) return hash.status();

  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  // Compare-and-set: a concurrent change that won has already replaced `checked`.
  auto updated = tx->Exec(ctx, "UPDATE app_users SET password_hash = $2::bytea WHERE id = $1 AND password_hash = $3::bytea",
                          {owner, pg::Param::Bytes(*hash), pg::Param::Bytes(checked)});
  if (!updated.ok()) return updated.status();
  if (*updated != 1) return ApiError(409, kMsgPasswordRaced);
  auto signed_out = tx->Exec(ctx, "DELETE FROM app_sessions WHERE user_id = $1", {owner});
  if (!signed_out.ok()) return signed_out.status();
  std::string token = crypto::Token();
  if (Status st = StoreSession(ctx, *tx, token, owner); !st.ok()) return st;
  if (Status st = tx->Commit(ctx); !st.ok()) return st;
  w.AddHeader("Set-Cookie", SessionCookie(s, token));
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace korvane::app

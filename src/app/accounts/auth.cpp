#include "app/accounts/auth.h"

#include "app/accounts/auth_rules.h"
#include "app/accounts/auth_session.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

// A well-formed cost-12 bcrypt hash of 32 random bytes that were thrown away:
// no password the system accepts matches it, yet checking one against it costs
// what checking a real account's password costs.
constexpr const char* kDummyHash = "$2b$12$sseeqCqbxNSxuMsCiXpq3.o8KeZ6KLNvCWLYvIjgsiKj/Uf/ws4lC";

struct Credentials {
  std::string email;
  std::string password;
  std::string invite;
};

// `registering` picks the refusals of a text with a NUL: registration's own
// messages, or (for a login) the invalid body.
Status ReadCredentials(http::Request& req, Credentials* out, bool registering) {
  nlohmann::json body;
  const char* credentials = registering ? kMsgBadCredentials : nullptr;
  Status st = Decode(req, &body,
                     {{"email", JsonType::kString, credentials},
                      {"password", JsonType::kString, credentials},
                      {"inviteCode", JsonType::kString, registering ? kMsgBadInvite : nullptr}});
  if (!st.ok()) return st;
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  out->email = NormaliseEmail(text("email"));
  out->password = text("password");
  out->invite = text("inviteCode");
  return Status::OK();
}

void WriteAccount(http::ResponseWriter& w, const std::string& id, const std::string& email, const std::string& plan) {
  nlohmann::ordered_json body;
  body["id"] = id;
  body["email"] = email;
  body["plan"] = plan;
  WriteJSON(w, 200, body);
}

}  // namespace

std::string SessionCookie(const Server& s, const std::string& token) {
  std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=" +
                       (token.empty() ? "0" : std::to_string(kSessionSeconds)) + "; HttpOnly";
  if (s.secure) cookie += "; Secure";
  return cookie + "; SameSite=Lax";
}

Status StoreSession(const ContextPtr& ctx, pg::Tx& tx, const std::string& token, const std::string& user_id) {
  auto inserted = tx.Exec(ctx,
                          "INSERT INTO app_sessions (token_hash, user_id, expires_at) "
                          "VALUES ($1::bytea, $2, now() + make_interval(secs => $3))",
                          {pg::Param::Bytes(crypto::Sha256(token)), user_id, kSessionSeconds});
  return inserted.status();
}

Status NewSession(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& id,
                  const std::string& email, const std::string& verified_hash) {
  const auto& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto account = tx->QueryRow(ctx, "SELECT password_hash, plan FROM app_users WHERE id = $1 FOR SHARE", {id});
  if (!account.ok()) return account.status();
  if (account->Bytes(0) != verified_hash) return ApiError(401, kMsgCredentialsChanged);
  std::string plan = account->Text(1);
  std::string token = crypto::Token();
  if (auto old = req.Cookie(kSessionCookie)) {
    auto deleted = tx->Exec(ctx, "DELETE FROM app_sessions WHERE token_hash = $1::bytea",
                            {pg::Param::Bytes(crypto::Sha256(*old))});
    if (!deleted.ok()) return deleted.status();
  }
  if (Status st = StoreSession(ctx, *tx, token, id); !st.ok()) return st;
  if (Status st = tx->Commit(ctx); !st.ok()) return st;
  w.AddHeader("Set-Cookie", SessionCookie(s, token));
  WriteAccount(w, id, email, plan);
  return Status::OK();
}

Status Register(Server& s, http::Request& req, http::ResponseWriter& w) {
  Credentials in;
  if (Status st = ReadCredentials(req, &in, true); !st.ok()) return st;
  if (!ValidInvite(s.site.invites, in.invite)) return ApiError(400, kMsgBadInvite);
  if (!ValidEmail(in.email) || !AcceptableNewPassword(in.password)) {
    return ApiError(400, kMsgBadCredentials);
  }
  auto hash = crypto::BcryptHash(in.password, kBcryptCost);
  if (!hash.ok()) return hash.status();
  std::string id = crypto::Token();
  // The unique e-mail settles concurrent registrations of one address: the
  // losers wait for the winner's insert and then insert nothing.
  auto inserted = s.db->Exec(req.context(),
                             "INSERT INTO app_users (id, email, password_hash) VALUES ($1, $2, $3::bytea) "
                             "ON CONFLICT (email) DO NOTHING",
                             {id, in.email, pg::Param::Bytes(*hash)});
  if (!inserted.ok()) return inserted.status();
  if (*inserted != 1) return ApiError(409, kMsgEmailTaken);
  return NewSession(s, req, w, id, in.email, *hash);
}

Status Login(Server& s, http::Request& req, http::ResponseWriter& w) {
  Credentials in;
  if (Status st = ReadCredentials(req, &in, false); !st.ok()) return st;
  auto account = s.db->QueryRow(req.context(), "SELECT id, password_hash FROM app_users WHERE email = $1", {in.email});
  if (!account.ok() && !account.status().IsNotFound()) return account.status();
  std::string hash = account.ok() ? account->Bytes(1) : kDummyHash;
  // Always one comparison, so an unknown address answers as slowly as a known one.
  bool match = crypto::BcryptVerify(in.password, hash);
  // bcrypt stops reading at a NUL byte: "secret\0anything" must not pass for "secret".
  bool nul = in.password.find('\0') != std::string::npos;
  if (!account.ok() || !match || nul || in.password.size() > kMaxPasswordBytes) return ApiError(401, kMsgWrongLogin);
  return NewSession(s, req, w, account->Text(0), in.email, hash);
}

Status Me(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto account = s.db->QueryRow(req.context(), "SELECT email, plan FROM app_users WHERE id = $1", {owner});
  if (!account.ok()) return account.status();
  WriteAccount(w, owner, account->Text(0), account->Text(1));
  return Status::OK();
}

Status Logout(Server& s, http::Request& req, http::ResponseWriter& w, const std::string&) {
  // Only reachable with a valid session, so the cookie is there.
  std::string token = req.Cookie(kSessionCookie).value_or("");
  auto deleted = s.db->Exec(req.context(), "DELETE FROM app_sessions WHERE token_hash = $1::bytea",
                            {pg::Param::Bytes(crypto::Sha256(token))});
  if (!deleted.ok()) return deleted.status();
  w.AddHeader("Set-Cookie", SessionCookie(s, ""));
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace korvane::app

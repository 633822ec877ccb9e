// Registration, login, sessions and password change against the real
// database, through the API handler.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/accounts_fixture.h"
#include "app/accounts/auth.h"
#include "app/accounts/auth_session.h"
#include "platform/crypto.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {
namespace {

const std::string kPass72(72, 'p');

std::string MeBody(const std::string& id, const std::string& email, const std::string& plan = "free") {
  return nlohmann::ordered_json{{"id", id}, {"email", email}, {"plan", plan}}.dump() + "\n";
}

TEST_F(AccountsTest, RegistrationRulesAndCookie) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"INVITE_CODE", "alpha, beta"}});
  struct Case {
    std::string email, password, invite, error;
  };
  const std::string good = "user@example.com";
  const Case refused[] = {
      {good, "0123456789", "", kMsgBadInvite},
      {good, "0123456789", "gamma", kMsgBadInvite},
      {"not an address", "0123456789", "alph", kMsgBadInvite},  // the invite is checked first
      {"User <user@example.com>", "0123456789", "alpha", kMsgBadCredentials},
      {"user@example.com (me)", "0123456789", "alpha", kMsgBadCredentials},
      {"u@" + std::string(253, 'd'), "0123456789", "alpha", kMsgBadCredentials},
      {good, "012345678", " beta ", kMsgBadCredentials},
      {good, kPass72 + "x", "beta", kMsgBadCredentials},
      {good, std::string("0123456789\0tail", 15), "beta", kMsgBadCredentials},
  };
  for (const auto& c : refused) {
    auto r = Register(c.email, c.password, c.invite);
    EXPECT_EQ(r.status, 400) << c.email << " " << c.invite;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.email << " " << c.invite;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_users"), "0");

  auto ok = Register("  MiXed.Case@Example.COM ", kPass72, " alpha ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = db_.Scalar("SELECT id FROM app_users");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{48}"))) << id;
  EXPECT_EQ(ok.body, MeBody(id, "mixed.case@example.com"));
  std::string token = CookieToken(ok);
  EXPECT_EQ(ok.headers["set-cookie"],
            "demo_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  EXPECT_EQ(db_.Scalar("SELECT email FROM app_users"), "mixed.case@example.com");
  EXPECT_EQ(db_.Scalar("SELECT substr(convert_from(password_hash, 'UTF8'), 1, 7) FROM app_users"), "$2b$12$");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions WHERE token_hash = '\\x" + crypto::Fingerprint(token) +
                       "' AND user_id = '" + id + "' AND expires_at BETWEEN now() + interval '29 days 23 hours' "
                       "AND now() + interval '30 days 1 minute'"),
            "1");
  EXPECT_EQ(Get("/api/me", {SessionHeader(token)}).body, MeBody(id, "mixed.case@example.com"));

  auto taken = Register("MIXED.case@example.com", "0123456789", "beta");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, ErrorBody(kMsgEmailTaken));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_users"), "1");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");
}

TEST_F(AccountsTest, LoginSessionsAndLogout) {
  KORVANE_REQUIRE_ENGINES();
  Start({{"COOKIE_SECURE", "false"}});
  auto reg = Register("player@example.com", kPass72);
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string id = db_.Scalar("SELECT id FROM app_users");
  std::string first = CookieToken(reg);

  // Unknown address, wrong password and the 73-byte extension of the right one
  // (bcrypt itself would read only its first 72 bytes) all fail alike.
  for (auto [email, password] : std::vector<std::pair<std::string, std::string>>{
           {"nobody@example.com", kPass72}, {"player@example.com", "wrong password"},
           {"player@example.com", kPass72 + "x"}}) {
    auto r = Login(email, password);
    EXPECT_EQ(r.status, 401) << email << " " << password.size();
    EXPECT_EQ(r.body, ErrorBody(kMsgWrongLogin));
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");

  // A browser that logs in again swaps its session instead of adding one.
  auto again = Login(" PLAYER@Example.com", kPass72, {SessionHeader(first)});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, MeBody(id, "player@example.com"));
  std::string second = CookieToken(again);
  EXPECT_EQ(again.headers["set-cookie"], "demo_session=" + second + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");
  EXPECT_EQ(Get("/api/me", {SessionHeader(first)}).body, ErrorBody(kMsgLoginExpired));
  EXPECT_EQ(Get("/api/me", {SessionHeader(second)}).status, 200);

  // Cookie values of the wrong length are refused before any lookup: a live
  // session stored under their digest is never found.
  for (std::string value : {second.substr(1), second + "0"}) {
    db_.Exec("INSERT INTO app_sessions VALUES ('\\x" + crypto::Fingerprint(value) + "', '" + id +
             "', now() + interval '1 day')");
    EXPECT_EQ(Get("/api/me", {SessionHeader(value)}).body, ErrorBody(kMsgLoginFirst)) << value.size();
  }
  db_.Exec("DELETE FROM app_sessions WHERE token_hash <> '\\x" + crypto::Fingerprint(second) + "'");

  auto out = Post("/api/auth/logout", "", {SessionHeader(second)});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.headers["set-cookie"], "demo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "0");
  EXPECT_EQ(Get("/api/me", {SessionHeader(second)}).body, ErrorBody(kMsgLoginExpired));
  EXPECT_EQ(Get("/api/me").body, ErrorBody(kMsgLoginFirst));
  EXPECT_EQ(Post("/api/auth/logout", "").status, 401);
}

TEST_F(AccountsTest, PasswordChangeSignsOutOtherBrowsers) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  const std::string old_pw = "old password", new_pw = "new password";
  auto reg = Register("changer@example.com", old_pw);
  ASSERT_EQ(reg.status, 200);
  std::string mine = CookieToken(reg);
  std::string other = CookieToken(Login("changer@example.com", old_pw));
  ASSERT_FALSE(other.empty());
  std::string hash = db_.Scalar("SELECT encode(password_hash, 'hex') FROM app_users");

  auto change = [&](const std::string& current, const std::string& next, const std::string& token) {
    return Post("/api/auth/password", nlohmann::json{{"currentPassword", current}, {"newPassword", next}}.dump(),
                {SessionHeader(token)});
  };
  struct Case {
    std::string current, next, error;
  };
  // Five refusals and the change itself use up the budget of six per account.
  const Case refused[] = {
      {std::string(73, 'c'), new_pw, kMsgBadNewPassword},
      {old_pw, "123456789", kMsgBadNewPassword},
      {old_pw, kPass72 + "x", kMsgBadNewPassword},
      {old_pw, old_pw, kMsgBadNewPassword},
      {"not my password", new_pw, kMsgWrongPassword},
  };
  for (const auto& c : refused) {
    auto r = change(c.current, c.next, mine);
    EXPECT_EQ(r.status, 400) << c.current << " -> " << c.next;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.current << " -> " << c.next;
  }
  EXPECT_EQ(db_.Scalar("SELECT encode(password_hash, 'hex') FROM app_users"), hash);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "2");

  auto done = change(old_pw, new_pw, mine);
  ASSERT_EQ(done.status, 204) << done.body;
  std::string renewed = CookieToken(done);
  EXPECT_EQ(done.headers["set-cookie"],
            "demo_session=" + renewed + "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(Get("/api/me", {SessionHeader(other)}).body, ErrorBody(kMsgLoginExpired));
  EXPECT_EQ(Get("/api/me", {SessionHeader(mine)}).body, ErrorBody(kMsgLoginExpired));
  EXPECT_EQ(Get("/api/me", {SessionHeader(renewed)}).status, 200);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");
  EXPECT_EQ(Login("changer@example.com", old_pw).status, 401);
  EXPECT_EQ(Login("changer@example.com", new_pw).status, 200);
}

TEST_F(AccountsTest, ParallelRegistrationsOfOneAddress) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  constexpr int kN = 20;
  std::vector<testing::HttpResult> results(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] { results[i] = Register("race@example.com", "password " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r.status == 200) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.body, ErrorBody(kMsgEmailTaken));
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_users"), "1");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");
}

// Logins that checked the old password race a password change: whatever the
// interleaving, no session made with the old password survives the change.
TEST_F(AccountsTest, LoginsRacingAPasswordChange) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  const std::string old_pw = "old password", new_pw = "new password";
  auto reg = Register("racer@example.com", old_pw);
  ASSERT_EQ(reg.status, 200);
  std::string mine = CookieToken(reg);

  constexpr int kLogins = 8;
  std::vector<testing::HttpResult> logins(kLogins);
  testing::HttpResult change;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) threads.emplace_back([&, i] { logins[i] = Login("racer@example.com", old_pw); });
  threads.emplace_back([&] {
    change = Post("/api/auth/password",
                  nlohmann::json{{"currentPassword", old_pw}, {"newPassword", new_pw}}.dump(), {SessionHeader(mine)});
  });
  for (auto& t : threads) t.join();
  ASSERT_EQ(change.status, 204) << change.body;
  for (const auto& r : logins) {
    EXPECT_TRUE(r.status == 200 || r.body == ErrorBody(kMsgWrongLogin) || r.body == ErrorBody(kMsgCredentialsChanged))
        << r.status << " " << r.body;
  }
  EXPECT_EQ(db_.Scalar("SELECT encode(token_hash, 'hex') FROM app_sessions"), crypto::Fingerprint(CookieToken(change)));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");
}

// Logins that checked the old password and then wait for the account row
// while a password change holds it: once the change commits, each is refused
// instead of opening a session with the old password.
TEST_F(AccountsTest, LoginWaitingOnAPasswordChangeIsRefused) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  const std::string old_pw = "old password";
  ASSERT_EQ(Register("waiter@example.com", old_pw).status, 200);
  std::string id = db_.Scalar("SELECT id FROM app_users");
  auto ctx = Context::Background();
  auto change = pg::Tx::Begin(ctx, *server_->db);
  ASSERT_TRUE(change.ok());
  ASSERT_TRUE(change->Exec(ctx, "SELECT 1 FROM app_users WHERE id = $1 FOR UPDATE", {id}).ok());

  constexpr int kLogins = 3;
  std::vector<testing::HttpResult> logins(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) threads.emplace_back([&, i] { logins[i] = Login("waiter@example.com", old_pw); });
  // Each login has passed its password check once it waits for the row.
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  for (int i = 0; i < 600 && db_.Scalar(waiting) != std::to_string(kLogins); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(db_.Scalar(waiting), std::to_string(kLogins));
  ASSERT_TRUE(change->Exec(ctx, "UPDATE app_users SET password_hash = '\\x00' WHERE id = $1", {id}).ok());
  ASSERT_TRUE(change->Exec(ctx, "DELETE FROM app_sessions WHERE user_id = $1", {id}).ok());
  ASSERT_TRUE(change->Commit(ctx).ok());
  for (auto& t : threads) t.join();
  for (const auto& r : logins) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ErrorBody(kMsgCredentialsChanged));
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "0");
}

// Two browsers change the password at once: one wins, the other is refused
// (its compare-and-set lost, its check already saw the new hash, or its
// session was already gone) and never answered with a server error.
TEST_F(AccountsTest, ConcurrentPasswordChanges) {
  KORVANE_REQUIRE_ENGINES();
  Start({});
  const std::string old_pw = "old password";
  std::string a = CookieToken(Register("twice@example.com", old_pw));
  std::string b = CookieToken(Login("twice@example.com", old_pw));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  testing::HttpResult ra, rb;
  auto change = [&](const std::string& token, const std::string& next, testing::HttpResult* out) {
    *out = Post("/api/auth/password", nlohmann::json{{"currentPassword", old_pw}, {"newPassword", next}}.dump(),
                {SessionHeader(token)});
  };
  std::thread ta(change, a, "first new pw", &ra), tb(change, b, "second new pw", &rb);
  ta.join();
  tb.join();
  ASSERT_NE(ra.status == 204, rb.status == 204) << ra.body << rb.body;
  const auto& lost = ra.status == 204 ? rb : ra;
  const std::map<std::string, long> refusals = {
      {ErrorBody(kMsgPasswordRaced), 409}, {ErrorBody(kMsgWrongPassword), 400}, {ErrorBody(kMsgLoginExpired), 401}};
  ASSERT_TRUE(refusals.count(lost.body)) << lost.status << " " << lost.body;
  EXPECT_EQ(lost.status, refusals.at(lost.body));
  const auto& won = ra.status == 204 ? ra : rb;
  EXPECT_EQ(db_.Scalar("SELECT encode(token_hash, 'hex') FROM app_sessions"), crypto::Fingerprint(CookieToken(won)));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM app_sessions"), "1");
}

}  // namespace
}  // namespace korvane::app

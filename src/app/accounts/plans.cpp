#include "app/accounts/plans.h"

#include <algorithm>
#include <cstdio>

#include "app/accounts/auth_rules.h"
#include "app/commands.h"
#include "app/env.h"
#include "app/local_database.h"
#include "app/site/site.h"
#include "platform/pg/connection.h"
#include "platform/pg/lock.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {
bool ValidPlan(const std::string& plan) { return plan == "free" || plan == "plus"; }
}  // namespace

Status SetAccountPlan(const ContextPtr& ctx, const std::string& email, const std::string& plan) {
  return SetAccountPlan(ctx, email, plan, Env("DATABASE_URL"));
}

Status SetAccountPlan(const ContextPtr& ctx, const std::string& email, const std::string& plan,
                      const std::string& url) {
  if (!ValidPlan(plan)) return Status::InvalidArgument("账户类型须为 free 或 plus");
  if (url.empty()) return Status::InvalidArgument("需要配置 DATABASE_URL");
  auto conn = pg::Connection::Open(ctx, url);
  if (!conn.ok()) return conn.status();
  auto tx = pg::Tx::Begin(ctx, **conn);
  if (!tx.ok()) return tx.status();
  std::string normalized = NormaliseEmail(email);
  auto row = tx->QueryRow(ctx, "SELECT id FROM app_users WHERE email = $1", {normalized});
  if (!row.ok()) {
    return row.status().IsNotFound() ? Status::NotFound("找不到该账户") : row.status();
  }
  std::string id = row->Text(0);
  Status s = pg::LockXact(ctx, *tx, id, kAccountLockSeed);
  if (!s.ok()) return s;
  auto updated = tx->Exec(ctx, "UPDATE app_users SET plan = $2 WHERE id = $1", {id, plan});
  if (!updated.ok()) return updated.status();
  return tx->Commit(ctx);
}

int AccountPlanCommand(const ContextPtr& ctx, const std::string& email, const std::string& plan) {
  // On a player's PC the database is the installation's own: the running
  // service's, or started for this command when no service runs.
  std::unique_ptr<pg::EmbeddedCluster> local;
  std::string url;
  if (ValidPlan(plan)) {
    auto found = CommandDatabaseUrl(ctx, &local);
    if (!found.ok()) {
      std::fprintf(stderr, "%s\n", found.status().message().c_str());
      return 1;
    }
    url = *found;
  }
  Status s = SetAccountPlan(ctx, email, plan, url);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::printf("账户类型已更新\n");
  return 0;
}

}  // namespace korvane::app

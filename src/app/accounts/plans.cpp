#include "app/accounts/plans.h"

#include <algorithm>
#include <cstdio>

#include "app/accounts/auth_rules.h"
#include "app/commands.h"
#include "app/env.h"
#include "app/site/site.h"
#include "platform/pg/connection.h"
#include "platform/pg/lock.h"
#include "platform/pg/tx.h"

namespace korvane::app {

Status SetAccountPlan(const ContextPtr& ctx, const std::string& email, const std::string& plan) {
  if (plan != "free" && plan != "plus") return Status::InvalidArgument("账户类型须为 free 或 plus");
  std::string url = Env("DATABASE_URL");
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
  Status s = SetAccountPlan(ctx, email, plan);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::printf("账户类型已更新\n");
  return 0;
}

}  // namespace korvane::app

// Usage and the quota checks every write that adds bytes or exports makes.
//
// Usage is never cached: each check recomputes it (one query) inside the
// caller's transaction, after the caller took the account lock
// (pg::LockXact(ctx, tx, owner, kAccountLockSeed)), so two concurrent writes
// of one account cannot both pass a check only one of them fits.
// Functions are safe to call concurrently with different connections.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace korvane::pg {
class Connection;
class Tx;
}  // namespace korvane::pg

namespace korvane::app {

class Server;

// Ceiling for the declared bytes of a plus account's cloud uploads (5 GB).
inline constexpr int64_t kCloudDemoLimitBytes = 5000000000LL;

inline constexpr const char* kMsgStorageFull = "账户存储空间不足，请删除不再需要的文件后再试";
inline constexpr const char* kMsgTooManyExports = "活跃导出任务已到上限，请等待完成或取消现有任务";
inline constexpr const char* kMsgCloudPlusOnly = "云端上传仅限 Plus 账户。免费账户可在 Windows 本机版导入 Demo。";
inline constexpr const char* kMsgCloudUploadOff = "当前版本已关闭云端 Demo 上传，请使用 Windows 本机版导入。";

// An account's usage and limits. A live demo is one not deleted and not a
// duplicate; the account's exports are those whose main demo is live and none
// of whose source demos is deleted. Unknown sizes (NULL) count as 0.
struct AccountUsage {
  int64_t demo_count = 0;          // live demos, uploads in progress included
  int64_t max_demo_count = 0;      // 0: unlimited
  int64_t storage_bytes = 0;       // live non-uploading demos (demo + replay), ready exports, tutorials
  int64_t reserved_bytes = 0;      // declared bytes of live demos still uploading
  int64_t max_storage_bytes = 0;   // 0: unlimited
  int64_t active_exports = 0;      // exports queued or in progress (cancelling included)
  int64_t max_active_exports = 0;  // 0 or less: unlimited
  int64_t demo_bytes = 0;          // declared bytes of all live demos
  int64_t cloud_demo_limit = 0;    // ceiling for demo_bytes of cloud uploads; 0: none
  std::string plan;

  // Bytes left under the storage limit (negative when over). Meaningful only
  // when max_storage_bytes > 0.
  int64_t StorageLeft() const { return max_storage_bytes - storage_bytes - reserved_bytes; }
  // The JSON answer of GET /api/me/usage.
  nlohmann::ordered_json ToJson() const;
};

// True on a local site with desktop features on, where the demo and storage
// limits do not apply.
bool LocalDesktop(const Server& s);

// The usage of account `owner` read on `db` (a pooled connection or a
// transaction's, see pg::Tx::connection) with the server's limits; NotFound
// when the account does not exist.
Result<AccountUsage> ReadAccountUsage(const ContextPtr& ctx, const Server& s, pg::Connection& db,
                                      const std::string& owner);

// 409 kMsgStorageFull when a positive `bytes` does not fit in what is left.
// Preconditions: `tx` holds the account lock.
Status EnsureStorage(const ContextPtr& ctx, const Server& s, pg::Tx& tx, const std::string& owner, int64_t bytes);

// 409 kMsgTooManyExports when the active exports reached the limit, else 409
// kMsgStorageFull when no byte at all is left. Preconditions: as EnsureStorage.
Status EnsureExportQuota(const ContextPtr& ctx, const Server& s, pg::Tx& tx, const std::string& owner);

// 403 kMsgCloudPlusOnly unless the account's plan is "plus"; NotFound when
// the account does not exist.
Status RequireCloudPlus(const ContextPtr& ctx, pg::Connection& db, const std::string& owner);

// 403 kMsgCloudUploadOff when cloud demo upload is switched off, unless the
// site is local and the request comes from this machine.
Status CheckDemoTransfer(const Server& s, const http::Request& req);

// GET /api/me/usage: 200 with the account's usage.
Status ServeUsage(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner);

}  // namespace korvane::app

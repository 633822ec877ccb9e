// Browser uploads of demos: create (with its multipart upload), sign parts,
// report received parts, complete.
#include <algorithm>
#include <charconv>

#include "app/http/api_handler.h"
#include "app/library/demos.h"
#include "app/http/router.h"
#include "app/job_kinds.h"
#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/site/site.h"
#include "app/library/storage.h"
#include "platform/crypto.h"
#include "platform/jobs/client.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

constexpr int64_t kMaxDemoBytes = 2147483648LL;
constexpr const char* kMsgBadFile = "请选择 8 字节至 2 GiB 的 .dem 文件，并检查来源文字";
constexpr long long kRequestLockSeed = 730;

bool CloudRequest(const Server& s, const http::Request& req) {
  return s.site.is_public || !IsLoopbackRequest(req.remote_address(), req.Header("Host"));
}

nlohmann::ordered_json UploadAnswer(const Demo& d) {
  nlohmann::ordered_json j;
  j["demo"] = d.ToJson();
  j["partSize"] = kPartSize;
  return j;
}

bool EndsWithDem(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".dem";
}

// Aborts a multipart upload unless released, under its own deadline so a
// request that went away still cleans up.
class UploadGuard {
 public:
  UploadGuard(const Objects& store, UploadRef ref) : store_(store), ref_(std::move(ref)) {}
  ~UploadGuard() {
    if (armed_) store_.Abort(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), ref_);
  }
  void Release() { armed_ = false; }

 private:
  const Objects& store_;
  UploadRef ref_;
  bool armed_ = true;
};

Status CreateDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  Status st = CheckDemoTransfer(s, req);
  if (!st.ok()) return st;
  nlohmann::json body;
  st = Decode(req, &body,
              {{"name", JsonType::kString, kMsgBadFile},
               {"source", JsonType::kString, kMsgBadFile},
               {"bytes", JsonType::kInt},
               {"requestId", JsonType::kString, kMsgBadFile}});
  if (!st.ok()) return st;
  std::string raw_source = body.value("source", "");
  std::string request_id = body.value("requestId", "");
  int64_t bytes = body.contains("bytes") && body["bytes"].is_number_integer() ? body["bytes"].get<int64_t>() : 0;
  std::string name = NormalizeDemoName(body.value("name", ""));
  if (name.size() > 255 || !EndsWithDem(name) || bytes < 8 || bytes > kMaxDemoBytes || request_id.size() < 12 ||
      request_id.size() > 96 || raw_source.size() > 300) {
    return ApiError(400, kMsgBadFile);
  }
  std::string source = Trim(raw_source);
  bool cloud = CloudRequest(s, req);
  const ContextPtr& ctx = req.context();

  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  if (!(st = pg::LockXact(ctx, *tx, owner + ":" + request_id, kRequestLockSeed)).ok()) return st;
  if (!(st = pg::LockXact(ctx, *tx, owner, kAccountLockSeed)).ok()) return st;
  if (cloud && !(st = RequireCloudPlus(ctx, tx->connection(), owner)).ok()) return st;

  auto existing = tx->QueryRow(ctx,
                               std::string("SELECT ") + kDemoColumns +
                                   ", deleted FROM demos WHERE owner = $1 AND request_id = $2",
                               {owner, request_id});
  if (existing.ok()) {
    Demo d = ReadDemo(*existing);
    // A deleted demo keeps its request id until it is purged (the key is unique per account).
    bool deleted = existing->Bool(12);
    if (deleted || d.bytes != bytes || d.name != name) return ApiError(409, "该上传请求已绑定到另一文件");
    WriteJSON(w, 200, UploadAnswer(d));
    return Status::OK();
  }
  if (!existing.status().IsNotFound()) return existing.status();

  auto usage = ReadAccountUsage(ctx, s, tx->connection(), owner);
  if (!usage.ok()) return usage.status();
  if (usage->max_demo_count > 0 && usage->demo_count >= usage->max_demo_count) {
    return ApiError(409, "Demo 数量已到上限，请先删除不再需要的 Demo");
  }
  if (cloud && kCloudDemoLimitBytes - usage->demo_bytes < bytes) {
    return ApiError(409, "Plus 云端 Demo 空间上限为 5 GB，请先释放空间");
  }
  if (usage->max_storage_bytes > 0 && usage->StorageLeft() < bytes) return ApiError(409, kMsgStorageFull);

  std::string id = crypto::Token();
  UploadRef ref{bytes, "demos/" + id + "/original.dem", ""};
  auto upload = s.s3->store().CreateMultipartUpload(ctx, ref.object_key, "application/octet-stream");
  if (!upload.ok()) return upload.status();
  ref.upload_id = *upload;
  UploadGuard guard(*s.s3, ref);
  auto inserted = tx->QueryRow(ctx,
                               std::string("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, "
                                           "upload_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING ") +
                                   kDemoColumns,
                               {id, owner, request_id, name, source, bytes, ref.object_key, ref.upload_id});
  if (!inserted.ok()) return inserted.status();
  if (!(st = tx->Commit(ctx)).ok()) return st;
  guard.Release();
  WriteJSON(w, 201, UploadAnswer(ReadDemo(*inserted)));
  return Status::OK();
}

Status UploadGate(Server& s, http::Request& req, const std::string& owner, bool check_plan) {
  Status st = CheckDemoTransfer(s, req);
  if (!st.ok() || !check_plan || !CloudRequest(s, req)) return st;
  auto lease = s.db->Acquire(req.context());
  if (!lease.ok()) return lease.status();
  return RequireCloudPlus(req.context(), **lease, owner);
}

Status SignPart(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  Status st = UploadGate(s, req, owner, true);
  if (!st.ok()) return st;
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(req.context());
    if (!lease.ok()) return lease.status();
    demo = LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
  }
  if (!demo.ok()) return demo.status();
  std::string part_text(req.Param("part"));
  int64_t part = 0;
  auto [ptr, ec] = std::from_chars(part_text.data(), part_text.data() + part_text.size(), part);
  if (part_text.empty() || ec != std::errc() || ptr != part_text.data() + part_text.size() || part < 1 ||
      part > PartCount(demo->bytes)) {
    return ApiError(400, "无效分片编号");
  }
  if (demo->status != "uploading" || !demo->upload_id || demo->upload_id->empty()) {
    return ApiError(409, "该上传已结束");
  }
  std::string url = s.s3->store().PresignUploadPart(demo->key, *demo->upload_id, static_cast<int>(part),
                                                     ExpectedPartSize(demo->bytes, part), std::chrono::minutes(20));
  WriteJSON(w, 200, nlohmann::ordered_json{{"url", url}});
  return Status::OK();
}

Status UploadStatus(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  Status st = UploadGate(s, req, owner, false);
  if (!st.ok()) return st;
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(req.context());
    if (!lease.ok()) return lease.status();
    demo = LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
  }
  if (!demo.ok()) return demo.status();
  std::vector<int> parts;
  if (demo->status == "uploading" && demo->upload_id && !demo->upload_id->empty()) {
    auto received = s.s3->ReceivedParts(req.context(), UploadRef{demo->bytes, demo->key, *demo->upload_id});
    if (!received.ok()) return received.status();
    parts = std::move(*received);
  }
  auto answer = UploadAnswer(*demo);
  answer["parts"] = parts;
  WriteJSON(w, 200, answer);
  return Status::OK();
}

Status CompleteDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  Status st = CheckDemoTransfer(s, req);
  if (!st.ok()) return st;
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  if (CloudRequest(s, req)) {
    if (!(st = pg::LockXact(ctx, *tx, owner, kAccountLockSeed)).ok()) return st;
    if (!(st = RequireCloudPlus(ctx, tx->connection(), owner)).ok()) return st;
  }
  auto demo = LookupDemo(ctx, tx->connection(), std::string(req.Param("id")), owner, true);
  if (!demo.ok()) return demo.status();
  if (demo->status != "uploading") {
    WriteJSON(w, 200, demo->ToJson());
    return Status::OK();
  }
  st = s.s3->Complete(ctx, UploadRef{demo->bytes, demo->key, demo->upload_id.value_or("")});
  if (!st.ok()) return st;
  auto updated = tx->QueryRow(ctx,
                              std::string("UPDATE demos SET status = 'queued', upload_id = NULL WHERE id = $1 "
                                          "AND status = 'uploading' RETURNING ") +
                                  kDemoColumns,
                              {demo->id});
  if (!updated.ok()) return updated.status();
  auto job = s.jobs->Insert(ctx, *tx, kind::kParseDemo, {{"id", demo->id}}, ParseDemoOptions());
  if (!job.ok()) return job.status();
  if (!(st = tx->Commit(ctx)).ok()) return st;
  WriteJSON(w, 202, ReadDemo(*updated).ToJson());
  return Status::OK();
}

}  // namespace

void RegisterDemoUploadRoutes(Server& s, Router& r) {
  auto add = [&](const char* pattern, OwnedEndpoint fn) { HandleOwned(s, r, pattern, fn); };
  add("POST /api/demos", CreateDemo);
  add("GET /api/demos/{id}/parts/{part}", SignPart);
  add("GET /api/demos/{id}/upload-status", UploadStatus);
  add("POST /api/demos/{id}/complete", CompleteDemo);
}

}  // namespace korvane::app

// POST /api/desktop/demos/import: a listed file, still as the scan saw it,
// goes into the store and the library with its parse job queued; the same
// unchanged file always answers the demo it became.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/job_kinds.h"
#include "app/library/demos.h"
#include "app/library/storage.h"
#include "app/local/desktop_demos.h"
#include "app/local/desktop_gate.h"
#include "app/local/desktop_reader.h"
#include "app/server.h"
#include "app/site/site.h"
#include "platform/crypto.h"
#include "platform/jobs/client.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

// An import has 5 minutes from the moment the file is found unchanged; the
// steps before (the token, opening the file) have the common limit.
constexpr auto kImportTime = std::chrono::minutes(5);
std::chrono::milliseconds ImportWorkLimit() { return CommonWorkLimit() + kImportTime; }
constexpr size_t kMaxNameBytes = 255;
constexpr char kDemoSignature[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};

// Reads `length` bytes from a positioned source as an upload body. A source
// that ends before (a file that shrank while it was read) fails the read and
// is remembered, so the import can say that the file changed.
class PositionedReader : public objstore::Reader {
 public:
  using ReadAt = std::function<Result<size_t>(int64_t, char*, size_t)>;
  PositionedReader(ReadAt read, int64_t length) : read_(std::move(read)), left_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    auto got = read_(pos_, buf, static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n))));
    if (!got.ok()) return got.status();
    if (*got == 0) {
      ended_early_ = true;
      return Status::IOError("demo file ended before its recorded size");
    }
    pos_ += static_cast<int64_t>(*got);
    left_ -= static_cast<int64_t>(*got);
    return *got;
  }
  bool ended_early() const { return ended_early_; }

 private:
  ReadAt read_;
  int64_t pos_ = 0;
  int64_t left_;
  bool ended_early_ = false;
};

// Deletes the uploaded object unless the import committed, under its own deadline.
class ObjectGuard {
 public:
  ObjectGuard(const Objects& store, std::string key) : store_(store), key_(std::move(key)) {}
  ~ObjectGuard() {
    if (armed_) {
      (void)store_.store().DeleteObject(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), key_);
    }
  }
  void Release() { armed_ = false; }

 private:
  const Objects& store_;
  std::string key_;
  bool armed_ = true;
};

// Opens the listed file below its folder, one name at a time, never through a link.
Result<localfs::File> OpenListed(const DesktopDemoFile& f) {
  if (!LocalDesktopDirectory(f.root)) return ApiError(400, kMsgFolderGone);
  auto dir = localfs::Directory::Open(f.root);
  if (!dir.ok()) return ApiError(400, kMsgFolderGone);
  localfs::Directory at = std::move(*dir);
  size_t i = 0;
  while (true) {
    size_t j = f.relative.find('\\', i);
    if (j == std::string::npos) break;
    auto child = at.OpenChild(f.relative.substr(i, j - i));
    if (!child.ok()) return ApiError(400, kMsgFileGone);
    at = std::move(*child);
    i = j + 1;
  }
  auto file = at.OpenFile(f.relative.substr(i));
  if (!file.ok()) return ApiError(400, kMsgFileGone);
  return std::move(*file);
}

Status Unchanged(const localfs::File& file, const DesktopDemoFile& f) {
  auto st = file.Stat();
  if (!st.ok() || st->type != localfs::EntryType::kFile || st->bytes != f.bytes || st->modified_ns != f.modified) {
    return ApiError(400, kMsgFileChanged);
  }
  return Status::OK();
}

std::string RequestId(const DesktopDemoFile& f) {
  std::string native = f.relative;
  std::replace(native.begin(), native.end(), '\\', localfs::Separator());
  std::string path = localfs::PathKey(localfs::JoinPath(f.root, native));
  std::string text = path + ":" + std::to_string(f.bytes) + ":" + std::to_string(f.modified);
  return "local-" + crypto::Fingerprint(text);
}

struct DemoBytes {
  PositionedReader::ReadAt read;
  int64_t size = 0;
  std::string name;
};

// Step 9 on: one transaction under the account lock.
Status Store(Server& s, const ContextPtr& ctx, http::ResponseWriter& w, const std::string& owner,
             const DesktopDemoFile& f, const localfs::File& file, DemoBytes& demo) {
  std::string request_id = RequestId(f);
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = pg::LockXact(ctx, *tx, owner, kAccountLockSeed);
  if (!st.ok()) return st;
  auto existing = tx->QueryRow(ctx,
                               std::string("SELECT ") + kDemoColumns +
                                   " FROM demos WHERE owner = $1 AND NOT deleted AND (request_id = $2 OR "
                                   "starts_with(request_id, $2 || ':')) ORDER BY created_at DESC LIMIT 1",
                               {owner, request_id});
  if (existing.ok()) {
    WriteJSON(w, 200, ReadDemo(*existing).ToJson());
    return Status::OK();
  }
  if (!existing.status().IsNotFound()) return existing.status();
  auto moved = tx->Exec(ctx,
                        "UPDATE demos SET request_id = request_id || ':' || $3 WHERE owner = $1 AND request_id = $2",
                        {owner, request_id, crypto::Token()});
  if (!moved.ok()) return moved.status();

  auto usage = ReadAccountUsage(ctx, s, tx->connection(), owner);
  if (!usage.ok()) return usage.status();
  if (usage->max_demo_count > 0 && usage->demo_count >= usage->max_demo_count) {
    return ApiError(409, "Demo 数量已到上限，请先删除不再需要的 Demo");
  }
  if (usage->max_storage_bytes > 0 && usage->StorageLeft() < demo.size) return ApiError(409, kMsgStorageFull);

  std::string id = crypto::Token();
  std::string key = "demos/" + id + "/original.dem";
  ObjectGuard guard(*s.s3, key);
  PositionedReader body(demo.read, demo.size);
  if (!(st = s.s3->Put(ctx, key, "application/octet-stream", body, demo.size)).ok()) {
    // A file that shrank or changed while it was uploaded is the file's
    // doing, not the store's.
    if (body.ended_early() || !Unchanged(file, f).ok()) return ApiError(400, kMsgFileChanged);
    return st;
  }
  // The file must not have changed while it was read.
  if (!(st = Unchanged(file, f)).ok()) return st;
  auto inserted = tx->QueryRow(ctx,
                               std::string("INSERT INTO demos (id, owner, request_id, name, source, bytes, object_key, "
                                           "status) VALUES ($1, $2, $3, $4, $5, $6, $7, 'queued') RETURNING ") +
                                   kDemoColumns,
                               {id, owner, request_id, demo.name, DemoSourceLabel(f.source), demo.size, key});
  if (!inserted.ok()) return inserted.status();
  auto job = s.jobs->Insert(ctx, *tx, kind::kParseDemo, {{"id", id}}, ParseDemoOptions());
  if (!job.ok()) return job.status();
  if (!(st = tx->Commit(ctx)).ok()) return st;
  guard.Release();
  WriteJSON(w, 202, ReadDemo(*inserted).ToJson());
  return Status::OK();
}

}  // namespace

bool DesktopDemoRequest(const Server& s, const http::Request& req) {
  return !s.site.is_public && s.desktop_enabled && IsLoopbackRequest(req.remote_address(), req.Header("Host"));
}

Status ImportDesktopDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  if (!DesktopDemoRequest(s, req)) return ApiError(404, kMsgNotFoundRecord);
  nlohmann::json body;
  Status st = Decode(req, &body, {{"id", JsonType::kString, kMsgRescan}});
  if (!st.ok()) return st;
  auto f = ReadDesktopDemoID(s.desktop_scan_key, owner, body.value("id", ""));
  if (!f.ok()) return f.status();
  auto file = OpenListed(*f);
  if (!file.ok()) return file.status();
  if (!(st = Unchanged(*file, *f)).ok()) return st;

  auto ctx = Context::WithTimeout(req.context(), kImportTime);
  std::string base = f->relative.substr(f->relative.rfind('\\') + 1);
  std::string kind = DesktopDemoKind(base);
  std::optional<ExtractedDemo> extracted;
  DemoBytes demo;
  if (kind == ".dem") {
    const localfs::File* plain = &*file;
    demo = {[plain](int64_t at, char* buf, size_t n) { return plain->ReadAt(at, buf, n); }, f->bytes, base};
  } else {
    auto out = DesktopDemoReader(ctx, *file, f->bytes, kind, base, s.work_dir);
    if (!out.ok()) {
      // An archive cut short because the file changed meanwhile is a changed file.
      if (!Unchanged(*file, *f).ok()) return ApiError(400, kMsgFileChanged);
      return out.status();
    }
    extracted.emplace(std::move(*out));
    const localfs::ScratchFile* scratch = &extracted->file;
    demo = {[scratch](int64_t at, char* buf, size_t n) { return scratch->ReadAt(at, buf, n); }, extracted->bytes,
            extracted->name};
  }
  if (demo.size < kMinDesktopDemoBytes || demo.size > kMaxDesktopDemoBytes || demo.name.size() > kMaxNameBytes) {
    return ApiError(400, kMsgDemoSize);
  }
  char head[8];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = demo.read(static_cast<int64_t>(got), head + got, sizeof head - got);
    if (!n.ok() || *n == 0) return ApiError(400, kMsgNotCs2Demo);
    got += *n;
  }
  if (std::memcmp(head, kDemoSignature, sizeof head) != 0) return ApiError(400, kMsgNotCs2Demo);
  return Store(s, ctx, w, owner, *f, *file, demo);
}

void RegisterDesktopDemoRoutes(Server& s, Router& r) {
  HandleOwned(s, r, "POST /api/desktop/demos/scan", ScanDesktopDemos);
  HandleOwned(s, r, "POST /api/desktop/demos/import", ImportDesktopDemo, ImportWorkLimit);
}

}  // namespace korvane::app

// Objects: the object-store wrapper every subsystem uses.
//
// Wraps one object store (platform/objstore): an S3 bucket, whose client
// serves server-side calls at S3_ENDPOINT and signs browser URLs for the
// public endpoint (S3_PUBLIC_ENDPOINT, else S3_ENDPOINT), or a folder on this
// machine. Holds no mutable state; safe for concurrent use.
//
// Key layout (all in the one bucket; ids are 48-hex-digit tokens):
//   demos/{demoId}/original.dem                               uploaded demo
//   demos/{demoId}/replay/{run}/{round}/{fromMs}.json.gz      replay segment
//   demos/{demoId}/exports/{exportId}/{run}/{NN}.mp4          tactical export video
//   demos/{demoId}/exports/{exportId}/native-{lease}/{NN}.mp4 native recording
//   utility-tutorials/{accountId}/{requestId}/video.mp4       tutorial video
//   korvane-health                                            never written; only presigned
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"

#include "platform/result.h"
#include "platform/objstore/store.h"


namespace korvane::objstore {
class FolderStore;
}

namespace korvane::app {

class ServiceMetrics;

// Which store: an S3 bucket (region to secret_key), or a folder on this
// machine (folder_root, with url_secret signing its presigned URLs).
struct ObjectStoreConfig {
  bool folder = false;
  std::string folder_root;
  std::string url_secret;
  std::string region = "us-east-1";
  std::string bucket = "cs2-private";
  std::string endpoint;
  std::string public_endpoint;
  bool force_path_style = true;
  std::string access_key;
  std::string secret_key;
};

// The columns of a demo row that its multipart upload needs.
struct UploadRef {
  int64_t bytes = 0;
  std::string object_key;
  std::string upload_id;  // empty when none
};

// Multipart demo uploads use 8 MiB parts; every part but the last is full.
inline constexpr int64_t kPartSize = 8388608;
int64_t PartCount(int64_t bytes);
// The size part `n` (from 1) must have for a demo of `bytes`; 0 past the end.
int64_t ExpectedPartSize(int64_t bytes, int64_t n);

inline constexpr const char* kMsgPartsMismatch = "分片缺失或大小不匹配，请继续上传";
inline constexpr const char* kMsgUploadIncomplete = "文件尚未上传完毕";
inline constexpr const char* kMsgUploadExpired = "分片已过期，请删除待上传记录并重新上传";

class Objects {
 public:
  explicit Objects(std::unique_ptr<objstore::Store> store, const objstore::FolderStore* folder = nullptr)
      : store_(std::move(store)), folder_(folder) {}

  // The store itself, for the calls this wrapper does not cover.
  const objstore::Store& store() const { return *store_; }
  // The folder store when that is the store (its presigned URLs are served
  // by the service's own route), else null.
  const objstore::FolderStore* folder() const { return folder_; }

  // Scheme, "://" and host of presigned URLs (for the browser security
  // policy), or empty. Makes no network call.
  std::string BrowserOrigin() const;

  // A streaming body of the object (the caller reads and drops it).
  Result<std::unique_ptr<objstore::ObjectBody>> Open(const ContextPtr& ctx, const std::string& key) const;
  // Writes `length` bytes from `body` under `key`.
  Status Put(const ContextPtr& ctx, const std::string& key, const std::string& content_type, objstore::Reader& body,
             int64_t length) const;
  // A presigned GET valid 5 minutes; with a file name the store answers with an
  // attachment disposition naming it.
  std::string Download(const std::string& key, const std::string& file_name) const;
  // Deletes every object under `prefix`, page by page, stopping at the first failure.
  Status RemovePrefix(const ContextPtr& ctx, const std::string& prefix) const;
  // Verifies the uploaded parts and completes the upload; idempotent.
  Status Complete(const ContextPtr& ctx, const UploadRef& demo) const;
  // The numbers of the parts that arrived whole, in listing order.
  Result<std::vector<int>> ReceivedParts(const ContextPtr& ctx, const UploadRef& demo) const;
  // Aborts the upload; an upload already gone counts as success.
  Status Abort(const ContextPtr& ctx, const UploadRef& demo) const;

 private:
  std::unique_ptr<objstore::Store> store_;
  const objstore::FolderStore* folder_;
};

// The Content-Disposition value "attachment" with a filename parameter written
// as a MIME parameter (RFC 2231 extended form for non-ASCII names).
std::string AttachmentDisposition(const std::string& file_name);

// The route the folder store's presigned URLs name.
inline constexpr const char* kObjectRoute = "/api/objects";

inline constexpr const char* kMsgNoDataFolder = "需要设置 STORAGE_DIR 或 DATA_DIR";

// True when the settings choose the folder store: STORAGE_PROVIDER "folder",
// or, with STORAGE_PROVIDER unset, a local site (`local`) without S3_ENDPOINT,
// S3_ACCESS_KEY and S3_SECRET_KEY. A public site never defaults to it.
bool FolderStoreChosen(bool local);
// The folder store's settings: STORAGE_DIR, else the "objects" folder of the
// local data folder; the URL secret kept (0600) in the data folder as
// "object-urls.key", made on first use (in the store's own bookkeeping
// folder when the system names no data folder).
Result<ObjectStoreConfig> FolderStoreConfig();

// The store the settings name, as the service chooses it: the folder store
// when FolderStoreChosen(local), else the S3 bucket of the S3_* settings
// (whose keys the caller checks).
Result<ObjectStoreConfig> StoreConfigFromEnv(bool local);

// Builds the wrapper; fails for a malformed endpoint or a folder that cannot
// be used. With `metrics` every store call is timed in them (they must
// outlive the wrapper).
Result<std::unique_ptr<Objects>> ObjectStore(const ObjectStoreConfig& config, ServiceMetrics* metrics = nullptr);

}  // namespace korvane::app

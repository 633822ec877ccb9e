#include "app/library/storage_init.h"

#include <algorithm>
#include <cstdio>

#include "app/commands.h"
#include "app/env.h"
#include "app/library/storage.h"

namespace korvane::app {

namespace {

constexpr const char* kCorsId = "korvane-browser";
constexpr const char* kLifecycleId = "korvane-abort-uploads";

// "prefix" + the store error's text, keeping its status and code attached.
Status Wrapped(const char* prefix, const Status& cause) {
  if (cause.IsRemote()) {
    return Status::Remote(cause.remote_status(), cause.remote_code(), std::string(prefix) + cause.message());
  }
  return Status::Unavailable(std::string(prefix) + cause.message());
}

// A bare http(s) origin: host, no user information, query or fragment, and a
// path that is empty or "/".
bool ParseOrigin(const std::string& text, std::string* origin) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = text.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string::npos) return false;
  auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (host.empty() || host.find('@') != std::string::npos || (!path.empty() && path != "/")) return false;
  if (host[0] == ':') return false;
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  *origin = scheme + "://" + host;
  return true;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool MissingS3(const Status& err, std::initializer_list<const char*> codes) {
  if (err.ok() || !err.IsRemote()) return false;
  for (const char* code : codes) {
    if (err.remote_code() == code) return true;
    if (std::string(code) == "404" && err.remote_status() == 404 && err.remote_code().empty()) return true;
  }
  return false;
}

Status InitBucket(const ContextPtr& ctx, const s3::Client& client, const std::string& provider,
                  const std::string& region) {
  while (true) {
    Status head = client.HeadBucket(ctx);
    if (head.ok()) break;
    bool missing = MissingS3(head, {"NotFound", "NoSuchBucket", "404"});
    if (missing && Env("STORAGE_CREATE_BUCKET") != "false") {
      std::string location = (provider == "aws" && region != "us-east-1") ? region : "";
      Status created = client.CreateBucket(ctx, location);
      if (!created.ok() && !MissingS3(created, {"BucketAlreadyOwnedByYou"})) {
        return Wrapped("创建存储桶: ", created);
      }
      break;
    }
    if (missing || MissingS3(head, {"Forbidden", "AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch"}) ||
        head.remote_status() == 403) {
      return Wrapped("无法访问私有桶: ", head);
    }
    if (ctx->WaitFor(std::chrono::seconds(1))) return Wrapped("等待对象存储: ", head);
  }
  if (provider == "aws") return client.PutPublicAccessBlock(ctx);
  return Status::OK();
}

Status InitBucketCors(const ContextPtr& ctx, const s3::Client& client, const std::string& origin) {
  std::vector<s3::CorsRule> existing;
  auto got = client.GetBucketCors(ctx);
  if (got.ok()) {
    existing = std::move(*got);
  } else if (!MissingS3(got.status(), {"NoSuchCORSConfiguration", "NotFound", "404"})) {
    return Wrapped("读取 CORS: ", got.status());
  }
  s3::CorsRule ours;
  ours.id = kCorsId;
  ours.allowed_origins = {origin};
  ours.allowed_methods = {"GET", "HEAD", "PUT"};
  ours.allowed_headers = {"Content-Type", "Range", "x-amz-*"};
  ours.expose_headers = {"ETag", "Content-Length", "Content-Range", "Accept-Ranges"};
  ours.max_age_seconds = 3600;
  std::vector<s3::CorsRule> rules{ours};
  for (auto& r : existing) {
    if (r.id == kCorsId) continue;
    if (r.allowed_origins.size() == 1 && r.allowed_origins[0] == origin) continue;
    rules.push_back(std::move(r));
  }
  Status put = client.PutBucketCors(ctx, rules);
  return put.ok() ? put : Wrapped("配置 CORS: ", put);
}

Status InitBucketLifecycle(const ContextPtr& ctx, const s3::Client& client) {
  std::vector<s3::LifecycleRule> existing;
  auto got = client.GetBucketLifecycle(ctx);
  if (got.ok()) {
    existing = std::move(*got);
  } else if (!MissingS3(got.status(), {"NoSuchLifecycleConfiguration", "NotFound", "404"})) {
    return Wrapped("读取生命周期规则: ", got.status());
  }
  s3::LifecycleRule ours;
  ours.id = kLifecycleId;
  ours.status = "Enabled";
  ours.prefix = "demos/";
  ours.abort_incomplete_upload_days = 7;
  std::vector<s3::LifecycleRule> rules{ours};
  for (auto& r : existing) {
    if (!EqualsIgnoreCase(r.id, kLifecycleId)) rules.push_back(std::move(r));
  }
  Status put = client.PutBucketLifecycle(ctx, rules);
  if (!put.ok()) return Wrapped("配置未完成分片清理: ", put);
  auto back = client.GetBucketLifecycle(ctx);
  if (!back.ok()) return Wrapped("存储端未返回已设置的生命周期规则: ", back.status());
  for (const auto& r : *back) {
    if (r.id == kLifecycleId && r.status == "Enabled" && r.abort_incomplete_upload_days == 7) return Status::OK();
  }
  return Status::Internal("存储端没有保留 7 天分片清理动作，请确认该版本支持 AbortIncompleteMultipartUpload");
}

// The folder store needs its folders and its URL secret, nothing else.
Result<std::string> InitFolder(const ContextPtr& ctx) {
  auto config = FolderStoreConfig();
  if (!config.ok()) return config.status();
  auto store = ObjectStore(*config);
  if (!store.ok()) return store.status();
  Status head = (*store)->store().HeadBucket(ctx);
  if (!head.ok()) return head;
  return "已准备对象文件夹 " + config->folder_root + "。";
}

Result<std::string> InitStorage(const ContextPtr& ctx) {
  if (FolderStoreChosen(Env("APP_MODE", "local") == "local")) return InitFolder(ctx);
  std::string provider = Env("STORAGE_PROVIDER", "seaweedfs");
  static const char* kProviders[] = {"seaweedfs", "aws", "r2", "oss", "minio"};
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) {
    return Status::InvalidArgument("STORAGE_PROVIDER 无效");
  }
  std::string access = Env("S3_INIT_ACCESS_KEY", Env("S3_ACCESS_KEY"));
  std::string secret = Env("S3_INIT_SECRET_KEY", Env("S3_SECRET_KEY"));
  if (access.empty() || secret.empty()) return Status::InvalidArgument("需要设置存储初始化凭据");
  std::string origin;
  if (!ParseOrigin(Env("STORAGE_INIT_ORIGIN", Env("PUBLIC_SITE_URL")), &origin)) {
    return Status::InvalidArgument("PUBLIC_SITE_URL 必须为站点来源，例如 https://korvane.example.com");
  }
  s3::ClientOptions config;
  config.region = Env("S3_REGION", "us-east-1");
  config.bucket = Env("S3_BUCKET", "cs2-private");
  config.endpoint = Env("S3_ENDPOINT");
  config.force_path_style = Env("S3_FORCE_PATH_STYLE") != "false";
  config.access_key = access;
  config.secret_key = secret;
  std::string region = config.region;
  auto store = s3::Client::Create(std::move(config));
  if (!store.ok()) return store.status();
  Status st = InitBucket(ctx, **store, provider, region);
  if (!st.ok()) return st;
  st = InitBucketCors(ctx, **store, origin);
  if (!st.ok()) return st;
  if (provider == "minio") {
    return std::string(
        "CORS 已配置。请用 MinIO 管理员设置将 api stale_uploads_expiry 配置为 168h；应用也会清理已登记的过期上传。");
  }
  st = InitBucketLifecycle(ctx, **store);
  if (!st.ok()) return st;
  return std::string("已配置精确 CORS 和 7 天未完成分片清理规则。");
}

int StorageInitCommand(const ContextPtr& ctx) {
  auto line = InitStorage(ctx);
  if (!line.ok()) {
    std::fprintf(stderr, "%s\n", line.status().message().c_str());
    return 1;
  }
  std::printf("%s\n", line->c_str());
  return 0;
}

}  // namespace korvane::app

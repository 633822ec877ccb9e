#include "app/library/storage.h"

#include <chrono>
#include <filesystem>

#include "app/env.h"
#include "app/metrics/metered_store.h"
#include "platform/crypto.h"
#include "platform/data_dir.h"

#include "platform/objstore/folder_store.h"
#include "platform/s3/client.h"

namespace korvane::app {

bool FolderStoreChosen(bool local) {
  std::string provider = Env("STORAGE_PROVIDER");
  if (!provider.empty()) return provider == "folder";
  return local && Env("S3_ENDPOINT").empty() && Env("S3_ACCESS_KEY").empty() && Env("S3_SECRET_KEY").empty();
}

Result<ObjectStoreConfig> FolderStoreConfig() {
  ObjectStoreConfig c;
  c.folder = true;
  std::string data = platform::DataDir();
  c.folder_root = Env("STORAGE_DIR", data.empty() ? "" : data + "/objects");
  if (c.folder_root.empty()) return Status::InvalidArgument(kMsgNoDataFolder);
  std::error_code ec;
  auto root = std::filesystem::absolute(c.folder_root, ec);
  if (!ec) c.folder_root = root.string();
  std::string keep = data.empty() ? c.folder_root + "/.korvane" : data;
  Status made = objstore::fs::MakeDirs(keep);
  if (!made.ok()) return made;
  auto secret = objstore::fs::CreateOrReadPrivate(keep + "/object-urls.key", crypto::Token() + "\n");
  if (!secret.ok()) return secret.status();
  c.url_secret = *secret;
  while (!c.url_secret.empty() && c.url_secret.back() == '\n') c.url_secret.pop_back();
  if (c.url_secret.size() < 32) return Status::IOError(keep + "/object-urls.key holds no usable secret");
  return c;
}

Result<ObjectStoreConfig> StoreConfigFromEnv(bool local) {
  if (FolderStoreChosen(local)) return FolderStoreConfig();
  ObjectStoreConfig c;
  c.region = Env("S3_REGION", "us-east-1");
  c.bucket = Env("S3_BUCKET", "cs2-private");
  c.endpoint = Env("S3_ENDPOINT");
  c.public_endpoint = Env("S3_PUBLIC_ENDPOINT");
  c.force_path_style = Env("S3_FORCE_PATH_STYLE") != "false";
  c.access_key = Env("S3_ACCESS_KEY");
  c.secret_key = Env("S3_SECRET_KEY");
  return c;
}

Result<std::unique_ptr<Objects>> ObjectStore(const ObjectStoreConfig& config, ServiceMetrics* metrics) {
  auto metered = [metrics](std::unique_ptr<objstore::Store> store) {
    return metrics ? MeteredStore(std::move(store), *metrics) : std::move(store);
  };
  if (config.folder) {
    auto folder = objstore::FolderStore::Open({config.folder_root, config.url_secret, kObjectRoute});
    if (!folder.ok()) return folder.status();
    const objstore::FolderStore* view = folder->get();
    return std::make_unique<Objects>(metered(std::move(*folder)), view);
  }
  s3::ClientOptions options;
  options.region = config.region;
  options.bucket = config.bucket;
  options.endpoint = config.endpoint;
  options.public_endpoint = config.public_endpoint;
  options.force_path_style = config.force_path_style;
  options.access_key = config.access_key;
  options.secret_key = config.secret_key;
  auto client = s3::Client::Create(std::move(options));
  if (!client.ok()) return client.status();
  return std::make_unique<Objects>(metered(std::move(*client)));
}

std::string Objects::BrowserOrigin() const {
  std::string url = store_->PresignGet("korvane-health", std::chrono::minutes(5));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return "";
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string host = url.substr(scheme_end + 3, host_end == std::string::npos ? std::string::npos
                                                                               : host_end - scheme_end - 3);
  if (host.empty()) return "";
  return scheme + "://" + host;
}

}  // namespace korvane::app

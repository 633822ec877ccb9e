#include "app/library/storage.h"

#include <chrono>

#include "platform/s3/client.h"

namespace korvane::app {

Result<std::unique_ptr<Objects>> ObjectStore(const ObjectStoreConfig& config) {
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
  return std::make_unique<Objects>(std::move(*client));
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

// Test fixture: an object store of either kind, empty at the start and
// removed afterwards, with a way to use its presigned URLs over HTTP.
#pragma once

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/http/server.h"
#include "platform/objstore/folder_route.h"
#include "platform/objstore/folder_store.h"
#include "platform/s3/client.h"

namespace korvane::objstore::testing {

// An unset variable and one set to nothing both give an empty string, so callers need only one
// check.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The standard fixes the sequence of mt19937, so the same size and seed give the same lower-case
// letters in every run, and a test can compare what it reads back.
inline std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

// The status stays 0 when the transfer itself fails, which sets that apart from every HTTP answer.
struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// libcurl may hand over a body in many pieces, none ended by a NUL, so each is appended by length.
// Returning any other count than the one received would abort the transfer.
inline size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// libcurl calls this once for each header line. "Content-Type: text/plain" is stored as
// "content-type" with the value "text/plain"; the status line "HTTP/1.1 200 OK" and the closing
// blank line have no colon and are passed over. A repeated name keeps its last value.
inline size_t CollectHeader(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// One request with curl, as a browser or recorder agent sends it.
inline Reply Curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                  const std::string* body = nullptr) {
  Reply r;
  CURL* curl = curl_easy_init();
  // A header with nothing after the colon is left out by libcurl. Otherwise it may send "Expect:
  // 100-continue" with a large body and hold the body back for an answer.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for timeouts, which do not go well with threads such as those
  // of a server in this process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // NOBODY makes libcurl send HEAD and expect no body. With only the method name changed it would
  // wait for the bytes that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // libcurl does not copy these bytes, so the body must live until the transfer ends. This
    // option alone would mean POST; the custom method set above keeps it a PUT.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// A store under test. `foreign` signs URLs for the same objects with
// another secret.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Store& store() = 0;
  virtual Store& foreign() = 0;
  // The URL a client uses for a presigned URL (the folder store's are paths).
  virtual std::string Absolute(const std::string& url) const { return url; }
};

// Each instance has a bucket of its own with a random name. The clients are null until Make fills
// them, and the accessors and the destructor use them, so instances should come from Make. It also
// returns null when the bucket cannot be created.
class S3Backend : public Backend {
 public:
  // Null when no gateway is configured.
  static std::unique_ptr<S3Backend> Make() {
    if (Env("S3_ENDPOINT").empty()) return nullptr;
    auto b = std::make_unique<S3Backend>();
    std::string bucket = "korvane-contract-" + crypto::Token().substr(0, 16);
    auto own = s3::Client::Create(Options(bucket, Env("S3_SECRET_KEY")));
    auto other = s3::Client::Create(Options(bucket, "not-the-secret-key"));
    b->client_ = std::move(*own);
    b->foreign_ = std::move(*other);
    if (!b->client_->CreateBucket(Context::Background()).ok()) return nullptr;
    return b;
  }
  ~S3Backend() override {
    auto ctx = Context::Background();
    // S3 refuses to delete a bucket that still holds objects, so these go first.
    client_->ForEachObject(ctx, "", [&](const ListedObject& o) { return client_->DeleteObject(ctx, o.key); });
    client_->DeleteBucket(ctx);
  }
  Store& store() override { return *client_; }
  Store& foreign() override { return *foreign_; }
  const std::string& bucket() const { return client_->bucket(); }

 private:
  static s3::ClientOptions Options(const std::string& bucket, const std::string& secret) {
    s3::ClientOptions o;
    o.bucket = bucket;
    o.endpoint = Env("S3_ENDPOINT");
    o.access_key = Env("S3_ACCESS_KEY");
    o.secret_key = secret;
    return o;
  }
  std::unique_ptr<s3::Client> client_, foreign_;
};

// Besides the store this runs an HTTP server on the loopback address, so that signed URLs can be
// used by a real client.
class FolderBackend : public Backend {
 public:
  explicit FolderBackend(std::string root = "") {
    root_ = root.empty() ? (std::filesystem::temp_directory_path() / ("korvane-folder-" + crypto::Token().substr(0, 16)))
                               .string()
                         : root;
    // Only a root made here is removed at the end. A root passed in stays, and its caller removes
    // it.
    owned_ = root.empty();
    auto own = FolderStore::Open({root_, crypto::Token(), "/api/objects"});
    // Same folder, another random secret: both stores see the same objects, but the server checks
    // signatures with `store_` alone.
    auto other = FolderStore::Open({root_, crypto::Token(), "/api/objects"});
    store_ = std::move(*own);
    foreign_ = std::move(*other);
    http::ServerOptions o;
    // Port 0 lets the kernel choose a free port, which Absolute() reads back from the server.
    o.listen = "127.0.0.1:0";
    // Both callbacks keep `this` and use `store_`, so the store is set before the server starts
    // and the object must stay where it was built. The larger limit, 1 << 31, is 2 GiB.
    o.body_limit_of = [this](std::string_view method, std::string_view target) {
      return SignedBodyLimit(*store_, method, target, 1ull << 31, http::ServerOptions{}.max_body_bytes);
    };
    auto started = http::Server::Start(o, [this](http::Request& req, http::ResponseWriter& w) {
      if (req.path() == "/api/objects") return ServeSignedRequest(*store_, req, w);
      w.WriteHeader(404);
    });
    server_ = std::move(*started);
  }
  ~FolderBackend() override {
    // The server stops first, since its handlers work on the store and the folder that are about
    // to go.
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (owned_) std::filesystem::remove_all(root_);
  }
  Store& store() override { return *store_; }
  Store& foreign() override { return *foreign_; }
  FolderStore& folder() { return *store_; }
  const std::string& root() const { return root_; }
  std::string Absolute(const std::string& url) const override {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + url;
  }

 private:
  std::string root_;
  bool owned_ = true;
  std::unique_ptr<FolderStore> store_, foreign_;
  // Declared after the stores and so destroyed before them, as its callbacks refer to `store_`.
  std::unique_ptr<http::Server> server_;
};

}  // namespace korvane::objstore::testing

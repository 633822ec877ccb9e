// S3 client for one bucket: server-side calls signed with Signature Version 4
// and presigned URLs for browsers and recorder agents.
//
// Server-side calls go to `endpoint`; presigned URLs name `public_endpoint`
// (which falls back to `endpoint`), so a store reached internally under one
// name can be handed to browsers under another. Without an endpoint the
// client uses AWS's standard endpoint for the region, virtual-hosted.
//
// Every call takes a context: when it is done the transfer stops and the call
// fails with the context's error. A refusal by the store is
// Status::Remote(http status, store error code, message); a HEAD that finds
// nothing has the code "NotFound". An unreachable store is Unavailable.
// Bodies stream: uploads are pulled from a Reader and downloads are read from
// an ObjectBody, so no object is ever held in memory whole.
//
// Calls are not retried here: a failed call is reported at once and the
// caller (a job, a request, storage preparation) decides whether to try again.
// Connections are reused between calls; see Transport.
//
// A Client holds no mutable state besides its connection pool and is safe for
// concurrent use by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/s3/bucket_rules.h"
#include "platform/objstore/store.h"
#include "platform/s3/io.h"
#include "platform/s3/sigv4.h"
#include "platform/s3/transport.h"
#include "platform/s3/xml.h"

namespace korvane::s3 {

struct ClientOptions {
  std::string region = "us-east-1";
  std::string bucket;
  std::string endpoint;         // "http(s)://host[:port]"; empty: AWS for the region
  std::string public_endpoint;  // for presigned URLs; empty: `endpoint`
  // With an endpoint, the bucket goes in the path unless this is false (then
  // in the host name). Most self-hosted stores only understand the path form.
  bool force_path_style = true;
  std::string access_key;
  std::string secret_key;
  TransportOptions transport;
};

using objstore::ByteRange;
using objstore::CompletedPart;
using objstore::ListedObject;
using objstore::ObjectInfo;
using objstore::ObjectPage;
using objstore::PartInfo;

class Client : public objstore::Store {
 public:
  // InvalidArgument when the options cannot work (no bucket, no keys, a
  // malformed endpoint).
  static Result<std::unique_ptr<Client>> Create(ClientOptions options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& bucket() const { return options_.bucket; }

  // --- Objects ---
  // Streams exactly `length` bytes from `body` into `key`. Fails (and nothing
  // is stored) when `body` ends early or errs.
  Status PutObject(const ContextPtr& ctx, const std::string& key, const std::string& content_type, Reader& body,
                   uint64_t length) const override;
  // Starts reading `key`; the returned body streams the rest. The context must
  // stay alive while the body is read.
  Result<std::unique_ptr<ObjectBody>> GetObject(const ContextPtr& ctx, const std::string& key,
                                                std::optional<ByteRange> range = std::nullopt) const override;
  Result<ObjectInfo> HeadObject(const ContextPtr& ctx, const std::string& key) const override;
  // Succeeds also when `key` does not exist.
  Status DeleteObject(const ContextPtr& ctx, const std::string& key) const override;
  // One page of keys starting with `prefix`, after `token` (empty: first page).
  Result<ObjectPage> ListObjects(const ContextPtr& ctx, const std::string& prefix, const std::string& token,
                                 int max_keys = 1000) const override;
  using objstore::Store::ForEachObject;

  // --- Multipart uploads ---
  // The new upload's id.
  Result<std::string> CreateMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                            const std::string& content_type) const override;
  // Every part uploaded so far (all pages), ascending by part number.
  Result<std::vector<PartInfo>> ListParts(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                          int page_size = 1000) const override;
  Status CompleteMultipartUpload(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                 const std::vector<CompletedPart>& parts) const override;
  Status AbortMultipartUpload(const ContextPtr& ctx, const std::string& key,
                              const std::string& upload_id) const override;
  // The bucket's lifecycle rule aborts old uploads: nothing to do here.
  Status AbortUploadsOlderThan(const ContextPtr&, std::chrono::seconds) const override { return Status::OK(); }

  // --- The bucket ---
  Status HeadBucket(const ContextPtr& ctx) const override;
  // `location` empty: the store's default region.
  Status CreateBucket(const ContextPtr& ctx, const std::string& location = "") const;
  // Only for an empty bucket; tests use it to clean up.
  Status DeleteBucket(const ContextPtr& ctx) const;
  Result<std::vector<CorsRule>> GetBucketCors(const ContextPtr& ctx) const;
  Status PutBucketCors(const ContextPtr& ctx, const std::vector<CorsRule>& rules) const;
  Result<std::vector<LifecycleRule>> GetBucketLifecycle(const ContextPtr& ctx) const;
  Status PutBucketLifecycle(const ContextPtr& ctx, const std::vector<LifecycleRule>& rules) const;
  // Turns on all four public-access switches (AWS).
  Status PutPublicAccessBlock(const ContextPtr& ctx) const;

  // --- Presigned URLs (no network traffic) ---
  // A GET of `key`; `content_disposition`, when not empty, is the
  // Content-Disposition the store must answer with.
  std::string PresignGet(const std::string& key, std::chrono::seconds expires,
                         const std::string& content_disposition = "") const override;
  // A PUT of `key` whose sender must send exactly this Content-Type.
  std::string PresignPut(const std::string& key, const std::string& content_type,
                         std::chrono::seconds expires) const override;
  // An upload of one part whose sender must send exactly `content_length` bytes.
  std::string PresignUploadPart(const std::string& key, const std::string& upload_id, int part_number,
                                int64_t content_length, std::chrono::seconds expires) const override;

  // Exposed for tests: presigning at a chosen time.
  std::string PresignAt(const std::string& method, const std::string& key, Params query, Params headers,
                        std::chrono::seconds expires, std::chrono::system_clock::time_point now) const;

  struct Endpoint {
    std::string scheme;     // "http" or "https"
    std::string host;       // host[:port] as sent in Host (default ports left out)
    std::string base_path;  // "" or "/prefix" without a trailing slash
  };

 private:
  struct Call;
  Client(ClientOptions options, Endpoint server, Endpoint public_endpoint);

  // Host and canonical path of `key` (or of the bucket when `key` is empty).
  void Address(const Endpoint& ep, const std::string& key, std::string* host, std::string* path) const;
  HttpRequest Sign(const Call& call) const;
  Result<HttpResponse> Execute(const ContextPtr& ctx, const Call& call) const;
  Result<XmlElement> ExecuteXml(const ContextPtr& ctx, const Call& call, std::string_view root) const;

  const ClientOptions options_;
  const Endpoint server_;
  const Endpoint public_;
  const Signer signer_;
  mutable Transport transport_;
};

// Parses "http(s)://host[:port][/path]". Exposed for tests.
Result<Client::Endpoint> ParseEndpoint(const std::string& url);

}  // namespace korvane::s3

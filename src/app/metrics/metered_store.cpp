/*
 * Puts a timing layer around an object store. Each request runs inside Timed, which measures it,
 * sorts its outcome into success or store failure, and reports both to ServiceMetrics before
 * handing the result back unchanged. The presigning methods go straight to the wrapped store.
 */
#include "app/metrics/metered_store.h"

#include <chrono>

namespace korvane::app {

namespace {

// Owns the wrapped store and only refers to the metrics. It keeps no changing state of its own, so
// it needs no lock. The operation names given to Timed become label values in the metrics:
// renaming one starts a new series and breaks queries that use the old name.
class Metered : public objstore::Store {
 public:
  Metered(std::unique_ptr<objstore::Store> inner, ServiceMetrics& m) : inner_(std::move(inner)), m_(m) {}

  Status PutObject(const ContextPtr& ctx, const std::string& key, const std::string& content_type,
                   objstore::Reader& body, uint64_t length) const override {
    // The measured time spans the whole inner call, including any time it spends reading `body`,
    // so a slow source shows up as a slow put.
    return Timed("put_object", [&] { return inner_->PutObject(ctx, key, content_type, body, length); });
  }
  Result<std::unique_ptr<objstore::ObjectBody>> GetObject(const ContextPtr& ctx, const std::string& key,
                                                          std::optional<objstore::ByteRange> range) const override {
    // Times the request up to the body's start; the body streams afterwards.
    return Timed("get_object", [&] { return inner_->GetObject(ctx, key, range); });
  }
  Result<objstore::ObjectInfo> HeadObject(const ContextPtr& ctx, const std::string& key) const override {
    return Timed("head_object", [&] { return inner_->HeadObject(ctx, key); });
  }
  Status DeleteObject(const ContextPtr& ctx, const std::string& key) const override {
    return Timed("delete_object", [&] { return inner_->DeleteObject(ctx, key); });
  }
  Result<objstore::ObjectPage> ListObjects(const ContextPtr& ctx, const std::string& prefix, const std::string& token,
                                           int max_keys) const override {
    return Timed("list_objects", [&] { return inner_->ListObjects(ctx, prefix, token, max_keys); });
  }
  Result<std::string> CreateMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                            const std::string& content_type) const override {
    return Timed("create_multipart_upload", [&] { return inner_->CreateMultipartUpload(ctx, key, content_type); });
  }
  Result<std::vector<objstore::PartInfo>> ListParts(const ContextPtr& ctx, const std::string& key,
                                                    const std::string& upload_id, int page_size) const override {
    return Timed("list_parts", [&] { return inner_->ListParts(ctx, key, upload_id, page_size); });
  }
  Status CompleteMultipartUpload(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                 const std::vector<objstore::CompletedPart>& parts) const override {
    return Timed("complete_multipart_upload",
                 [&] { return inner_->CompleteMultipartUpload(ctx, key, upload_id, parts); });
  }
  Status AbortMultipartUpload(const ContextPtr& ctx, const std::string& key,
                              const std::string& upload_id) const override {
    return Timed("abort_multipart_upload", [&] { return inner_->AbortMultipartUpload(ctx, key, upload_id); });
  }
  Status AbortUploadsOlderThan(const ContextPtr& ctx, std::chrono::seconds age) const override {
    return Timed("abort_old_uploads", [&] { return inner_->AbortUploadsOlderThan(ctx, age); });
  }
  Status HeadBucket(const ContextPtr& ctx) const override {
    return Timed("head_bucket", [&] { return inner_->HeadBucket(ctx); });
  }
  std::string PresignGet(const std::string& key, std::chrono::seconds expires,
                         const std::string& content_disposition) const override {
    return inner_->PresignGet(key, expires, content_disposition);
  }
  std::string PresignPut(const std::string& key, const std::string& content_type,
                         std::chrono::seconds expires) const override {
    return inner_->PresignPut(key, content_type, expires);
  }
  std::string PresignUploadPart(const std::string& key, const std::string& upload_id, int part_number,
                                int64_t content_length, std::chrono::seconds expires) const override {
    return inner_->PresignUploadPart(key, upload_id, part_number, content_length, expires);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The steady clock does not jump when the system time is set, so a duration cannot come out
  // negative. The result is in fractional seconds: 250 ms becomes 0.25.
  static double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  // The store answered: a refusal of the request itself (a missing key, a
  // part out of order) is the caller's matter, not a failure of the store.
  static bool Ok(const Status& s) { return s.ok() || (s.IsRemote() && s.remote_status() > 0 && s.remote_status() < 500); }
  // Applies the same rule to calls that return a value. A HeadObject answered with 404 counts as a
  // success in the metrics although the caller still receives the error. A 503 counts as a
  // failure, and so does an error that carries no remote status, such as one that is not remote at
  // all.
  template <typename T>
  static bool Ok(const Result<T>& r) {
    return r.ok() || Ok(r.status());
  }
  // One template serves calls that return a Status and calls that return a Result, because the
  // return type is taken from the call itself. The callable runs before Timed returns, which is
  // what lets the methods above capture their arguments by reference. If it threw, nothing would
  // be recorded.
  template <typename F>
  auto Timed(const char* op, F&& call) const -> decltype(call()) {
    auto start = Clock::now();
    // Keep this non-const: the return below moves it out, and a Result holding a unique_ptr, as
    // GetObject returns, cannot be copied.
    auto r = call();
    m_.StoreCall(op, Seconds(start), Ok(r));
    return r;
  }

  std::unique_ptr<objstore::Store> inner_;
  // A reference, so the const methods can still update the metrics through it.
  ServiceMetrics& m_;
};

}  // namespace

std::unique_ptr<objstore::Store> MeteredStore(std::unique_ptr<objstore::Store> inner, ServiceMetrics& metrics) {
  // The caller's pointer is empty afterwards, and the store is reached through the wrapper from
  // then on.
  return std::make_unique<Metered>(std::move(inner), metrics);
}

}  // namespace korvane::app

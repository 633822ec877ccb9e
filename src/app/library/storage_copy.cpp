/*
 * Copies one object store into another and reports the outcome on the command line. The command
 * reads both configurations, refuses to copy a store onto itself, opens the two stores and hands
 * them to the copy, which walks the source listing once to count, once to copy and, on request,
 * once more to compare. One report is filled in across these passes; the progress callback sees it
 * as it grows, and the exit code comes from its failure counts. A single object's failure is
 * counted and the walk goes on, while a failed listing or an ended context drops the report and
 * returns an error.
 */
#include "app/library/storage_copy.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/env.h"
#include "app/library/storage.h"
#include "platform/log.h"

namespace korvane::app {

namespace {

constexpr size_t kChunk = 256 * 1024;

// SHA-256 of a whole object, streamed.
Result<std::string> Digest(const ContextPtr& ctx, const objstore::Store& store, const std::string& key) {
  // An open failure is returned as it is, so callers can tell "no digest" from a digest that
  // differs.
  auto body = store.GetObject(ctx, key);
  if (!body.ok()) return body.status();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(kChunk, '\0');
  while (true) {
    auto n = (*body)->Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    // A read of zero bytes marks the end. Shorter reads than the buffer are fine, since just the
    // *n bytes received are hashed.
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  // The result is the 32 raw digest bytes, not hex: good for comparing, not for printing.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Whether `to` already holds `o` whole: the same size and ETag, or (stores
// compute ETags differently) the same bytes.
bool AlreadyThere(const ContextPtr& ctx, const objstore::Store& from, const objstore::Store& to,
                  const objstore::ListedObject& o) {
  auto head = to.HeadObject(ctx, o.key);
  // A failed HEAD, whatever its cause, counts as "not there", so the object is copied. The size
  // test comes first because it spares reading both objects when they plainly differ.
  if (!head.ok() || head->size != o.size) return false;
  if (head->etag == o.etag) return true;
  // Reached when sizes agree but ETags do not, as with an object uploaded in parts on one side and
  // whole on the other. Both objects are then read in full, so a rerun between such stores costs
  // reads but no writes.
  auto a = Digest(ctx, from, o.key);
  auto b = Digest(ctx, to, o.key);
  // Both digests must have succeeded; if either side cannot be read, the object is copied again
  // instead of being skipped.
  return a.ok() && b.ok() && *a == *b;
}

Status CopyOne(const ContextPtr& ctx, const objstore::Store& from, const objstore::Store& to,
               const objstore::ListedObject& o) {
  auto body = from.GetObject(ctx, o.key);
  if (!body.ok()) return body.status();
  std::string type = (*body)->content_type();
  if (type.empty()) type = "application/octet-stream";
  // The length announced to the target is the one from the listing, not one measured from the
  // body.
  return to.PutObject(ctx, o.key, type, **body, static_cast<uint64_t>(o.size));
}

}  // namespace

Result<CopyReport> CopyStore(const ContextPtr& ctx, const objstore::Store& from, const objstore::Store& to,
                             bool verify, const std::function<void(const CopyReport&)>& progress) {
  // The callbacks below all change this one report by reference, and progress receives it in its
  // current state.
  CopyReport r;
  // Counted first, so the progress line can say how much is left.
  Status listed = from.ForEachObject(ctx, "", [&](const objstore::ListedObject& o) {
    ++r.objects;
    r.bytes += o.size;
    return Status::OK();
  });
  if (!listed.ok()) return listed;
  listed = from.ForEachObject(ctx, "", [&](const objstore::ListedObject& o) {
    // A non-OK status returned from the callback ends the listing, and the check after it passes
    // that status on to the caller.
    if (ctx->Done()) return ctx->Err();
    if (AlreadyThere(ctx, from, to, o)) {
      ++r.skipped;
    } else if (Status st = CopyOne(ctx, from, to, o); st.ok()) {
      ++r.copied;
      r.copied_bytes += o.size;
    } else {
      // When the context has ended, the error belongs to the run and not to this object, so it
      // stops the copy instead of adding one failure for each remaining object.
      if (ctx->Done()) return ctx->Err();
      ++r.failed;
      log::Warn("storage copy: object not copied", {{"key", o.key}, {"error", st.ToString()}});
    }
    if (progress) progress(r);
    return Status::OK();
  });
  if (!listed.ok()) return listed;
  if (verify) {
    // Goes over every listed object again, skipped ones included. A missing target object or a
    // digest that fails on either side counts as a mismatch, so an object that could not be copied
    // can appear under both failed and mismatched.
    listed = from.ForEachObject(ctx, "", [&](const objstore::ListedObject& o) {
      auto head = to.HeadObject(ctx, o.key);
      auto a = Digest(ctx, from, o.key);
      auto b = Digest(ctx, to, o.key);
      if (!head.ok() || head->size != o.size || !a.ok() || !b.ok() || *a != *b) {
        ++r.mismatched;
        log::Warn("storage copy: the copy differs", {{"key", o.key}});
      }
      // Ends the pass once the context is over. Reads broken off by that may just have been
      // counted as mismatches, but the report is then dropped in favour of the error.
      return ctx->Err();
    });
    if (!listed.ok()) return listed;
  }
  return r;
}

namespace {

// The source's settings: the usual store settings behind FROM_.
Result<ObjectStoreConfig> SourceConfig() {
  ObjectStoreConfig c;
  std::string provider = Env("FROM_STORAGE_PROVIDER");
  // Only the exact value "folder" selects a folder source; anything else, an unset provider
  // included, is read as S3 settings.
  if (provider == "folder") {
    c.folder = true;
    c.folder_root = Env("FROM_STORAGE_DIR");
    if (c.folder_root.empty()) return Status::InvalidArgument("FROM_STORAGE_PROVIDER=folder 时需要设置 FROM_STORAGE_DIR");
    c.url_secret = std::string(48, '0');  // the copy presigns nothing
    return c;
  }
  c.region = Env("FROM_S3_REGION", "us-east-1");
  c.bucket = Env("FROM_S3_BUCKET", "cs2-private");
  c.endpoint = Env("FROM_S3_ENDPOINT");
  // Only the exact text "false" turns path-style addressing off; "False" or "0" leaves it on.
  c.force_path_style = Env("FROM_S3_FORCE_PATH_STYLE") != "false";
  c.access_key = Env("FROM_S3_ACCESS_KEY");
  c.secret_key = Env("FROM_S3_SECRET_KEY");
  if (c.access_key.empty() || c.secret_key.empty()) {
    return Status::InvalidArgument("需要设置来源存储：FROM_STORAGE_PROVIDER=folder 与 FROM_STORAGE_DIR，或 FROM_S3_* 设置");
  }
  return c;
}

// The target's settings, chosen as the service chooses its store.
Result<ObjectStoreConfig> TargetConfig() {
  auto c = StoreConfigFromEnv(Env("APP_MODE", "local") == "local");
  // A folder target has no access keys, so they are demanded only for a bucket.
  if (c.ok() && !c->folder && (c->access_key.empty() || c->secret_key.empty())) {
    return Status::InvalidArgument("需要设置 S3_ACCESS_KEY 和 S3_SECRET_KEY");
  }
  return c;
}

// Two folders are compared by root, two buckets by endpoint and name. Region and keys do not
// count: one bucket reached with two key pairs is still the same store.
bool SameStore(const ObjectStoreConfig& a, const ObjectStoreConfig& b) {
  if (a.folder != b.folder) return false;
  if (a.folder) return a.folder_root == b.folder_root;
  return a.endpoint == b.endpoint && a.bucket == b.bucket;
}

std::string Megabytes(int64_t bytes) {
  char buf[32];
  // Decimal megabytes: 2,500,000 bytes print as "2.5 MB". Even the largest int64_t fits the
  // buffer, with 13 digits before the point.
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

}  // namespace

int StorageCopyCommand(const ContextPtr& ctx, bool verify) {
  auto source = SourceConfig();
  if (!source.ok()) {
    std::fprintf(stderr, "%s\n", source.status().message().c_str());
    return 1;
  }
  auto target = TargetConfig();
  if (!target.ok()) {
    std::fprintf(stderr, "%s\n", target.status().message().c_str());
    return 1;
  }
  if (SameStore(*source, *target)) {
    std::fprintf(stderr, "来源与目标是同一个存储\n");
    return 1;
  }
  auto from = ObjectStore(*source);
  // The target is opened only after the source; otherwise it takes over the source's error, so
  // both results can be tested together below.
  auto to = from.ok() ? ObjectStore(*target) : Result<std::unique_ptr<Objects>>(from.status());
  if (!from.ok() || !to.ok()) {
    std::fprintf(stderr, "%s\n", (!from.ok() ? from.status() : to.status()).message().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Set one second back so that the first object already prints a line instead of falling under
  // the one-second limit.
  auto last = start - std::chrono::seconds(1);
  auto line = [&](const CopyReport& r, bool final) {
    auto now = Clock::now();
    // Many small objects would flood the terminal, so at most one line a second is printed; the
    // final call passes regardless.
    if (!final && now - last < std::chrono::seconds(1)) return;
    last = now;
    double secs = std::chrono::duration<double>(now - start).count();
    // The rate is of bytes copied; skipped objects cost a look, not a copy.
    int64_t done_bytes = r.copied_bytes;
    double rate = secs > 0 ? static_cast<double>(done_bytes) / secs : 0;
    int64_t done = r.copied + r.skipped + r.failed;
    double left = rate > 0 ? static_cast<double>(r.bytes - done_bytes) / rate : 0;
    // The carriage return redraws the same terminal line, and the trailing spaces cover what is
    // left of a slightly longer one.
    std::fprintf(stderr, "\r%lld/%lld objects, %s of %s, %.1f MB/s, about %.0f s left   ",
                 static_cast<long long>(done), static_cast<long long>(r.objects), Megabytes(done_bytes).c_str(),
                 Megabytes(r.bytes).c_str(), rate / 1e6, left);
    if (final) std::fprintf(stderr, "\n");
  };
  auto report = CopyStore(ctx, (*from)->store(), (*to)->store(), verify, [&](const CopyReport& r) { line(r, false); });
  if (!report.ok()) {
    std::fprintf(stderr, "\nstorage copy failed: %s\n", report.status().ToString().c_str());
    return 1;
  }
  // The last progress call may have been held back by the limit, so the finished counts are drawn
  // once more and the line is closed before the summary.
  line(*report, true);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld objects (%s): %lld copied (%s), %lld already there, %lld failed", static_cast<long long>(report->objects),
              Megabytes(report->bytes).c_str(), static_cast<long long>(report->copied),
              Megabytes(report->copied_bytes).c_str(), static_cast<long long>(report->skipped),
              static_cast<long long>(report->failed));
  if (verify) std::printf(", %lld differ after the copy", static_cast<long long>(report->mismatched));
  std::printf("; %.1f s\n", secs);
  // Without verify the mismatch count stays 0, so the failures alone decide.
  return report->failed == 0 && report->mismatched == 0 ? 0 : 1;
}

}  // namespace korvane::app

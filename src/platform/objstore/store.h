// Store: the object store the service keeps its files in, as one interface
// with two implementations — an S3 bucket (s3::Client) and a folder on this
// machine (FolderStore). Callers cannot tell them apart: both follow the S3
// semantics below, answer with the same error codes, and hand out presigned
// URLs that a browser or a recorder agent uses with plain HTTP.
//
// Semantics:
// - An object appears whole or not at all; a failed or short PutObject leaves
//   the key as it was. Of two writers of one key the last to finish wins.
// - Keys are any non-empty UTF-8 text; listing by prefix is in key byte
//   order, in pages that continue after an opaque token.
// - A multipart upload collects numbered parts (from 1) for one key; only its
//   completion makes the object visible. Uploads are not listed with objects.
//
// Errors (Status::Remote with the HTTP status and the S3 error code):
// - GET of a missing key: 404 "NoSuchKey"; HEAD of one: 404 "NotFound";
//   a range starting at or past the end: 416 "InvalidRange".
// - An upload the store does not know (never created, completed, aborted or
//   expired): 404 "NoSuchUpload" from ListParts, Complete and Abort.
// - Completion naming a part that was not uploaded or with another ETag:
//   400 "InvalidPart"; part numbers not ascending: 400 "InvalidPartOrder";
//   a part other than the last below 5 MiB: 400 "EntityTooSmall".
// - A key the store cannot hold: 400 "InvalidArgument" (the folder store
//   refuses "", "." and ".." segments and NUL).
// Local failures (a full disk) are IOError; an unreachable store is
// Unavailable; a done context gives its own error.
//
// Every call takes a context; implementations are safe for concurrent use by
// any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/objstore/io.h"
#include "platform/result.h"

namespace korvane::objstore {

struct ObjectInfo {
  int64_t size = 0;
  std::string etag;  // quoted, as S3 sends it
  std::string content_type;
};

struct ListedObject {
  std::string key;
  int64_t size = 0;
  std::string etag;
};

struct ObjectPage {
  std::vector<ListedObject> objects;
  std::string next_token;  // empty on the last page
};

struct PartInfo {
  int number = 0;
  int64_t size = 0;
  std::string etag;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// Bytes [offset, offset + length) of an object; a length of -1 (or one past
// the end) reads to the end.
struct ByteRange {
  int64_t offset = 0;
  int64_t length = -1;
};

// The smallest part S3 accepts other than the last one.
inline constexpr int64_t kMinPartSize = 5 * 1024 * 1024;

class Store {
 public:
  virtual ~Store() = default;

  // --- Objects ---
  // Streams exactly `length` bytes from `body` into `key` with that content
  // type. Fails, storing nothing, when `body` ends early or errs.
  virtual Status PutObject(const ContextPtr& ctx, const std::string& key, const std::string& content_type,
                           Reader& body, uint64_t length) const = 0;
  // Starts reading `key` (or a range of it); the body streams the rest and
  // reports the length it will deliver. The context must stay alive while
  // the body is read.
  virtual Result<std::unique_ptr<ObjectBody>> GetObject(const ContextPtr& ctx, const std::string& key,
                                                        std::optional<ByteRange> range = std::nullopt) const = 0;
  virtual Result<ObjectInfo> HeadObject(const ContextPtr& ctx, const std::string& key) const = 0;
  // Succeeds also when `key` does not exist.
  virtual Status DeleteObject(const ContextPtr& ctx, const std::string& key) const = 0;
  // One page of at most `max_keys` keys starting with `prefix`, in key byte
  // order, after `token` (empty: the first page).
  virtual Result<ObjectPage> ListObjects(const ContextPtr& ctx, const std::string& prefix, const std::string& token,
                                         int max_keys = 1000) const = 0;
  // Calls `visit` for every key with `prefix`, in listing order, page by
  // page; stops at the first failing listing or error `visit` returns.
  Status ForEachObject(const ContextPtr& ctx, const std::string& prefix,
                       const std::function<Status(const ListedObject&)>& visit, int page_size = 1000) const;

  // --- Multipart uploads ---
  // The new upload's id; the completed object gets `content_type`.
  virtual Result<std::string> CreateMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                                    const std::string& content_type) const = 0;
  // Every part uploaded so far, ascending by part number.
  virtual Result<std::vector<PartInfo>> ListParts(const ContextPtr& ctx, const std::string& key,
                                                  const std::string& upload_id, int page_size = 1000) const = 0;
  // Joins the named parts, in this order, into the object; the upload ends.
  virtual Status CompleteMultipartUpload(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                         const std::vector<CompletedPart>& parts) const = 0;
  virtual Status AbortMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                      const std::string& upload_id) const = 0;
  // Aborts uploads started longer than `age` ago. An S3 bucket does this by
  // its lifecycle rule (prepared by storage-init), so there it does nothing.
  virtual Status AbortUploadsOlderThan(const ContextPtr& ctx, std::chrono::seconds age) const = 0;

  // --- The store itself ---
  // OK when the store answers and the bucket (or folder) is usable.
  virtual Status HeadBucket(const ContextPtr& ctx) const = 0;

  // --- Presigned URLs (no network traffic, no store access) ---
  // A GET of `key` (ranges allowed); `content_disposition`, when not empty,
  // is the Content-Disposition the answer carries.
  virtual std::string PresignGet(const std::string& key, std::chrono::seconds expires,
                                 const std::string& content_disposition = "") const = 0;
  // A PUT of `key` whose sender must send exactly this Content-Type.
  virtual std::string PresignPut(const std::string& key, const std::string& content_type,
                                 std::chrono::seconds expires) const = 0;
  // An upload of one part whose sender must send exactly `content_length` bytes.
  virtual std::string PresignUploadPart(const std::string& key, const std::string& upload_id, int part_number,
                                        int64_t content_length, std::chrono::seconds expires) const = 0;
};

}  // namespace korvane::objstore

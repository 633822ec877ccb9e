// FolderStore: the object store as a folder on this machine, for a player's
// own installation (no S3 service to run). Same semantics and error codes
// as the S3 bucket (see store.h).
//
// Layout under the root:
//   <encoded key path>~         one object: a short header (content type,
//                               ETag) followed by its bytes (folder_keys.h)
//   .korvane/tmp/               files being written; renamed into place once
//                               whole and flushed, so readers see the old
//                               object or the new one, never a part
//   .korvane/uploads/<id>/      one multipart upload: its "upload" record
//                               (key, content type, start time) and parts
// Names under the root that are not encoded keys (".korvane" among them)
// never appear in listings.
//
// Open removes what writers that died left in .korvane/tmp (a live writer
// holds a lock on its file). Abandoned uploads go when the maintenance loop
// calls AbortUploadsOlderThan.
//
// Presigned URLs point at the service's own route (url_base); the route
// checks them with Verify and serves them with OpenObject, UploadPart and
// PutObject. The secret signs them; without it URLs cannot be made.
#pragma once

#include <memory>
#include <string>

#include "platform/objstore/folder_fs.h"
#include "platform/objstore/folder_urls.h"
#include "platform/objstore/store.h"

namespace korvane::objstore {

struct FolderOptions {
  std::string root;                   // absolute path
  std::string secret;                 // signs presigned URLs
  std::string url_base = "/api/objects";  // the route presigned URLs name
};

// An object opened for reading at any offset; the file stays open (and its
// bytes readable even when the key is replaced meanwhile) while this lives.
class StoredObject {
 public:
  StoredObject(fs::File file, int64_t data_offset, ObjectInfo info, int64_t modified)
      : file_(std::move(file)), data_offset_(data_offset), info_(std::move(info)), modified_(modified) {}
  const ObjectInfo& info() const { return info_; }
  int64_t modified() const { return modified_; }  // seconds since the epoch
  // Up to `n` bytes at `offset` of the object; 0 at its end.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const;

 private:
  fs::File file_;
  int64_t data_offset_;
  ObjectInfo info_;
  int64_t modified_;
};

class FolderStore : public Store {
 public:
  // Creates the root and its bookkeeping folders when missing and removes
  // dead writers' files. IOError when the root cannot be used.
  static Result<std::unique_ptr<FolderStore>> Open(FolderOptions options);

  const std::string& root() const { return options_.root; }
  const std::string& url_base() const { return options_.url_base; }

  Status PutObject(const ContextPtr& ctx, const std::string& key, const std::string& content_type, Reader& body,
                   uint64_t length) const override;
  Result<std::unique_ptr<ObjectBody>> GetObject(const ContextPtr& ctx, const std::string& key,
                                                std::optional<ByteRange> range = std::nullopt) const override;
  Result<ObjectInfo> HeadObject(const ContextPtr& ctx, const std::string& key) const override;
  Status DeleteObject(const ContextPtr& ctx, const std::string& key) const override;
  Result<ObjectPage> ListObjects(const ContextPtr& ctx, const std::string& prefix, const std::string& token,
                                 int max_keys = 1000) const override;

  Result<std::string> CreateMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                            const std::string& content_type) const override;
  Result<std::vector<PartInfo>> ListParts(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                          int page_size = 1000) const override;
  Status CompleteMultipartUpload(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                 const std::vector<CompletedPart>& parts) const override;
  Status AbortMultipartUpload(const ContextPtr& ctx, const std::string& key,
                              const std::string& upload_id) const override;
  Status AbortUploadsOlderThan(const ContextPtr& ctx, std::chrono::seconds age) const override;
  // Stores part `part` (1 to 10000) of an upload: exactly `length` bytes.
  // The ETag it returns is the one ListParts reports.
  Result<std::string> UploadPart(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                 int part, Reader& body, uint64_t length) const;

  Status HeadBucket(const ContextPtr& ctx) const override;

  std::string PresignGet(const std::string& key, std::chrono::seconds expires,
                         const std::string& content_disposition = "") const override;
  std::string PresignPut(const std::string& key, const std::string& content_type,
                         std::chrono::seconds expires) const override;
  std::string PresignUploadPart(const std::string& key, const std::string& upload_id, int part_number,
                                int64_t content_length, std::chrono::seconds expires) const override;

  // The terms of a presigned request, or its refusal (folder_urls.h).
  Result<SignedTerms> Verify(const std::string& method,
                             const std::function<std::optional<std::string>(const char*)>& query) const;
  // The object for serving; 404 "NoSuchKey" when missing.
  Result<std::unique_ptr<StoredObject>> OpenObject(const std::string& key) const;

 private:
  explicit FolderStore(FolderOptions options) : options_(std::move(options)) {}

  struct Written {
    std::string tmp_path;
    std::string etag;
  };
  // Streams `length` bytes into a new temporary file with an object header;
  // the file is flushed and still to be renamed (removed on failure).
  Result<Written> WriteTemp(const ContextPtr& ctx, const std::string& content_type, Reader& body,
                            uint64_t length) const;
  Result<std::string> ObjectPath(const std::string& key, bool make_parents) const;
  // Renames a finished temporary file over the object of `key`.
  Status Publish(const std::string& tmp, const std::string& key) const;
  std::string UploadDir(const std::string& upload_id) const;
  Status CheckUpload(const std::string& key, const std::string& upload_id, std::string* content_type,
                     int64_t* created) const;
  std::string TempName() const;

  FolderOptions options_;
};

}  // namespace korvane::objstore

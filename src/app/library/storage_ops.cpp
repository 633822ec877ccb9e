// Object operations of the store wrapper: reads, writes, signed downloads,
// prefix removal and the multipart upload checks.
#include <cstdio>

#include "app/http/request_frame.h"
#include "app/library/storage.h"

namespace korvane::app {

int64_t PartCount(int64_t bytes) { return bytes <= 0 ? 0 : (bytes + kPartSize - 1) / kPartSize; }

int64_t ExpectedPartSize(int64_t bytes, int64_t n) {
  if (n <= 0) return 0;
  int64_t rest = bytes - (n - 1) * kPartSize;
  if (rest <= 0) return 0;
  return rest < kPartSize ? rest : kPartSize;
}

namespace {

bool IsTokenChar(unsigned char c) {
  static const std::string kSpecials = "()<>@,;:\\\"/[]?=";
  return c > 0x20 && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string::npos;
}

bool NeedsEncoding(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

bool IsHeadLengthMatch(const Result<objstore::ObjectInfo>& head, int64_t bytes) {
  return head.ok() && head->size == bytes;
}

}  // namespace

std::string AttachmentDisposition(const std::string& name) {
  std::string out = "attachment; filename";
  if (NeedsEncoding(name)) {
    out += "*=utf-8''";
    for (unsigned char c : name) {
      if (IsTokenChar(c) && c != '*' && c != '\'' && c != '%') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  out += '=';
  bool token = !name.empty();
  for (unsigned char c : name) token = token && IsTokenChar(c);
  if (token) return out + name;
  out += '"';
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

Result<std::unique_ptr<objstore::ObjectBody>> Objects::Open(const ContextPtr& ctx, const std::string& key) const {
  return store_->GetObject(ctx, key);
}

Status Objects::Put(const ContextPtr& ctx, const std::string& key, const std::string& content_type,
                    objstore::Reader& body, int64_t length) const {
  return store_->PutObject(ctx, key, content_type, body, static_cast<uint64_t>(length));
}

std::string Objects::Download(const std::string& key, const std::string& file_name) const {
  return store_->PresignGet(key, std::chrono::minutes(5),
                             file_name.empty() ? "" : AttachmentDisposition(file_name));
}

Status Objects::RemovePrefix(const ContextPtr& ctx, const std::string& prefix) const {
  return store_->ForEachObject(ctx, prefix, [&](const objstore::ListedObject& o) {
    return store_->DeleteObject(ctx, o.key);
  });
}

Status Objects::Complete(const ContextPtr& ctx, const UploadRef& demo) const {
  if (IsHeadLengthMatch(store_->HeadObject(ctx, demo.object_key), demo.bytes)) return Status::OK();
  auto parts = store_->ListParts(ctx, demo.object_key, demo.upload_id);
  if (!parts.ok()) return parts.status();
  std::vector<objstore::CompletedPart> done;
  int64_t total = 0;
  for (const auto& p : *parts) {
    int64_t want = std::min<int64_t>(kPartSize, demo.bytes - total);
    if (want <= 0 || p.size != want || p.number != static_cast<int>(done.size()) + 1) {
      return ApiError(400, kMsgPartsMismatch);
    }
    done.push_back({p.number, p.etag});
    total += p.size;
  }
  if (total < demo.bytes) return ApiError(400, kMsgUploadIncomplete);
  Status completed = store_->CompleteMultipartUpload(ctx, demo.object_key, demo.upload_id, done);
  if (!completed.ok() && !IsHeadLengthMatch(store_->HeadObject(ctx, demo.object_key), demo.bytes)) {
    return completed;  // unless a concurrent completion won
  }
  if (IsHeadLengthMatch(store_->HeadObject(ctx, demo.object_key), demo.bytes)) return Status::OK();
  return Status::Internal("无法确认对象已完整写入");
}

Result<std::vector<int>> Objects::ReceivedParts(const ContextPtr& ctx, const UploadRef& demo) const {
  auto parts = store_->ListParts(ctx, demo.object_key, demo.upload_id);
  if (!parts.ok()) {
    if (parts.status().remote_code() != "NoSuchUpload") return parts.status();
    if (!IsHeadLengthMatch(store_->HeadObject(ctx, demo.object_key), demo.bytes)) {
      return ApiError(409, kMsgUploadExpired);
    }
    std::vector<int> all;
    for (int64_t n = 1; n <= PartCount(demo.bytes); ++n) all.push_back(static_cast<int>(n));
    return all;
  }
  std::vector<int> received;
  for (const auto& p : *parts) {
    int64_t want = ExpectedPartSize(demo.bytes, p.number);
    if (p.number > 0 && want > 0 && p.size == want && !p.etag.empty()) received.push_back(p.number);
  }
  return received;
}

Status Objects::Abort(const ContextPtr& ctx, const UploadRef& demo) const {
  if (demo.upload_id.empty()) return Status::OK();
  Status s = store_->AbortMultipartUpload(ctx, demo.object_key, demo.upload_id);
  if (s.ok()) return s;
  if (s.remote_status() == 404 || s.remote_code() == "NoSuchUpload" || s.remote_code() == "NotFound") {
    return Status::OK();
  }
  return s;
}

}  // namespace korvane::app

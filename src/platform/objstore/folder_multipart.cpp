// Multipart uploads of the folder store: one folder per upload under
// .korvane/uploads, made whole in .korvane/tmp and renamed into place so an
// upload is either fully there or absent; completion copies the parts into
// a new object file and renames it over the key.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/crypto.h"
#include "platform/objstore/folder_keys.h"
#include "platform/objstore/folder_store.h"
#include "platform/objstore/folder_store_internal.h"

namespace korvane::objstore {

using namespace internal;

namespace {

// ReadRecord compares this whole line, newline included, before it looks at any field.
constexpr std::string_view kUploadMagic = "korvane-upload 1\n";

// The id comes from the request and can have any length, so the message repeats at most its first
// 64 bytes.
Status NoSuchUpload(const std::string& id) {
  return Status::Remote(404, "NoSuchUpload", "folder store: no upload " + id.substr(0, 64));
}

// Upload ids are tokens: 48 lowercase hex digits, safe as a folder name.
bool ValidUploadId(const std::string& id) {
  return id.size() == 48 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Zero padding gives every part from 1 to 10000 a name of exactly ten characters, as in
// "part-00007" and "part-10000". ListParts relies on that length.
std::string PartName(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "part-%05d", n);
  return buf;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Clients send ETags with or without the quotes, so both sides of a comparison pass through here.
// The size check keeps a lone quote character from counting as a pair.
std::string Unquoted(const std::string& etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

// `created` is in whole seconds since the epoch, the unit of Now(). It stays 0 when the record has
// no such line.
struct UploadRecord {
  std::string key;
  std::string content_type;
  int64_t created = 0;
};

// Parses the lines CreateMultipartUpload writes after the magic. Lines with other names are
// skipped; the key is the one field that must be there.
Result<UploadRecord> ReadRecord(const std::string& path) {
  auto file = fs::OpenRead(path);
  if (!file.ok()) return file.status();
  char buf[8192];
  auto got = fs::ReadAt(*file, 0, buf, sizeof buf);
  if (!got.ok()) return got.status();
  std::string_view text(buf, *got);
  if (!text.starts_with(kUploadMagic)) return Status::Corruption("upload record damaged");
  text.remove_prefix(kUploadMagic.size());
  UploadRecord r;
  bool have_key = false;
  while (!text.empty()) {
    // Every line must end in a newline, so a record cut off in the middle of a line is reported as
    // damaged instead of yielding a shortened value.
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return Status::Corruption("upload record damaged");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.starts_with("key ")) {
      // The key is stored as hex because it may hold any byte but NUL, even a newline, which would
      // split the line. Two digits make one byte: "612f62" becomes "a/b".
      std::string hex(line.substr(4));
      if (hex.size() % 2 != 0) return Status::Corruption("upload record damaged");
      for (size_t i = 0; i < hex.size(); i += 2) r.key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      have_key = true;
    } else if (line.starts_with("type ")) {
      r.content_type = std::string(line.substr(5));
    } else if (line.starts_with("created ")) {
      r.created = std::strtoll(std::string(line.substr(8)).c_str(), nullptr, 10);
    }
  }
  if (!have_key) return Status::Corruption("upload record damaged");
  return r;
}

}  // namespace

// Joins the id into the path unchecked, so an id from a request must have passed ValidUploadId
// first.
std::string FolderStore::UploadDir(const std::string& upload_id) const {
  return options_.root + "/" + kUploadsDir + "/" + upload_id;
}

// The gate that the part, list, complete and abort calls pass before they touch an upload's
// folder. Both output pointers may be null when the caller has no use for the value.
Status FolderStore::CheckUpload(const std::string& key, const std::string& upload_id, std::string* content_type,
                                int64_t* created) const {
  if (!ValidUploadId(upload_id)) return NoSuchUpload(upload_id);
  auto record = ReadRecord(UploadDir(upload_id) + "/upload");
  if (!record.ok()) return record.status().IsNotFound() ? NoSuchUpload(upload_id) : record.status();
  // A wrong key gets the same 404 as an unknown id, so the answer does not tell that the upload
  // exists under another key.
  if (record->key != key) return NoSuchUpload(upload_id);  // S3 ties an upload to its key
  if (content_type) *content_type = record->content_type;
  if (created) *created = record->created;
  return Status::OK();
}

Result<std::string> FolderStore::CreateMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                                       const std::string& content_type) const {
  if (ctx->Done()) return ctx->Err();
  // Refused now, since otherwise the key would fail only at completion, after all the parts had
  // been sent.
  if (!KeyPath(key)) return BadKey(key);
  // The type is written raw into the line-based record, and at completion into the object's
  // header; a line break in it would start a new field there.
  if (content_type.find_first_of("\r\n") != std::string::npos) {
    return Status::Remote(400, "InvalidArgument", "folder store: bad content type");
  }
  std::string id = crypto::Token();
  // Open removes leftover folders by this "up-" prefix, so the two must change together.
  std::string staging = options_.root + "/" + kTmpDir + "/up-" + id;
  Status s = fs::MakeDirs(staging);
  if (!s.ok()) return s;
  std::string record = std::string(kUploadMagic) + "key " + crypto::HexEncode(key) + "\ntype " + content_type +
                       "\ncreated " + std::to_string(Now()) + "\n";
  {
    // The block ends the file's scope before the folder is renamed, because Windows refuses to
    // rename a folder while a file in it is open.
    auto file = fs::CreateExclusive(staging + "/upload");
    if (file.ok()) s = fs::WriteAll(*file, record.data(), record.size());
    if (file.ok() && s.ok()) s = fs::Sync(*file);
    if (!file.ok()) s = file.status();
  }
  // The upload exists from this rename on. The record was synced before it, so a folder that shows
  // up under kUploadsDir already has its content.
  if (s.ok()) s = fs::RenameReplace(staging, UploadDir(id));
  if (!s.ok()) {
    (void)fs::RemoveTree(staging);
    return s;
  }
  return id;
}

// The upload is checked before the body is read, so an unknown id costs no transfer. The part is
// written in the temp folder and renamed over its final name, so sending the same number again
// replaces the earlier part as a whole.
Result<std::string> FolderStore::UploadPart(const ContextPtr& ctx, const std::string& key,
                                            const std::string& upload_id, int part, Reader& body,
                                            uint64_t length) const {
  if (part < 1 || part > 10000) return Status::Remote(400, "InvalidArgument", "folder store: bad part number");
  Status s = CheckUpload(key, upload_id, nullptr, nullptr);
  if (!s.ok()) return s;
  // A part carries no content type of its own; the upload's record holds the one the finished
  // object gets.
  auto written = WriteTemp(ctx, "", body, length);
  if (!written.ok()) return written.status();
  TempFile guard(written->tmp_path);
  s = fs::RenameReplace(written->tmp_path, UploadDir(upload_id) + "/" + PartName(part));
  if (!s.ok()) return s.IsNotFound() ? NoSuchUpload(upload_id) : s;  // aborted meanwhile
  guard.Keep();
  return written->etag;
}

// The unnamed last argument is ignored: every readable part comes back in one call.
Result<std::vector<PartInfo>> FolderStore::ListParts(const ContextPtr& ctx, const std::string& key,
                                                     const std::string& upload_id, int) const {
  if (ctx->Done()) return ctx->Err();
  Status s = CheckUpload(key, upload_id, nullptr, nullptr);
  if (!s.ok()) return s;
  auto entries = fs::ListDir(UploadDir(upload_id));
  if (!entries.ok()) return entries.status().IsNotFound() ? NoSuchUpload(upload_id) : entries.status();
  std::vector<PartInfo> parts;
  for (const auto& e : *entries) {
    int n = 0;
    // Building the name again from the parsed number rejects near misses that sscanf takes: "part-
    // 0012" has ten characters and parses as 12, but PartName(12) is "part-00012". The "upload"
    // record already fails on its length.
    if (e.dir || e.name.size() != 10 || std::sscanf(e.name.c_str(), "part-%05d", &n) != 1 || PartName(n) != e.name) {
      continue;
    }
    auto file = fs::OpenRead(UploadDir(upload_id) + "/" + e.name);
    if (!file.ok()) continue;  // replaced or aborted meanwhile
    auto head = ReadHeader(*file);
    auto size = fs::FileSize(*file);
    if (!head.ok() || !size.ok()) continue;
    parts.push_back({n, *size - head->data_offset, head->etag});
  }
  std::sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.number < b.number; });
  return parts;
}

// Works in two passes: the first opens and checks every part and collects the digests, the second
// copies. A bad part list is thus refused before any output file exists.
Status FolderStore::CompleteMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                            const std::string& upload_id,
                                            const std::vector<CompletedPart>& parts) const {
  if (ctx->Done()) return ctx->Err();
  std::string content_type;
  Status s = CheckUpload(key, upload_id, &content_type, nullptr);
  if (!s.ok()) return s;
  if (parts.empty()) return Status::Remote(400, "MalformedXML", "folder store: completion without parts");
  // The files stay open from the check to the copy, so a part replaced in between does not change
  // what is copied: the bytes come from the file whose ETag and size were checked.
  struct Source {
    fs::File file;
    int64_t offset;
    int64_t size;
  };
  std::vector<Source> sources;
  std::string digests;
  for (size_t i = 0; i < parts.size(); ++i) {
    const CompletedPart& p = parts[i];
    // Strictly ascending, so duplicates fail too: with 1, 3, 3 the third entry is refused.
    if (i > 0 && p.number <= parts[i - 1].number) {
      return Status::Remote(400, "InvalidPartOrder", "folder store: parts not in ascending order");
    }
    auto file = fs::OpenRead(UploadDir(upload_id) + "/" + PartName(p.number));
    if (!file.ok()) {
      if (file.status().IsNotFound()) {
        return Status::Remote(400, "InvalidPart", "folder store: part " + std::to_string(p.number) + " missing");
      }
      return file.status();
    }
    auto head = ReadHeader(*file);
    if (!head.ok()) return head.status();
    auto size = fs::FileSize(*file);
    if (!size.ok()) return size.status();
    // Catches a part that was sent again after the client noted its ETag.
    if (Unquoted(head->etag) != Unquoted(p.etag)) {
      return Status::Remote(400, "InvalidPart", "folder store: part " + std::to_string(p.number) + " has another ETag");
    }
    int64_t bytes = *size - head->data_offset;
    // The last part may be of any size, and so may the part of an upload that has just one.
    if (i + 1 < parts.size() && bytes < kMinPartSize) {
      return Status::Remote(400, "EntityTooSmall", "folder store: part " + std::to_string(p.number) + " too small");
    }
    std::string hex = Unquoted(head->etag);
    // S3 forms a multipart ETag from the MD5 of the parts' binary digests, not of their hex text.
    // Three parts give 3 * 16 = 48 bytes here, and an ETag that ends in "-3".
    for (size_t k = 0; k + 1 < hex.size(); k += 2) digests += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    sources.push_back({std::move(*file), head->data_offset, bytes});
  }
  Md5 md5;
  md5.Add(digests.data(), digests.size());
  std::string etag = "\"" + crypto::HexEncode(md5.Digest()) + "-" + std::to_string(parts.size()) + "\"";

  std::string tmp = options_.root + "/" + kTmpDir + "/" + TempName();
  auto out = fs::CreateExclusive(tmp);
  if (!out.ok()) return out.status();
  TempFile guard(tmp);
  // The final header can be written at once, unlike in WriteTemp, because this ETag depends on the
  // part digests and not on the copied bytes.
  std::string head = Header(content_type, etag);
  s = fs::WriteAll(*out, head.data(), head.size());
  for (const Source& src : sources) {
    if (!s.ok()) break;
    // Cancellation is noticed between parts; a copy that has begun runs to its end.
    if (ctx->Done()) return ctx->Err();
    s = fs::CopyRange(src.file, static_cast<uint64_t>(src.offset), static_cast<uint64_t>(src.size), *out);
  }
  if (s.ok()) s = fs::Sync(*out);
  if (!s.ok()) return s;
  // Publish puts its own guard on the same path, so this one lets go first.
  guard.Keep();
  s = Publish(tmp, key);
  if (!s.ok()) return s;
  // The parts go only after the object is in place, so a completion that failed earlier can be
  // tried again with the same upload.
  return fs::RemoveTree(UploadDir(upload_id));
}

Status FolderStore::AbortMultipartUpload(const ContextPtr& ctx, const std::string& key,
                                         const std::string& upload_id) const {
  if (ctx->Done()) return ctx->Err();
  Status s = CheckUpload(key, upload_id, nullptr, nullptr);
  if (!s.ok()) return s;
  return fs::RemoveTree(UploadDir(upload_id));
}

// Age counts from the upload's creation, not from its last part. With now at 1000000 and an age of
// 3600 the cutoff is 996400: an upload created at 996399 is removed, one created at 996400 stays.
// An error or a cancelled context ends the sweep, and what was removed before stays removed.
Status FolderStore::AbortUploadsOlderThan(const ContextPtr& ctx, std::chrono::seconds age) const {
  auto uploads = fs::ListDir(options_.root + "/" + kUploadsDir);
  if (!uploads.ok()) return uploads.status();
  int64_t cutoff = Now() - age.count();
  for (const auto& u : *uploads) {
    if (ctx->Done()) return ctx->Err();
    if (!u.dir || !ValidUploadId(u.name)) continue;
    auto record = ReadRecord(UploadDir(u.name) + "/upload");
    // An upload whose record cannot be read has no known age, so it is left alone.
    if (!record.ok() || record->created >= cutoff) continue;
    Status s = fs::RemoveTree(UploadDir(u.name));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace korvane::objstore

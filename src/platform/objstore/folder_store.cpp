// Objects of the folder store: writing whole or not at all, reading, listing
// in key byte order, removal, and the presigned URLs.
#include "platform/objstore/folder_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto.h"
#include "platform/objstore/folder_keys.h"
#include "platform/objstore/folder_store_internal.h"

namespace korvane::objstore {

namespace internal {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr); }
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// May be called any number of times, but only before Digest.
void Md5::Add(const char* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }
// Finishes the context, so it can be called once per Md5 object. The result is 16 raw bytes, which
// callers turn into hex.
std::string Md5::Digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The blank line marks where the data begins, so neither value may contain a newline. The header's
// length depends only on the lengths of the two values, which WriteTemp uses to rewrite it in
// place.
std::string Header(const std::string& content_type, const std::string& etag) {
  return std::string(kMagic) + "type " + content_type + "\netag " + etag + "\n\n";
}

// Reads one block from the start of the file; magic and closing blank line must both lie within
// it. Object files and upload parts share this format.
Result<ParsedHeader> ReadHeader(const fs::File& f) {
  char buf[kMaxHeader];
  auto got = fs::ReadAt(f, 0, buf, sizeof buf);
  if (!got.ok()) return got.status();
  std::string_view text(buf, *got);
  // The data may hold blank lines too, but the first one found is the header's own, as no header
  // value contains a newline.
  auto end = text.find("\n\n");
  if (!text.starts_with(kMagic) || end == std::string_view::npos) return Status::Corruption("object header damaged");
  ParsedHeader h;
  // Skips both newlines: a blank line found at offset 60 puts the first data byte at 62.
  h.data_offset = static_cast<int64_t>(end + 2);
  // Keeps the first of the two closing newlines, so every line ends in one and the find in the
  // loop cannot miss.
  std::string_view lines = text.substr(kMagic.size(), end + 1 - kMagic.size());
  while (!lines.empty()) {
    auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    if (line.starts_with("type ")) h.content_type = std::string(line.substr(5));
    if (line.starts_with("etag ")) h.etag = std::string(line.substr(5));
    lines.remove_prefix(nl + 1);
  }
  return h;
}

Status BadKey(const std::string& key) {
  return Status::Remote(400, "InvalidArgument", "folder store: key cannot be stored: " + key.substr(0, 200));
}

}  // namespace internal

using namespace internal;

namespace {

// The body of a GET: a range of an open object file.
class FolderBody : public ObjectBody {
 public:
  // The range must already lie within the object; GetObject cuts it to size.
  FolderBody(ContextPtr ctx, std::unique_ptr<StoredObject> object, int64_t offset, int64_t length)
      : ctx_(std::move(ctx)), object_(std::move(object)), pos_(offset), left_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_->Done()) return ctx_->Err();
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto got = object_->ReadAt(static_cast<uint64_t>(pos_), buf, n);
    if (!got.ok()) return got.status();
    // Data was still due, so this is an error. Returning 0 would look like a normal end and pass a
    // shortened object off as whole.
    if (*got == 0) return Status::IOError("folder store: object shorter than its size");
    pos_ += static_cast<int64_t>(*got);
    left_ -= static_cast<int64_t>(*got);
    return *got;
  }
  int64_t content_length() const override { return length_; }
  const std::string& etag() const override { return object_->info().etag; }
  const std::string& content_type() const override { return object_->info().content_type; }

 private:
  ContextPtr ctx_;
  std::unique_ptr<StoredObject> object_;
  int64_t pos_;
  int64_t left_;
  // Takes its value from left_, so it must stay declared after it: members are initialized in
  // order of declaration. It keeps the full length while left_ counts down.
  int64_t length_ = left_;
};

// A control character such as a newline would break the line-based header, and the size limit
// keeps that header short. The lambda takes unsigned char so that bytes from 0x80 pass; as
// negative chars they would count as below 0x20.
bool ValidContentType(const std::string& type) {
  if (type.size() > 1024) return false;
  return std::none_of(type.begin(), type.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

// Offsets count from the first data byte, so the header stays hidden. With a size of 100, offset
// 90 and n 50 this reads 10 bytes. The offset test comes first because the subtraction is unsigned
// and would wrap around for an offset past the end.
Result<size_t> StoredObject::ReadAt(uint64_t offset, char* buf, size_t n) const {
  if (offset >= static_cast<uint64_t>(info_.size)) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(info_.size) - offset));
  return fs::ReadAt(file_, static_cast<uint64_t>(data_offset_) + offset, buf, n);
}

Result<std::unique_ptr<FolderStore>> FolderStore::Open(FolderOptions options) {
  while (options.root.size() > 1 && options.root.back() == '/') options.root.pop_back();
  // The trimming above leaves a root of "/" alone, so only a root that was given empty fails here.
  if (options.root.empty()) return Status::InvalidArgument("folder store: no root folder");
  std::unique_ptr<FolderStore> store(new FolderStore(std::move(options)));
  const std::string& root = store->options_.root;
  // Both folders sit under the root, next to the objects, so a finished file reaches its key by a
  // rename and not by a copy.
  for (const char* sub : {kTmpDir, kUploadsDir}) {
    Status s = fs::MakeDirs(root + "/" + sub);
    if (!s.ok()) return s;
  }
  // What a writer that died left behind; live writers hold their files' locks.
  auto left = fs::ListDir(root + "/" + kTmpDir);
  if (!left.ok()) return left.status();
  for (const auto& e : *left) {
    std::string path = root + "/" + kTmpDir + "/" + e.name;
    if (!e.dir) {
      // A file in the temp folder may belong to another running writer, so removal depends on its
      // lock.
      fs::RemoveIfUnlocked(path);
    } else if (e.name.starts_with("up-")) {
      (void)fs::RemoveTree(path);  // an upload whose creation did not finish
    }
  }
  return store;
}

std::string FolderStore::TempName() const { return kTmpPrefix + crypto::Token().substr(0, 32); }

// The key "demos/A.dem" becomes root/demos/%41.dem~. Parents are created for Publish only; lookups
// pass false, so asking for an absent key leaves no folders behind.
Result<std::string> FolderStore::ObjectPath(const std::string& key, bool make_parents) const {
  auto parts = KeyPath(key);
  if (!parts) return BadKey(key);
  std::string path = options_.root;
  for (size_t i = 0; i + 1 < parts->size(); ++i) path += "/" + (*parts)[i];
  if (make_parents) {
    Status s = fs::MakeDirs(path);
    if (!s.ok()) return s;
  }
  return path + "/" + parts->back();
}

// Writes header and data to a new temp file and returns its path and ETag. An error on the way
// leaves through the guard, which still owns the file. A length of 0 skips the loop and gives a
// file with just the header and the MD5 of no data.
Result<FolderStore::Written> FolderStore::WriteTemp(const ContextPtr& ctx, const std::string& content_type,
                                                    Reader& body, uint64_t length) const {
  if (!ValidContentType(content_type)) return Status::Remote(400, "InvalidArgument", "folder store: bad content type");
  Written w;
  w.tmp_path = options_.root + "/" + kTmpDir + "/" + TempName();
  auto file = fs::CreateExclusive(w.tmp_path);
  if (!file.ok()) return file.status();
  TempFile guard(w.tmp_path);
  // The header is written with a placeholder of the ETag's length and
  // rewritten once the content's MD5 is known.
  std::string placeholder = "\"" + std::string(32, '0') + "\"";
  // The placeholder has 34 characters, two quotes and 32 digits, exactly like the final ETag. The
  // second header therefore covers the first one byte for byte and does not touch the data behind
  // it.
  std::string head = Header(content_type, placeholder);
  Status s = fs::WriteAll(*file, head.data(), head.size());
  Md5 md5;
  std::vector<char> buf(1 << 16);
  uint64_t left = length;
  while (s.ok() && left > 0) {
    if (ctx->Done()) return ctx->Err();
    // Asks for no more than is left, so bytes a reader may hold beyond `length` are not consumed.
    auto got = body.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), left)));
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::InvalidArgument("folder store: body ended before its length");
    md5.Add(buf.data(), *got);
    s = fs::WriteAll(*file, buf.data(), *got);
    left -= *got;
  }
  if (!s.ok()) return s;
  w.etag = "\"" + crypto::HexEncode(md5.Digest()) + "\"";
  s = fs::WriteAt(*file, 0, Header(content_type, w.etag));
  // Synced before the caller renames the file, so that a key does not come to name a file whose
  // content has not reached the disk.
  if (s.ok()) s = fs::Sync(*file);
  if (!s.ok()) return s;
  // From here on the caller owns the temp file and has to rename it or guard it.
  guard.Keep();
  return w;
}

// Takes over the temp file: whichever way this returns, the file has either become the object or
// is left to the guard.
Status FolderStore::Publish(const std::string& tmp, const std::string& key) const {
  TempFile guard(tmp);
  // A concurrent removal may take the empty parent folder away between the
  // folders' creation and the rename: create them again and retry.
  for (int attempt = 0;; ++attempt) {
    auto path = ObjectPath(key, true);
    if (!path.ok()) return path.status();
    Status s = fs::RenameReplace(tmp, *path);
    if (s.ok()) {
      guard.Keep();
      return s;
    }
    // Only a missing folder is worth another try; other errors return at once. Attempts run from 0
    // to 5, so there are at most six renames.
    if (!s.IsNotFound() || attempt >= 5) return s;
  }
}

Status FolderStore::PutObject(const ContextPtr& ctx, const std::string& key, const std::string& content_type,
                              Reader& body, uint64_t length) const {
  // WriteTemp knows nothing of the key, so without this check a bad one would be noticed only
  // after the whole body had been written.
  if (!KeyPath(key)) return BadKey(key);
  auto written = WriteTemp(ctx, content_type, body, length);
  if (!written.ok()) return written.status();
  return Publish(written->tmp_path, key);
}

// Header, size and time are all read from one open file, so they belong together even if the key
// is replaced meanwhile.
Result<std::unique_ptr<StoredObject>> FolderStore::OpenObject(const std::string& key) const {
  auto path = ObjectPath(key, false);
  if (!path.ok()) return path.status();
  auto file = fs::OpenRead(*path);
  if (!file.ok()) {
    if (file.status().IsNotFound()) return Status::Remote(404, "NoSuchKey", "folder store: no object " + key);
    return file.status();
  }
  auto head = ReadHeader(*file);
  if (!head.ok()) return head.status();
  auto size = fs::FileSize(*file);
  if (!size.ok()) return size.status();
  auto modified = fs::ModifiedAt(*file);
  // The object's size is the file's size less the header: a file of 1100 bytes whose data starts
  // at 100 holds 1000.
  ObjectInfo info{*size - head->data_offset, head->etag, head->content_type};
  // An unreadable modification time becomes 0 and does not fail the open.
  return std::make_unique<StoredObject>(std::move(*file), head->data_offset, std::move(info),
                                        modified.ok() ? *modified : 0);
}

Result<std::unique_ptr<ObjectBody>> FolderStore::GetObject(const ContextPtr& ctx, const std::string& key,
                                                           std::optional<ByteRange> range) const {
  if (ctx->Done()) return ctx->Err();
  auto object = OpenObject(key);
  if (!object.ok()) return object.status();
  int64_t size = (*object)->info().size, offset = 0, length = size;
  if (range) {
    // An offset at or past the end is refused, except offset 0 of an empty object, which gives an
    // empty body.
    if (range->offset < 0 || (range->offset >= size && !(size == 0 && range->offset == 0))) {
      return Status::Remote(416, "InvalidRange", "folder store: range not satisfiable");
    }
    offset = range->offset;
    // A negative length means up to the end; a longer one is cut. Offset 90 and length 50 of a
    // 100-byte object give 10 bytes.
    length = range->length < 0 ? size - offset : std::min(range->length, size - offset);
  }
  return std::unique_ptr<ObjectBody>(new FolderBody(ctx, std::move(*object), offset, length));
}

Result<ObjectInfo> FolderStore::HeadObject(const ContextPtr& ctx, const std::string& key) const {
  if (ctx->Done()) return ctx->Err();
  auto object = OpenObject(key);
  if (!object.ok()) {
    // A missing object is called NotFound here, where GetObject says NoSuchKey; the status is 404
    // in both cases.
    if (object.status().remote_code() == "NoSuchKey") return Status::Remote(404, "NotFound", object.status().message());
    return object.status();
  }
  return (*object)->info();
}

Status FolderStore::DeleteObject(const ContextPtr& ctx, const std::string& key) const {
  if (ctx->Done()) return ctx->Err();
  auto parts = KeyPath(key);
  if (!parts) return BadKey(key);
  std::string dir = options_.root;
  std::vector<std::string> dirs;
  // Collects the key's own folders but not the root, so the cleanup below cannot remove the root.
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    dir += "/" + (*parts)[i];
    dirs.push_back(dir);
  }
  Status s = fs::RemoveFile(dir + "/" + parts->back());
  if (!s.ok()) return s;
  // Folders left empty go too, deepest first, so removed demos leave nothing.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    // A folder that stays keeps all its parents non-empty, so the loop can stop there. A writer
    // that had just created one of these folders finds it gone and retries in Publish.
    if (!fs::RemoveEmptyDir(*it)) break;
  }
  return Status::OK();
}

namespace {

// Depth-first walk of the encoded tree in key byte order.
struct Lister {
  // Both strings are held by reference and must outlive the walk.
  const std::string& prefix;
  const std::string& after;  // list keys greater than this
  size_t max;
  std::vector<ListedObject>* out;
  bool truncated = false;

  // `dir` holds the keys that start with `key_prefix` (ending in "/" or empty).
  Status Walk(const std::string& dir, const std::string& key_prefix) {
    auto entries = fs::ListDir(dir);
    // A missing folder counts as empty: the prefix may name one that does not exist, or a removal
    // may have taken it during the walk.
    if (!entries.ok()) return entries.status().IsNotFound() ? Status::OK() : entries.status();
    struct Item {
      std::string sort;  // the key, or the folder's key prefix with its "/"
      std::string name;
      bool dir;
    };
    std::vector<Item> items;
    for (auto& e : *entries) {
      std::string_view name = e.name;
      if (!e.dir) {
        if (!name.ends_with(kObjectSuffix)) continue;
        name.remove_suffix(kObjectSuffix.size());
      }
      auto seg = DecodeSegment(name);
      if (!seg) continue;  // not ours: bookkeeping or a stranger's file
      // `name` is a view into e.name and must not be used after this move; `seg` owns its text.
      items.push_back({key_prefix + *seg + (e.dir ? "/" : ""), std::move(e.name), e.dir});
    }
    // Folders sort with their "/" so that their keys fall into the right place among the files.
    // '-' is below '/' and '0' above it, so the order is "a-b", then all of "a/", then "a0";
    // sorted as plain "a", the folder would come first.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.sort < b.sort; });
    for (const auto& it : items) {
      // A walk further down may have filled the page, so this is tested before each item.
      if (truncated) return Status::OK();
      if (it.dir) {
        // Skip folders wholly outside the prefix or wholly before `after`.
        bool in_prefix = it.sort.starts_with(prefix) || prefix.starts_with(it.sort);
        // With `after` at "b/c", folder "a/" is skipped whole, "b/" is entered because later keys
        // may be in it, and "c/" is not before it at all. The prefix test likewise enters "demos/"
        // for the prefix "demos/20", since matches can lie below.
        bool before = !after.empty() && after > it.sort && !after.starts_with(it.sort);
        if (!in_prefix || before) continue;
        Status s = Walk(dir + "/" + it.name, it.sort);
        if (!s.ok()) return s;
        continue;
      }
      if (!it.sort.starts_with(prefix) || (!after.empty() && it.sort <= after)) continue;
      // The page is called truncated only when one more matching key turns up, so a listing of
      // exactly `max` keys ends without a token.
      if (out->size() == max) {
        truncated = true;
        return Status::OK();
      }
      auto file = fs::OpenRead(dir + "/" + it.name);
      if (!file.ok()) continue;  // removed meanwhile
      auto head = ReadHeader(*file);
      auto size = fs::FileSize(*file);
      // A file whose header cannot be read is left out instead of failing the whole listing.
      if (!head.ok() || !size.ok()) continue;
      out->push_back({it.sort, *size - head->data_offset, head->etag});
    }
    return Status::OK();
  }
};

}  // namespace

Result<ObjectPage> FolderStore::ListObjects(const ContextPtr& ctx, const std::string& prefix,
                                            const std::string& token, int max_keys) const {
  if (ctx->Done()) return ctx->Err();
  // Start at the deepest folder the prefix names whole.
  std::string dir = options_.root, key_prefix;
  size_t start = 0;
  // For the prefix "a/b/c" the walk starts in root/a/b with the key prefix "a/b/"; the rest, "c",
  // may be just the start of a name and is matched in Walk.
  for (size_t slash; (slash = prefix.find('/', start)) != std::string::npos; start = slash + 1) {
    auto name = EncodeSegment(std::string_view(prefix).substr(start, slash - start));
    // If a segment cannot be stored, no stored key can have this prefix, so the page is empty and
    // not an error.
    if (!name) return ObjectPage{};
    dir += "/" + *name;
    key_prefix = prefix.substr(0, slash + 1);
  }
  ObjectPage page;
  // At least one key is asked for, so a truncated page has a last object to take the token from.
  Lister lister{prefix, token, static_cast<size_t>(std::max(1, max_keys)), &page.objects};
  Status s = lister.Walk(dir, key_prefix);
  if (!s.ok()) return s;
  // The token is the last key listed and the next page takes only greater ones, so the store keeps
  // no state between pages and the token works even if that key has been deleted.
  if (lister.truncated) page.next_token = page.objects.back().key;
  return page;
}

Status FolderStore::HeadBucket(const ContextPtr& ctx) const {
  if (ctx->Done()) return ctx->Err();
  // Open creates this folder, so failing to list it is taken as the store being absent.
  auto tmp = fs::ListDir(options_.root + "/" + kTmpDir);
  if (!tmp.ok()) return Status::Remote(404, "NoSuchBucket", "folder store: " + tmp.status().message());
  return Status::OK();
}

namespace {

// Turns a lifetime into a point in time, in whole seconds since the epoch, the same clock and unit
// Verify uses.
int64_t ExpiryOf(std::chrono::seconds expires) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + expires).time_since_epoch())
      .count();
}

}  // namespace

// Only signs: whether the object exists is found out when the URL is used. The disposition is one
// of the signed terms, and ServeGet sends it back as a header.
std::string FolderStore::PresignGet(const std::string& key, std::chrono::seconds expires,
                                    const std::string& content_disposition) const {
  SignedTerms t;
  t.method = "GET";
  t.key = key;
  t.disposition = content_disposition;
  t.expires = ExpiryOf(expires);
  return SignURL(options_.secret, options_.url_base, t);
}

std::string FolderStore::PresignPut(const std::string& key, const std::string& content_type,
                                    std::chrono::seconds expires) const {
  SignedTerms t;
  t.method = "PUT";
  t.key = key;
  // Signed so that ServePut can insist on exactly this type from the client.
  t.content_type = content_type;
  t.expires = ExpiryOf(expires);
  return SignURL(options_.secret, options_.url_base, t);
}

// The upload id is what marks the URL as one for a part: ServePut takes the part path when it is
// not empty, and ServeSignedRequest refuses such terms for a download.
std::string FolderStore::PresignUploadPart(const std::string& key, const std::string& upload_id, int part_number,
                                           int64_t content_length, std::chrono::seconds expires) const {
  SignedTerms t;
  t.method = "PUT";
  t.key = key;
  t.upload_id = upload_id;
  t.part = part_number;
  t.length = content_length;
  t.expires = ExpiryOf(expires);
  return SignURL(options_.secret, options_.url_base, t);
}

// The method comes from the request, not from the URL. `query` looks up one parameter by name,
// which lets the caller use a parsed request or a raw target alike.
Result<SignedTerms> FolderStore::Verify(const std::string& method,
                                        const std::function<std::optional<std::string>(const char*)>& query) const {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return VerifyURL(options_.secret, method, query, now);
}

}  // namespace korvane::objstore

#include "app/local/desktop_reader.h"

#include <bzlib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <vector>

#include "app/http/request_frame.h"
#include "app/local/desktop_demos.h"

namespace korvane::app {

namespace {

constexpr size_t kChunk = 1 << 20;
// A real demo download holds a handful of entries; these bound what libzip
// would otherwise read into memory from a crafted central directory.
constexpr uint64_t kMaxZipEntries = 4096;
constexpr uint64_t kMaxZipDirectoryBytes = 16 << 20;

// Produces up to `n` decompressed bytes; 0 at the end; an error when the stream is bad.
using Produce = std::function<Result<size_t>(char* out, size_t n)>;

// Copies what `produce` yields into `out`, stopping one byte past the limit.
Result<int64_t> CopyOut(const ContextPtr& ctx, const Produce& produce, localfs::ScratchFile& out) {
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  const int64_t cap = kMaxDesktopDemoBytes + 1;
  while (total < cap) {
    if (ctx && ctx->Done()) return ctx->Err();
    size_t want = static_cast<size_t>(std::min<int64_t>(cap - total, static_cast<int64_t>(buf.size())));
    auto n = produce(buf.data(), want);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    Status st = out.Write(buf.data(), *n);
    if (!st.ok()) return st;
    total += static_cast<int64_t>(*n);
  }
  return total;
}

// Reads the input up to its recorded size.
class InputReader {
 public:
  InputReader(localfs::File& f, int64_t bytes) : f_(f), left_(bytes), buf_(kChunk) {}
  // Refills when empty; false at the end or on a read error (error() tells).
  bool Fill(const char** data, size_t* size) {
    if (left_ <= 0) return false;
    auto n = f_.Read(buf_.data(), static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf_.size()))));
    if (!n.ok()) {
      error_ = n.status();
      return false;
    }
    if (*n == 0) return false;
    left_ -= static_cast<int64_t>(*n);
    *data = buf_.data();
    *size = *n;
    return true;
  }
  const Status& error() const { return error_; }

 private:
  localfs::File& f_;
  int64_t left_;
  std::vector<char> buf_;
  Status error_;
};

// gzip, including files of several members one after another. A file whose
// first header does not read as gzip is no archive at all (unreadable); a
// fault after it is a failed decompression.
Result<int64_t> Gunzip(const ContextPtr& ctx, localfs::File& in, int64_t bytes, localfs::ScratchFile& out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Status::Internal("inflateInit2");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  gz_header first{};  // zlib sets `done` to 1 once the first member's header is read
  if (inflateGetHeader(&z, &first) != Z_OK) return Status::Internal("inflateGetHeader");
  auto opened = [&] { return first.done == 1; };
  InputReader reader(in, bytes);
  bool ended = false;  // the current member is complete
  Produce produce = [&](char* buf, size_t n) -> Result<size_t> {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out == n) {
      if (z.avail_in == 0) {
        const char* data;
        size_t size;
        if (!reader.Fill(&data, &size)) {
          if (!reader.error().ok()) return reader.error();
          if (!opened()) return ApiError(400, kMsgArchiveUnreadable);
          if (!ended) return Status::Corruption("gzip stream cut short");
          return size_t{0};
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
      }
      if (ended) {  // more input after a complete member: the next member
        if (inflateReset(&z) != Z_OK) return Status::Corruption("gzip reset");
        ended = false;
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (!opened()) return ApiError(400, kMsgArchiveUnreadable);
        return Status::Corruption("gzip stream damaged");
      }
    }
    return n - z.avail_out;
  };
  return CopyOut(ctx, produce, out);
}

// bzip2, including files of several streams one after another. A first
// stream without the bzip2 signature is no archive at all (unreadable).
Result<int64_t> Bunzip(const ContextPtr& ctx, localfs::File& in, int64_t bytes, localfs::ScratchFile& out) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Status::Internal("BZ2_bzDecompressInit");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&b, BZ2_bzDecompressEnd);
  InputReader reader(in, bytes);
  bool first_stream = true;
  bool ended = false;
  Produce produce = [&](char* buf, size_t n) -> Result<size_t> {
    b.next_out = buf;
    b.avail_out = static_cast<unsigned>(n);
    while (b.avail_out == n) {
      if (b.avail_in == 0) {
        const char* data;
        size_t size;
        if (!reader.Fill(&data, &size)) {
          if (!reader.error().ok()) return reader.error();
          if (!ended) return Status::Corruption("bzip2 stream cut short");
          return size_t{0};
        }
        b.next_in = const_cast<char*>(data);
        b.avail_in = static_cast<unsigned>(size);
      }
      if (ended) {
        char* next_in = b.next_in;
        unsigned avail_in = b.avail_in;
        BZ2_bzDecompressEnd(&b);
        b = bz_stream{};
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Status::Internal("BZ2_bzDecompressInit");
        b.next_in = next_in;
        b.avail_in = avail_in;
        b.next_out = buf;
        b.avail_out = static_cast<unsigned>(n);
        ended = false;
        first_stream = false;
      }
      int rc = BZ2_bzDecompress(&b);
      if (rc == BZ_STREAM_END) {
        ended = true;
      } else if (rc != BZ_OK) {
        if (rc == BZ_DATA_ERROR_MAGIC && first_stream) return ApiError(400, kMsgArchiveUnreadable);
        return Status::Corruption("bzip2 stream damaged");
      }
    }
    return n - b.avail_out;
  };
  return CopyOut(ctx, produce, out);
}

// ---- zip ----

uint64_t Le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads the end-of-central-directory record (and its zip64 form) and refuses
// archives whose entry count or directory size no real download has.
Status CheckZipDirectory(const localfs::File& f, int64_t size) {
  int64_t tail_len = std::min<int64_t>(size, 65535 + 22);
  std::vector<unsigned char> tail(static_cast<size_t>(tail_len));
  int64_t at = size - tail_len;
  size_t got = 0;
  while (got < tail.size()) {
    auto n = f.ReadAt(at + static_cast<int64_t>(got), reinterpret_cast<char*>(tail.data()) + got, tail.size() - got);
    if (!n.ok() || *n == 0) return Status::Corruption("zip tail unreadable");
    got += *n;
  }
  for (int64_t i = tail_len - 22; i >= 0; --i) {
    const unsigned char* e = tail.data() + i;
    if (Le(e, 4) != 0x06054b50) continue;
    uint64_t entries = Le(e + 10, 2), dir_bytes = Le(e + 12, 4);
    if ((entries == 0xFFFF || dir_bytes == 0xFFFFFFFF) && i >= 20) {
      const unsigned char* loc = e - 20;
      if (Le(loc, 4) != 0x07064b50) return Status::Corruption("zip64 locator missing");
      uint64_t offset = Le(loc + 8, 8);
      unsigned char rec[56];
      if (offset > static_cast<uint64_t>(size) - sizeof rec) return Status::Corruption("zip64 record outside");
      auto n = f.ReadAt(static_cast<int64_t>(offset), reinterpret_cast<char*>(rec), sizeof rec);
      if (!n.ok() || *n != sizeof rec || Le(rec, 4) != 0x06064b50) return Status::Corruption("zip64 record");
      entries = Le(rec + 32, 8);
      dir_bytes = Le(rec + 40, 8);
    }
    if (entries > kMaxZipEntries || dir_bytes > kMaxZipDirectoryBytes) return Status::Corruption("zip too large");
    return Status::OK();
  }
  return Status::Corruption("no zip directory");
}

struct ZipInput {
  const localfs::File* file;
  int64_t size;
  int64_t pos = 0;
  zip_error_t error;
};

zip_int64_t ZipSourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* in = static_cast<ZipInput*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      in->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (in->pos >= in->size) return 0;
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<zip_uint64_t>(len, kChunk)),
                                                       in->size - in->pos));
      auto got = in->file->ReadAt(in->pos, static_cast<char*>(data), n);
      if (!got.ok()) {
        zip_error_set(&in->error, ZIP_ER_READ, EIO);
        return -1;
      }
      in->pos += static_cast<int64_t>(*got);
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &in->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(in->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&in->error, data, len);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t pos = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(in->pos),
                                                       static_cast<zip_uint64_t>(in->size), data, len, &in->error);
      if (pos < 0) return -1;
      in->pos = pos;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return in->pos;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&in->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The part of an entry name from its last dot after the last separator.
bool DemEntry(const std::string& name) {
  size_t base = name.find_last_of("/\\");
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < base) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".dem";
}

Result<int64_t> Unzip(const ContextPtr& ctx, localfs::File& in, int64_t bytes, localfs::ScratchFile& out,
                      std::string* name) {
  if (!CheckZipDirectory(in, bytes).ok()) return ApiError(400, kMsgArchiveUnreadable);
  ZipInput input{&in, bytes, 0, {}};
  zip_error_init(&input.error);
  std::unique_ptr<zip_error_t, void (*)(zip_error_t*)> error_guard(&input.error, zip_error_fini);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(ZipSourceCallback, &input, &err);
  if (!src) {
    zip_error_fini(&err);
    return Status::Internal("zip_source_function_create");
  }
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  zip_error_fini(&err);
  if (!archive) {
    zip_source_free(src);
    return ApiError(400, kMsgArchiveUnreadable);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, zip_discard);
  zip_int64_t count = zip_get_num_entries(archive, 0);
  zip_int64_t demo = -1;
  int demos = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!entry) return ApiError(400, kMsgArchiveUnreadable);
    std::string n = entry;
    if (n.empty() || n.back() == '/' || n.back() == '\\' || !DemEntry(n)) continue;
    if (++demos > 1) return ApiError(400, kMsgZipSeveralDemos);
    demo = i;
    size_t base = n.find_last_of("/\\");
    *name = base == std::string::npos ? n : n.substr(base + 1);
  }
  if (demo < 0) return ApiError(400, kMsgZipNoDemo);
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(demo), 0);
  if (!file) return ApiError(400, kMsgDecompressFailed);
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_guard(file, zip_fclose);
  Produce produce = [&](char* buf, size_t n) -> Result<size_t> {
    zip_int64_t got = zip_fread(file, buf, n);
    if (got < 0) return Status::Corruption("zip entry damaged");
    return static_cast<size_t>(got);
  };
  return CopyOut(ctx, produce, out);
}

}  // namespace

Result<ExtractedDemo> DesktopDemoReader(const ContextPtr& ctx, localfs::File& input, int64_t input_bytes,
                                        const std::string& kind, const std::string& name,
                                        const std::string& work_dir) {
  auto scratch = localfs::ScratchFile::Create(work_dir, "local-demo-", ".dem");
  if (!scratch.ok()) return ApiError(400, kMsgDecompressFailed);
  ExtractedDemo out{std::move(*scratch), 0, name};
  Result<int64_t> copied = int64_t{0};
  if (kind == ".dem.gz") {
    out.name = name.substr(0, name.size() - 3);
    copied = Gunzip(ctx, input, input_bytes, out.file);
  } else if (kind == ".dem.bz2") {
    out.name = name.substr(0, name.size() - 4);
    copied = Bunzip(ctx, input, input_bytes, out.file);
  } else if (kind == ".zip") {
    copied = Unzip(ctx, input, input_bytes, out.file, &out.name);
  } else {
    return Status::InvalidArgument("not a compressed demo kind: " + kind);
  }
  if (!copied.ok()) {
    if (copied.status().IsRefused()) return copied.status();
    return ApiError(400, kMsgDecompressFailed);
  }
  out.bytes = *copied;
  return out;
}

}  // namespace korvane::app

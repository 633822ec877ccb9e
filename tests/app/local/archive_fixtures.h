// Compressed files made by the real libraries for the import tests,
// including decompression bombs that are cheap to build.
#pragma once

#include <bzlib.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvane::testing {

inline std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 50 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                           0, 0);
  out.resize(len);
  return out;
}

// Writes a zip archive of `entries` (name → content) at `path`.
inline bool WriteZip(const std::string& path, const std::map<std::string, std::string>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

// One gzip stream expanding to `mib` MiB of zeros, built from a single
// compressed MiB: after a full flush deflate starts afresh, so every
// following MiB compresses to the same bytes.
inline std::string GzipZeroBomb(int mib) {
  std::string zeros(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  auto run = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string first = run(zeros, Z_FULL_FLUSH), next = run(zeros, Z_FULL_FLUSH), last = run("", Z_FINISH);
  deflateEnd(&z);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += first;
  for (int i = 1; i < mib; ++i) out += next;
  out += last;
  uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = one;
  for (int i = 1; i < mib; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(zeros.size()));
  uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(mib) << 20);
  for (uint32_t v : {static_cast<uint32_t>(crc), size}) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  }
  return out;
}

// bzip2 streams of 64 MiB of zeros one after another (as parallel bzip2
// writes them), expanding to `mib` MiB (a multiple of 64).
inline std::string Bzip2ZeroBomb(int mib) {
  std::string one = Bzip2(std::string(64 << 20, '\0'));
  std::string out;
  for (int i = 0; i < mib / 64; ++i) out += one;
  return out;
}

}  // namespace korvane::testing

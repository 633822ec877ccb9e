// VPK archives (version 2, and the older version 1): a directory tree of
// entries, each a CRC, preload bytes kept in the tree, and a slice of either
// the directory file itself (archive index 0x7fff) or a numbered data archive
// beside it (pak01_dir.vpk → pak01_007.vpk). Lists and reads entries.
//
// The archive is untrusted: sizes, counts and offsets are checked against the
// files, a malformed tree refuses the whole archive (Corruption), and entry
// paths are only names to look up — callers never use them as file paths.
// Data archive names are built from the index alone. Reading is safe from
// several threads at once (each read opens the file it needs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

namespace korvane::game::files {

inline constexpr uint16_t kVpkEmbedded = 0x7fff;

struct VpkEntry {
  std::string path;  // "dir/name.ext", or "name.ext" at the root
  uint32_t crc = 0;
  uint16_t archive = 0;  // kVpkEmbedded: in the directory file's data section
  uint32_t offset = 0;
  uint32_t length = 0;   // bytes in the archive, after the preload bytes
  std::string preload;
  uint64_t size() const { return preload.size() + length; }
};

struct VpkSignature {
  bool present = false;
  bool cs2_style = false;  // the 20-byte header with key and signature after it
  uint32_t key_size = 0;
  uint32_t signature_size = 0;
};

class Vpk {
 public:
  // Opens the directory file at `path` (its header and tree; embedded data
  // is read on demand).
  static Result<Vpk> Open(const std::string& path);
  // A VPK held in memory, such as a single-file archive inside a test or a
  // fuzz input; entries in numbered data archives cannot be read from it.
  static Result<Vpk> Parse(std::string bytes);

  uint32_t version() const { return version_; }
  const std::vector<VpkEntry>& entries() const { return entries_; }
  const VpkSignature& signature() const { return signature_; }
  // The entry at `path` (exact, then lower-cased), or nullptr.
  const VpkEntry* Find(std::string_view path) const;
  // The whole content of `entry` (preload, then archive bytes), refused with
  // InvalidArgument when larger than `max_bytes`. The CRC is checked.
  Result<std::string> Read(const VpkEntry& entry, uint64_t max_bytes) const;
  // The data archive file that holds entries of `archive`.
  std::string ArchivePath(uint16_t archive) const;

 private:
  static Result<Vpk> FromHeaderAndTree(std::string_view head, uint64_t file_size);
  Result<std::string> ReadSlice(uint16_t archive, uint64_t offset, uint64_t length) const;

  uint32_t version_ = 0;
  uint64_t header_size_ = 0;
  uint64_t tree_size_ = 0;
  uint64_t embedded_size_ = 0;
  uint64_t file_size_ = 0;
  std::string path_;    // empty for an archive held in memory
  std::string bytes_;   // the whole archive when held in memory
  std::vector<VpkEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
  VpkSignature signature_;
};

}  // namespace korvane::game::files

/*
 * Parses a VPK directory into a list of entries and reads their content with a checksum test. Open
 * reads the front of a file and Parse takes the whole archive as bytes; both go through
 * FromHeaderAndTree, which fills the entries and the path index, and then set either path_ or
 * bytes_. That choice decides later where ReadSlice looks: an empty path_ means memory. Find gives
 * an entry to pass to Read, which joins its preload bytes with the slice.
 */
#include "game/files/vpk.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "game/files/bytes.h"

namespace korvane::game::files {

namespace {

constexpr uint32_t kSignature = 0x55AA1234;
constexpr uint64_t kMaxTree = 512ull << 20;   // CS2's own tree is a few tens of MiB
constexpr size_t kMaxEntries = 4u << 20;
constexpr size_t kMaxName = 1024;

Status Bad(std::string_view what) { return Status::Corruption(std::string("vpk: ") + std::string(what)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A NUL-terminated string inside the tree.
bool ReadName(std::string_view tree, uint64_t* pos, std::string_view* out) {
  // A position at or past the end finds nothing and gives false, as does a name over 1024 bytes.
  // The result is a view into the tree, not a copy.
  size_t end = tree.find('\0', *pos);
  if (end == std::string_view::npos || end - *pos > kMaxName) return false;
  *out = tree.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

Result<std::string> ReadFileSlice(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return Status::NotFound("vpk: cannot open " + path);
  in.seekg(0, std::ios::end);
  auto end = static_cast<uint64_t>(in.tellg());
  if (!InRange(offset, length, end)) return Bad("entry outside its archive");
  std::string out(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (length && !in.read(out.data(), static_cast<std::streamsize>(length))) return Status::IOError("vpk: short read");
  return out;
}

}  // namespace

// d may be only the front of the archive: fields are read from d, while ranges are tested against
// file_size, the size of the whole.
Result<Vpk> Vpk::FromHeaderAndTree(std::string_view d, uint64_t file_size) {
  uint32_t sig = 0, version = 0, tree_size = 0;
  if (!ReadU32(d, 0, &sig) || !ReadU32(d, 4, &version) || !ReadU32(d, 8, &tree_size)) return Bad("short header");
  if (sig != kSignature) return Bad("not a VPK archive");
  if (version != 1 && version != 2) return Bad("unsupported version " + std::to_string(version));
  Vpk v;
  v.version_ = version;
  v.file_size_ = file_size;
  v.header_size_ = version == 2 ? 28 : 12;
  v.tree_size_ = tree_size;
  uint32_t embedded = 0, archive_md5 = 0, other_md5 = 0, signature = 0;
  if (version == 2) {
    if (!ReadU32(d, 12, &embedded) || !ReadU32(d, 16, &archive_md5) || !ReadU32(d, 20, &other_md5) ||
        !ReadU32(d, 24, &signature)) {
      return Bad("short header");
    }
  }
  v.embedded_size_ = embedded;
  // Version 1 has no size for its embedded data: it runs to the end of the file.
  if (version == 1 && InRange(v.header_size_, tree_size, file_size)) {
    // A 1000-byte file with a 300-byte tree leaves 1000 − 12 − 300 = 688; the range test before it
    // keeps the subtraction from wrapping.
    v.embedded_size_ = file_size - v.header_size_ - tree_size;
  }
  if (tree_size > kMaxTree || !InRange(v.header_size_, tree_size, file_size)) return Bad("tree outside the file");
  if (!InRange(v.header_size_ + tree_size, embedded, file_size)) return Bad("embedded data outside the file");
  uint64_t sections = v.header_size_ + tree_size + uint64_t{embedded} + archive_md5 + other_md5;
  if (archive_md5 % 28 != 0 || !InRange(sections, signature, file_size)) return Bad("checksum sections outside the file");
  if (signature) {
    v.signature_.present = true;
    // Read later from the caller's bytes when held; the layout is checked
    // there. Here only what fits in the head is examined.
    uint32_t magic = 0;
    if (ReadU32(d, sections, &magic)) {
      // In this form the section is just the 20-byte header, and key and signature follow it, so
      // their sizes are checked against the file rather than the section.
      if (magic == kSignature && signature == 20) {
        uint32_t type = 0;
        v.signature_.cs2_style = true;
        ReadU32(d, sections + 4, &type);
        ReadU32(d, sections + 8, &v.signature_.key_size);
        ReadU32(d, sections + 12, &v.signature_.signature_size);
        uint64_t after = sections + 20;
        if (!InRange(after, uint64_t{v.signature_.key_size} + v.signature_.signature_size, file_size)) {
          return Bad("signature outside the file");
        }
      } else {
        // Otherwise the first word is the key length, and key, signature length and signature all
        // lie inside the section. With a 160-byte key the second length is at 164, and 168 +
        // sigsize may not exceed the section.
        uint32_t key = magic, sigsize = 0;
        if (!InRange(4, key, signature) || !ReadU32(d, sections + 4 + key, &sigsize) ||
            !InRange(8ull + key, sigsize, signature)) {
          return Bad("signature section malformed");
        }
        v.signature_.key_size = key;
        v.signature_.signature_size = sigsize;
      }
    }
  }

  std::string_view tree = d.substr(v.header_size_, tree_size);
  // substr shortens silently when d ends early, so the length must be compared.
  if (tree.size() != tree_size) return Bad("short tree");
  uint64_t pos = 0;
  // Three nested levels, extension, directory and name, each closed by an empty string: vmt,
  // materials, a gives materials/a.vmt. Each name is followed by 18 fixed bytes and its preload
  // bytes, so pos must move past both.
  for (;;) {
    std::string_view ext;
    if (!ReadName(tree, &pos, &ext)) return Bad("unterminated extension");
    if (ext.empty()) break;
    for (;;) {
      std::string_view dir;
      if (!ReadName(tree, &pos, &dir)) return Bad("unterminated directory");
      if (dir.empty()) break;
      for (;;) {
        std::string_view name;
        if (!ReadName(tree, &pos, &name)) return Bad("unterminated file name");
        if (name.empty()) break;
        uint32_t crc = 0, offset = 0, length = 0;
        uint16_t preload = 0, archive = 0, terminator = 0;
        if (!ReadU32(tree, pos, &crc) || !ReadU16(tree, pos + 4, &preload) || !ReadU16(tree, pos + 6, &archive) ||
            !ReadU32(tree, pos + 8, &offset) || !ReadU32(tree, pos + 12, &length) ||
            !ReadU16(tree, pos + 16, &terminator)) {
          return Bad("short entry");
        }
        if (terminator != 0xffff) return Bad("bad entry terminator");
        pos += 18;
        if (!InRange(pos, preload, tree.size())) return Bad("preload bytes outside the tree");
        if (v.entries_.size() >= kMaxEntries) return Bad("too many entries");
        if (archive == kVpkEmbedded && !InRange(offset, length, v.embedded_size_)) {
          return Bad("embedded entry outside the data section");
        }
        VpkEntry e;
        // A single space stands for no directory or no extension: extension txt, a space as
        // directory and name readme give readme.txt.
        e.path = (dir == " " ? std::string() : std::string(dir) + "/") + std::string(name) +
                 (ext == " " ? std::string() : "." + std::string(ext));
        e.crc = crc;
        e.archive = archive;
        e.offset = offset;
        e.length = length;
        e.preload.assign(tree.substr(pos, preload));
        pos += preload;
        // Must come before push_back, which moves the path away and changes the size used as
        // index. For a repeated path emplace keeps the first entry in the index, while entries_
        // holds both.
        v.index_.emplace(e.path, v.entries_.size());
        v.entries_.push_back(std::move(e));
      }
    }
  }
  return v;
}

Result<Vpk> Vpk::Open(const std::string& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (ec) return Status::NotFound("vpk: cannot open " + path);
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return Status::NotFound("vpk: cannot open " + path);
  std::string head(28, '\0');
  in.read(head.data(), 28);
  head.resize(static_cast<size_t>(in.gcount()));
  uint32_t tree_size = 0, version = 0;
  if (!ReadU32(head, 4, &version) || !ReadU32(head, 8, &tree_size)) return Bad("short header");
  // Header, tree and (for the signature's layout) a little after them; the
  // embedded data stays on disk.
  uint64_t want = std::min<uint64_t>(size, 28ull + std::min<uint64_t>(tree_size, kMaxTree));
  uint32_t embedded = 0, archive_md5 = 0, other_md5 = 0, signature = 0;
  if (version == 2 && ReadU32(head, 12, &embedded) && ReadU32(head, 16, &archive_md5) &&
      ReadU32(head, 20, &other_md5) && ReadU32(head, 24, &signature) && signature) {
    uint64_t sections = 28ull + tree_size + embedded + archive_md5 + other_md5;
    // Extends the read to the signature section, of which up to 64 KiB is counted, so its layout
    // can be examined. When the sum passes the file size, want stays as it was and
    // FromHeaderAndTree refuses the archive.
    if (sections <= size) want = std::min<uint64_t>(size, sections + 16 + std::min<uint32_t>(signature, 1u << 16));
  }
  std::string d(want, '\0');
  in.seekg(0);
  if (!in.read(d.data(), static_cast<std::streamsize>(want))) return Status::IOError("vpk: short read");
  auto v = FromHeaderAndTree(d, size);
  if (!v.ok()) return v.status();
  v->path_ = path;
  return v;
}

Result<Vpk> Vpk::Parse(std::string bytes) {
  auto v = FromHeaderAndTree(bytes, bytes.size());
  if (!v.ok()) return v.status();
  // Moved only after parsing, since the parser works on views into bytes; entries own copies of
  // their paths and preload bytes.
  v->bytes_ = std::move(bytes);
  return v;
}

const VpkEntry* Vpk::Find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  // Only the query is lower-cased, so a stored name with capitals is found by its exact spelling
  // alone. The pointer refers into entries_ and lasts no longer than this Vpk.
  if (it == index_.end()) it = index_.find(Lower(path));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::string Vpk::ArchivePath(uint16_t archive) const {
  std::string base = path_;
  if (base.size() >= 4 && Lower(base.substr(base.size() - 4)) == ".vpk") base.resize(base.size() - 4);
  if (base.size() >= 4 && Lower(base.substr(base.size() - 4)) == "_dir") base.resize(base.size() - 4);
  char digits[8];
  // Three digits are a minimum: 7 gives _007, and the largest index, 65535, gives _65535, seven
  // bytes with the NUL.
  std::snprintf(digits, sizeof digits, "_%03u", static_cast<unsigned>(archive));
  return base + digits + ".vpk";
}

Result<std::string> Vpk::ReadSlice(uint16_t archive, uint64_t offset, uint64_t length) const {
  if (archive == kVpkEmbedded) {
    if (!InRange(offset, length, embedded_size_)) return Bad("embedded entry outside the data section");
    // Entry offsets count from the data section: with a 28-byte header and a 300-byte tree, offset
    // 10 is byte 338.
    uint64_t at = header_size_ + tree_size_ + offset;
    if (path_.empty()) {
      if (!InRange(at, length, bytes_.size())) return Bad("entry outside the file");
      return bytes_.substr(at, length);
    }
    return ReadFileSlice(path_, at, length);
  }
  if (path_.empty()) return Status::NotFound("vpk: data archives are not available");
  return ReadFileSlice(ArchivePath(archive), offset, length);
}

Result<std::string> Vpk::Read(const VpkEntry& e, uint64_t max_bytes) const {
  if (e.size() > max_bytes) return Status::InvalidArgument("vpk: entry larger than allowed: " + e.path);
  std::string out = e.preload;
  if (e.length) {
    auto slice = ReadSlice(e.archive, e.offset, e.length);
    if (!slice.ok()) return slice.status();
    out += *slice;
  }
  // The checksum covers preload and slice together, so it runs after both are joined; an empty
  // entry must carry CRC 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  if (static_cast<uint32_t>(crc) != e.crc) return Bad("CRC mismatch in " + e.path);
  return out;
}

}  // namespace korvane::game::files

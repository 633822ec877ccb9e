// The real map files the readers' tests read, and a writer of VPK archives
// for the tests that need an archive of their own.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace korvane::game::files::testing {

inline std::string MapsFile(const std::string& rel) { return std::string(KORVANE_MAPS_DIR) + "/" + rel; }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void PutU16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}
inline void PutU32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A version 2 single-file VPK holding `files` (path, content), every entry
// embedded (archive 0x7fff), grouped by extension and directory as the
// format asks.
inline std::string WriteVpk(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tree, data;
  for (const auto& [path, content] : files) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? " " : path.substr(0, slash);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    std::string ext = dot == std::string::npos ? " " : file.substr(dot + 1);
    std::string name = dot == std::string::npos ? file : file.substr(0, dot);
    // One extension and directory group per file keeps the writer simple.
    tree += ext + '\0' + dir + '\0' + name + '\0';
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uInt>(content.size()));
    PutU32(&tree, static_cast<uint32_t>(crc));
    PutU16(&tree, 0);
    PutU16(&tree, 0x7fff);
    PutU32(&tree, static_cast<uint32_t>(data.size()));
    PutU32(&tree, static_cast<uint32_t>(content.size()));
    PutU16(&tree, 0xffff);
    tree += std::string("\0\0", 2);  // end of names, end of directories
    data += content;
  }
  tree += '\0';  // end of extensions
  std::string out;
  PutU32(&out, 0x55AA1234);
  PutU32(&out, 2);
  PutU32(&out, static_cast<uint32_t>(tree.size()));
  PutU32(&out, static_cast<uint32_t>(data.size()));
  PutU32(&out, 0);
  PutU32(&out, 0);
  PutU32(&out, 0);
  return out + tree + data;
}

}  // namespace korvane::game::files::testing

// DemoWriter: the outer layer of a forged demo, the mirror of
// demo::FrameReader, plus the inner-message packing of packet frames.
//
// Writes the signature and the two offsets (patched on Finish), then frames:
// varint command (bit 64 when snappy-compressed), varint tick, varint size,
// payload. A frame is compressed as the caller asks; by default when it is
// larger than Options::compress_above, as the engine does with game packets. Packets are built with PacketBuilder: each inner message is its
// ubitvar type, varint size and bytes. Output is deterministic.
// Not thread-safe; owns the output stream.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "bit_writer.h"
#include "platform/status.h"

namespace korvane::forge {

class PacketBuilder {
 public:
  void Add(uint32_t type, std::string_view body);
  bool empty() const { return data_.bit_size() == 0; }
  // The CDemoPacket message carrying the inner messages.
  std::string Build() const;

 private:
  BitWriter data_;
};

class DemoWriter {
 public:
  struct Options {
    // Snappy-compress frames larger than this (the engine compresses big ones).
    size_t compress_above = 128;
  };

  DemoWriter(const std::string& path, Options options);
  DemoWriter(const DemoWriter&) = delete;
  DemoWriter& operator=(const DemoWriter&) = delete;

  enum class Packing { kBySize, kPlain, kSnappy };

  bool ok() const { return out_.good(); }
  void Frame(uint32_t command, int32_t tick, std::string_view payload, Packing packing = Packing::kBySize);
  // Writes the stop frame and the file info, then patches the offsets.
  Status Finish(int32_t last_tick, float tick_interval, int32_t frames);

 private:
  std::ofstream out_;
  Options options_;
  uint64_t offset_ = 0;
  std::string scratch_;
};

// Rewrites one field of a protobuf message: every occurrence of `field` is
// dropped and `encoded_field` (a complete key and value) appended instead.
std::string ReplaceField(std::string_view message, uint32_t field, std::string_view encoded_field);

}  // namespace korvane::forge

// FrameReader: the outer layer of a demo file, frame by frame.
//
// A demo starts with the 8-byte signature "PBDEMS2\0" and two 32-bit offsets,
// then frames: varint command (bit 64 = snappy-compressed), varint tick,
// varint size, and `size` bytes of a protobuf message. The reader buffers the
// source (read once, in order), checks every declared size against its limit
// and against the bytes that actually arrive (so a lying size never
// allocates more than the input plus one chunk), and decompresses.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "demo/byte_source.h"
#include "demo/demo_messages.h"

namespace korvane::demo {

struct Frame {
  uint32_t command = 0;  // DemoCommand value, compression bit removed
  bool compressed = false;
  int32_t tick = 0;         // the frame's tick as written (-1 before the first game tick)
  uint64_t offset = 0;      // file offset of the frame's first byte
  std::string_view payload; // decompressed message; valid until the next Next()
  bool skipped = false;     // the caller did not want this command: payload left empty
};

class FrameReader {
 public:
  // Frames (and their decompressed form) larger than this are refused.
  static constexpr uint64_t kMaxFrameBytes = uint64_t{128} << 20;

  explicit FrameReader(std::unique_ptr<ByteSource> source);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads and checks the file signature. Throws DecodeError when it is not a
  // CS2 demo.
  void ReadSignature();
  // Reads the next frame into *frame. Returns false at a clean end of input
  // (no bytes left at a frame boundary). Throws DecodeError on truncation,
  // oversized frames or bad compression.
  bool Next(Frame* frame) { return Next(frame, nullptr); }
  // The same, but a frame whose command `wanted` refuses is stepped over
  // unread: neither copied nor decompressed (its size is still checked
  // against the input), and comes back with `skipped` set.
  bool Next(Frame* frame, bool (*wanted)(uint32_t command));

  uint64_t offset() const { return offset_; }
  int64_t total_size() const { return source_->TotalSize(); }

 private:
  // Ensures `n` more bytes are buffered (or fewer at the end). Returns the count available.
  size_t Fill(size_t n);
  bool ReadVarint(uint32_t* out, bool allow_eof);
  // Consumes `size` payload bytes, copying them into frame_ when `keep`.
  void TakePayload(uint64_t start, uint32_t size, bool keep);

  std::unique_ptr<ByteSource> source_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // one past the last buffered byte
  bool eof_ = false;
  uint64_t offset_ = 0;  // file offset of buf_[begin_]
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> inflated_;
};

}  // namespace korvane::demo

#include "demo/frame_reader.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "demo/decode_error.h"

namespace korvane::demo {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr char kSignature[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};
constexpr uint32_t kCompressedBit = 64;

}  // namespace

FrameReader::FrameReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)), buf_(kChunk) {}

size_t FrameReader::Fill(size_t n) {
  if (end_ - begin_ >= n || eof_) return end_ - begin_;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n && !eof_) {
    int64_t got = source_->Read(buf_.data() + end_, buf_.size() - end_);
    if (got < 0) throw DecodeError("read error at offset " + std::to_string(offset_ + end_));
    if (got == 0) eof_ = true;
    end_ += static_cast<size_t>(got);
  }
  return end_ - begin_;
}

void FrameReader::ReadSignature() {
  if (Fill(16) < 16 || std::memcmp(buf_.data() + begin_, kSignature, 8) != 0) {
    throw DecodeError("not a CS2 demo (missing PBDEMS2 signature)");
  }
  begin_ += 16;
  offset_ += 16;
}

bool FrameReader::ReadVarint(uint32_t* out, bool allow_eof) {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (Fill(1) == 0) {
      if (allow_eof && i == 0) return false;
      throw DecodeError("truncated frame header at offset " + std::to_string(offset_));
    }
    uint8_t b = buf_[begin_++];
    ++offset_;
    result |= uint32_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      *out = result;
      return true;
    }
  }
  throw DecodeError("bad varint in frame header at offset " + std::to_string(offset_));
}

void FrameReader::TakePayload(uint64_t start, uint32_t size, bool keep) {
  // Take the payload as it arrives; a size beyond the input fails here after
  // buffering only what the input really holds.
  frame_.clear();
  uint64_t taken = 0;
  while (taken < size) {
    size_t avail = Fill(1);
    if (avail == 0) {
      throw DecodeError("frame at offset " + std::to_string(start) + " declares " + std::to_string(size) +
                        " bytes but the input ends after " + std::to_string(taken));
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(avail, size - taken));
    if (keep) {
      frame_.insert(frame_.end(), buf_.begin() + static_cast<ptrdiff_t>(begin_),
                    buf_.begin() + static_cast<ptrdiff_t>(begin_ + take));
    }
    begin_ += take;
    offset_ += take;
    taken += take;
  }
}

bool FrameReader::Next(Frame* frame, bool (*wanted)(uint32_t command)) {
  uint64_t start = offset_;
  uint32_t command = 0, tick = 0, size = 0;
  if (!ReadVarint(&command, true)) return false;
  ReadVarint(&tick, false);
  ReadVarint(&size, false);
  if (size > kMaxFrameBytes) {
    throw DecodeError("frame of " + std::to_string(size) + " bytes exceeds the limit at offset " +
                      std::to_string(start));
  }
  bool keep = !wanted || wanted(command & ~kCompressedBit);
  TakePayload(start, size, keep);
  frame->command = command & ~kCompressedBit;
  frame->compressed = (command & kCompressedBit) != 0;
  frame->tick = static_cast<int32_t>(tick);
  frame->offset = start;
  frame->skipped = !keep;
  if (!keep) {
    frame->payload = std::string_view();
    return true;
  }
  if (!frame->compressed) {
    frame->payload = std::string_view(reinterpret_cast<const char*>(frame_.data()), frame_.size());
    return true;
  }
  const char* in = reinterpret_cast<const char*>(frame_.data());
  size_t inflated = 0;
  // Snappy expands at most about 22-fold; a larger claim is corrupt and is
  // refused before anything is allocated for it.
  if (!snappy::GetUncompressedLength(in, frame_.size(), &inflated) || inflated > kMaxFrameBytes ||
      inflated > frame_.size() * 24 + 64) {
    throw DecodeError("bad snappy header in frame at offset " + std::to_string(start));
  }
  inflated_.resize(inflated);
  if (!snappy::RawUncompress(in, frame_.size(), reinterpret_cast<char*>(inflated_.data()))) {
    throw DecodeError("corrupt snappy data in frame at offset " + std::to_string(start));
  }
  frame->payload = std::string_view(reinterpret_cast<const char*>(inflated_.data()), inflated);
  return true;
}

}  // namespace korvane::demo

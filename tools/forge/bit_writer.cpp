/*
 * Packs values into a byte buffer bit by bit, filling each byte from its low end. The buffer holds
 * just enough bytes for the bit count, and unused high bits of the last byte are zero. WriteBits
 * keeps that rule for the other encoders, while WriteBytes and Append also add whole bytes
 * directly when the position is byte-aligned and must then advance the count themselves.
 */
#include "bit_writer.h"

namespace korvane::forge {

void BitWriter::WriteBits(uint32_t v, unsigned n) {
  if (n == 0) return;
  uint64_t value = n == 32 ? v : (v & ((uint64_t{1} << n) - 1));
  while (n > 0) {
    unsigned used = static_cast<unsigned>(bits_ & 7);
    if (used == 0) buf_.push_back('\0');
    // Fills the current byte, then goes on in a new one: with 5 bits used and n = 6, 3 bits finish
    // this byte and 3 start the next.
    unsigned take = std::min(8 - used, n);
    uint8_t part = static_cast<uint8_t>((value & ((1u << take) - 1)) << used);
    buf_.back() = static_cast<char>(static_cast<uint8_t>(buf_.back()) | part);
    value >>= take;
    n -= take;
    bits_ += take;
  }
}

void BitWriter::WriteBits64(uint64_t v, unsigned n) {
  if (n <= 32) return WriteBits(static_cast<uint32_t>(v), n);
  WriteBits(static_cast<uint32_t>(v), 32);
  WriteBits(static_cast<uint32_t>(v >> 32), n - 32);
}

void BitWriter::WriteUBitVar(uint32_t v) {
  // The reader takes the low four bits first, then the rest above them.
  if (v < 16) {
    WriteBits(v, 6);
  } else if (v < (1u << 8)) {
    WriteBits((v & 15) | 0x10, 6);
    WriteBits(v >> 4, 4);
  } else if (v < (1u << 12)) {
    // For v = 300 the first 6 bits are 12 | 0x20 = 44 and the next 8 are 300 >> 4 = 18.
    WriteBits((v & 15) | 0x20, 6);
    WriteBits(v >> 4, 8);
  } else {
    WriteBits((v & 15) | 0x30, 6);
    WriteBits(v >> 4, 28);
  }
}

void BitWriter::WriteUBitVarFieldPath(uint32_t v) {
  if (v < 4) {
    WriteBool(true);
    WriteBits(v, 2);
  } else if (v < 16) {
    // Prefixes go out low bit first, so this one reads as 0 then 1; the number of zeros before the
    // first 1, up to four, selects the width.
    WriteBits(0b10, 2);
    WriteBits(v, 4);
  } else if (v < 1024) {
    WriteBits(0b100, 3);
    WriteBits(v, 10);
  } else if (v < (1u << 17)) {
    WriteBits(0b1000, 4);
    WriteBits(v, 17);
  } else {
    WriteBits(0, 4);
    WriteBits(v, 31);
  }
}

void BitWriter::WriteVarUInt32(uint32_t v) {
  while (v >= 0x80) {
    WriteBits((v & 0x7f) | 0x80, 8);
    v >>= 7;
  }
  WriteBits(v, 8);
}

void BitWriter::WriteVarUInt64(uint64_t v) {
  while (v >= 0x80) {
    WriteBits(static_cast<uint32_t>((v & 0x7f) | 0x80), 8);
    v >>= 7;
  }
  WriteBits(static_cast<uint32_t>(v), 8);
}

void BitWriter::WriteString(std::string_view s) {
  WriteBytes(s);
  WriteBits(0, 8);
}

void BitWriter::WriteBytes(std::string_view bytes) {
  if ((bits_ & 7) == 0) {
    buf_.append(bytes);
    bits_ += uint64_t{bytes.size()} * 8;
    return;
  }
  for (char c : bytes) WriteBits(static_cast<uint8_t>(c), 8);
}

void BitWriter::Append(const BitWriter& other) {
  uint64_t whole = other.bits_ / 8;
  if ((bits_ & 7) == 0) {
    buf_.append(other.buf_, 0, static_cast<size_t>(whole));
    bits_ += whole * 8;
  } else {
    for (uint64_t i = 0; i < whole; ++i) WriteBits(static_cast<uint8_t>(other.buf_[static_cast<size_t>(i)]), 8);
  }
  // The leftover bits sit at the low end of the other buffer's last byte. Its padding is not
  // copied, so the next write follows directly.
  unsigned rest = static_cast<unsigned>(other.bits_ & 7);
  if (rest) WriteBits(static_cast<uint8_t>(other.buf_[static_cast<size_t>(whole)]), rest);
}

}  // namespace korvane::forge

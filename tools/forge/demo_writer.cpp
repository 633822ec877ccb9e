/*
 * Writes a demo file as a 16-byte head followed by frames, and rewrites single protobuf fields.
 * Inner messages gathered in a PacketBuilder become the payload of a frame; Frame adds command,
 * tick and size and keeps offset_ equal to the bytes written so far. Finish must come last, since
 * it uses offset_ to locate its closing frames, goes back to fill in the head and closes the
 * stream.
 */
#include "demo_writer.h"

#include <snappy.h>

#include "demo/proto_reader.h"
#include "proto_writer.h"

namespace korvane::forge {
namespace {

constexpr uint32_t kCompressedBit = 64;
constexpr uint32_t kStop = 0;
constexpr uint32_t kFileInfo = 2;
constexpr uint32_t kSpawnGroups = 15;

void PutVarint(uint64_t v, std::string* out) { ProtoWriter::AppendVarint(v, out); }

void PutLE32(uint32_t v, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

void PacketBuilder::Add(uint32_t type, std::string_view body) {
  data_.WriteUBitVar(type);
  data_.WriteVarUInt32(static_cast<uint32_t>(body.size()));
  data_.WriteBytes(body);
}

// Inner messages are packed without alignment between them; only the end of the whole run is
// padded. The builder is left as it is, so later Add calls extend the same packet.
std::string PacketBuilder::Build() const {
  ProtoWriter p;
  p.Bytes(3, data_.bytes());
  return p.Take();
}

DemoWriter::DemoWriter(const std::string& path, Options options)
    : out_(path, std::ios::binary | std::ios::trunc), options_(options) {
  char head[16] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};
  for (int i = 8; i < 16; ++i) head[i] = 0;
  out_.write(head, sizeof head);
  offset_ = sizeof head;
}

void DemoWriter::Frame(uint32_t command, int32_t tick, std::string_view payload, Packing packing) {
  std::string_view body = payload;
  // The limit is exclusive: with the default 128, a 128-byte payload stays plain and a 129-byte
  // one is compressed. The size field below then holds the compressed length.
  bool compress = packing == Packing::kSnappy || (packing == Packing::kBySize && payload.size() > options_.compress_above);
  if (compress) {
    scratch_.clear();
    snappy::Compress(payload.data(), payload.size(), &scratch_);
    command |= kCompressedBit;
    body = scratch_;
  }
  std::string head;
  PutVarint(command, &head);
  // A negative tick goes through 32 bits, so -1 takes five varint bytes rather than ten.
  PutVarint(static_cast<uint32_t>(tick), &head);
  PutVarint(body.size(), &head);
  out_.write(head.data(), static_cast<std::streamsize>(head.size()));
  out_.write(body.data(), static_cast<std::streamsize>(body.size()));
  offset_ += head.size() + body.size();
}

Status DemoWriter::Finish(int32_t last_tick, float tick_interval, int32_t frames) {
  Frame(kStop, last_tick, "", Packing::kPlain);
  // The game closes a recording with an empty spawn-group frame, then the
  // file info; the header's two words point at them.
  uint64_t groups_at = offset_;
  Frame(kSpawnGroups, last_tick, "", Packing::kPlain);
  // Taken before the frame is written, like groups_at, so the word points at the frame's first
  // header byte.
  uint64_t info_at = offset_;
  ProtoWriter info;
  info.Float(1, static_cast<float>(last_tick) * tick_interval);
  info.Int32(2, last_tick);
  info.Int32(3, frames);
  Frame(kFileInfo, last_tick, info.data(), Packing::kPlain);
  char words[8];
  PutLE32(static_cast<uint32_t>(info_at), words);
  PutLE32(static_cast<uint32_t>(groups_at), words + 4);
  out_.seekp(8);
  out_.write(words, sizeof words);
  out_.close();
  // Stream failures are sticky, so one check after the close covers the earlier writes and the
  // final flush.
  if (out_.fail()) return Status::IOError("cannot write the demo file");
  return Status::OK();
}

// The other fields keep their order and the new one goes to the end, so it is added even when the
// message had no such field.
std::string ReplaceField(std::string_view message, uint32_t field, std::string_view encoded_field) {
  ProtoWriter out;
  demo::ProtoReader r(message);
  while (r.Next()) {
    uint32_t f = r.field();
    if (f == field) {
      r.Skip();
      continue;
    }
    switch (r.wire()) {
      case demo::ProtoReader::kVarint: out.Varint(f, r.ReadUInt64()); break;
      case demo::ProtoReader::kFixed64: out.Fixed64(f, r.ReadFixed64()); break;
      case demo::ProtoReader::kBytes: out.Bytes(f, r.ReadBytes()); break;
      case demo::ProtoReader::kFixed32: out.Float(f, r.ReadFloat()); break;
      default: r.Skip();
    }
  }
  out.RawBytes(encoded_field);
  return out.Take();
}

}  // namespace korvane::forge

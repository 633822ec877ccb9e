// The forge's encoders against the decoder's readers: what one writes, the
// other must read back exactly (or to the encoding's precision).
#include <gtest/gtest.h>

#include <cmath>

#include "bit_writer.h"
#include "demo/bit_reader.h"
#include "demo/field_path.h"
#include "field_encoder.h"
#include "field_path_writer.h"

namespace korvane::forge {
namespace {

TEST(ForgeBits, VarintsAndBitVarsRoundTrip) {
  BitWriter w;
  const uint32_t values[] = {0, 3, 15, 16, 255, 256, 4095, 4096, 1u << 20, 0xFFFFFFF0u};
  w.WriteBits(5, 3);  // leaves the rest unaligned
  for (uint32_t v : values) {
    w.WriteUBitVar(v);
    w.WriteUBitVarFieldPath(v & 0x7FFFFFFF);
    w.WriteVarUInt32(v);
    w.WriteVarInt32(-static_cast<int32_t>(v >> 1));
  }
  w.WriteString("forge");
  w.WriteBits64(0x0123456789ABCDEFull, 64);
  demo::BitReader r(w.bytes());
  EXPECT_EQ(r.ReadBits(3), 5u);
  for (uint32_t v : values) {
    EXPECT_EQ(r.ReadUBitVar(), v);
    EXPECT_EQ(r.ReadUBitVarFieldPath(), v & 0x7FFFFFFF);
    EXPECT_EQ(r.ReadVarUInt32(), v);
    EXPECT_EQ(r.ReadVarInt32(), -static_cast<int32_t>(v >> 1));
  }
  std::string s;
  r.ReadString(&s);
  EXPECT_EQ(s, "forge");
  EXPECT_EQ(r.ReadBits64(64), 0x0123456789ABCDEFull);
}

demo::FieldPath Path(std::initializer_list<int32_t> idx) {
  demo::FieldPath p;
  p.last = static_cast<int32_t>(idx.size()) - 1;
  int i = 0;
  for (int32_t v : idx) p.indexes[static_cast<size_t>(i++)] = v;
  return p;
}

TEST(ForgeFieldPaths, AnySequenceReadsBack) {
  // Steps of every kind: plus one..four, plus N, deeper, shallower, sideways.
  std::vector<demo::FieldPath> paths = {Path({0}),      Path({1}),         Path({4}),    Path({9}),
                                        Path({9, 0}),   Path({9, 2, 1}),   Path({9, 3}), Path({12}),
                                        Path({140, 5}), Path({150, 2, 3}), Path({2000}), Path({1})};
  BitWriter w;
  WriteFieldPaths(paths, w);
  w.WriteBits(0, 32);  // the reader peeks ahead
  demo::BitReader r(w.bytes());
  std::vector<demo::FieldPath> got;
  ASSERT_EQ(demo::ReadFieldPaths(r, &got), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_TRUE(got[i] == paths[i]) << "path " << i;
}

demo::Value Decoded(const demo::Decoder& d, const demo::Value& v) {
  BitWriter w;
  Encode(d, v, w);
  w.WriteBits(0, 32);
  demo::BitReader r(w.bytes());
  demo::Value out;
  std::string scratch;
  demo::Decode(d, r, &out, &scratch);
  return out;
}

TEST(ForgeFieldEncoders, FloatsAnglesAndCoordsRoundTrip) {
  demo::Decoder q;
  q.kind = demo::DecoderKind::kFloat;
  q.float_kind = demo::FloatKind::kQuantized;
  ASSERT_TRUE(q.q.Init(15, demo::QuantizedFloat::kRoundDown, 0.0f, 512.0f));
  for (float v : {0.0f, 0.5f, 136.875f, 300.3f, 511.9f}) {
    float back = Decoded(q, demo::Value::Float(v)).f;
    EXPECT_NEAR(back, v, 512.0f / 32768.0f) << v;
    EXPECT_EQ(back, QuantizedRoundTrip(q.q, v));
  }
  demo::Decoder coord;
  coord.kind = demo::DecoderKind::kFloat;
  coord.float_kind = demo::FloatKind::kCoord;
  for (float v : {0.0f, -3.5f, 1234.25f, 0.03125f}) EXPECT_FLOAT_EQ(Decoded(coord, demo::Value::Float(v)).f, v);
  demo::Decoder angles;
  angles.kind = demo::DecoderKind::kQAnglePrecise;
  demo::Value a;
  a.type = demo::ValueType::kFloatArray;
  a.count = 3;
  a.floats[0] = -12.5f;
  a.floats[1] = 123.25f;
  a.floats[2] = 0.0f;
  demo::Value back = Decoded(angles, a);
  EXPECT_NEAR(back.floats[0], -12.5f, 0.001f);
  EXPECT_NEAR(back.floats[1], 123.25f, 0.001f);
  EXPECT_EQ(back.floats[2], 0.0f);
  demo::Decoder str;
  str.kind = demo::DecoderKind::kString;
  EXPECT_EQ(Decoded(str, demo::Value::String("bravo")).str, "bravo");
}

}  // namespace
}  // namespace korvane::forge

// The decoder's building blocks on small, hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "demo/bit_reader.h"
#include "demo/demo_parser.h"
#include "demo/entity.h"
#include "demo/field_decoder.h"
#include "demo/field_path.h"
#include "demo/frame_reader.h"
#include "demo/proto_reader.h"
#include "demo/serializer.h"

namespace korvane::demo {
namespace {

// Packs bits (given least significant first, as a string of '0'/'1') into bytes.
std::string Bits(const std::string& bits) {
  std::string out((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  }
  return out;
}

TEST(BitReader, ReadsLeastSignificantBitFirstAndStopsAtTheEnd) {
  std::string data = "\xA5\x0F";
  BitReader r(data);
  EXPECT_EQ(r.ReadBits(4), 0x5u);
  EXPECT_EQ(r.ReadBits(8), 0xFAu);
  EXPECT_EQ(r.ReadBits(4), 0x0u);
  EXPECT_THROW(r.ReadBits(1), DecodeError);
}

TEST(BitReader, VariableLengthIntegers) {
  struct Case {
    std::string bits;
    uint32_t ubitvar;
  };
  // 6 bits; top two select 0, 4, 8 or 28 more bits placed above the low four.
  const Case cases[] = {
      {"101000", 5},
      {"1000" "10" "1100", (3u << 4) | 1},
      {"0000" "01" "11111111", 255u << 4},
  };
  for (const Case& c : cases) {
    std::string data = Bits(c.bits);
    BitReader r(data);
    EXPECT_EQ(r.ReadUBitVar(), c.ubitvar) << c.bits;
  }
  std::string varint = "\xAC\x02\x03";  // 300, then zig-zag 3 = -2
  BitReader r(varint);
  EXPECT_EQ(r.ReadVarUInt32(), 300u);
  EXPECT_EQ(r.ReadVarInt32(), -2);
  std::string endless(12, '\xFF');
  BitReader bad(endless);
  EXPECT_THROW(bad.ReadVarUInt64(), DecodeError);
}

TEST(ProtoReader, RefusesTruncatedAndOversizedFields) {
  const std::string bad[] = {
      std::string("\x08", 1),          // varint field without value
      std::string("\x0A\x05" "abc", 5),  // length beyond the message
      std::string("\x0B", 1),          // wire type 3 (groups) is not used by the game
      std::string("\x0D\x01\x02", 3),  // truncated fixed32
  };
  for (const std::string& b : bad) {
    ProtoReader r(b);
    EXPECT_THROW(
        {
          while (r.Next()) r.Skip();
        },
        DecodeError);
  }
  std::string ok("\x08\x96\x01\x12\x02hi\x1D\x00\x00\x80\x3F", 12);
  ProtoReader r(ok);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.ReadUInt32(), 150u);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.ReadBytes(), "hi");
  ASSERT_TRUE(r.Next());
  EXPECT_FLOAT_EQ(r.ReadFloat(), 1.0f);
  EXPECT_FALSE(r.Next());
}

TEST(QuantizedFloat, DerivesTheEngineParameters) {
  struct Case {
    uint32_t bits, flags;
    float low, high;
    float want_low, want_high;
    uint32_t want_flags;
  };
  const Case cases[] = {
      {15, 1, 0.0f, 1024.0f, 0.0f, 1023.96875f, 0},
      {8, 1, 0.0f, 256.0f, 0.0f, 255.0f, 0},
      {10, 4, -64.0f, 64.0f, -64.0f, 64.0f, 4},
      {10, 2, -25.0f, 25.0f, -24.951171875f, 25.0f, 0},
      {6, 2, 0.0f, 64.0f, 1.0f, 64.0f, 0},
      {10, 2, 0.0f, 102.300003f, 0.0999023467f, 102.300003f, 2},
      {20, 4, 0.0f, 128.0f, 0.0f, 127.9998779296875f, 0},
  };
  for (const Case& c : cases) {
    QuantizedFloat q;
    ASSERT_TRUE(q.Init(c.bits, c.flags, c.low, c.high));
    EXPECT_FLOAT_EQ(q.low, c.want_low);
    EXPECT_FLOAT_EQ(q.high, c.want_high);
    EXPECT_EQ(q.flags, c.want_flags);
  }
  QuantizedFloat q;
  ASSERT_TRUE(q.Init(8, 0, 0.0f, 100.0f));
  std::string all_ones = "\xFF";
  BitReader r(all_ones);
  EXPECT_FLOAT_EQ(q.Decode(r), 100.0f);
}

FieldSpec Spec(std::string_view name, std::string_view type, std::string_view encoder = "") {
  FieldSpec s;
  s.var_name = name;
  s.base_type = type;
  s.encoder = encoder;
  return s;
}

TEST(FieldDecoders, ReadTheGameEncodings) {
  struct Case {
    FieldSpec spec;
    std::string bits;
    ValueType type;
    float first;
  };
  FieldSpec coord = Spec("m_x", "float32", "coord");
  FieldSpec angle = Spec("m_ang", "QAngle", "qangle_precise");
  FieldSpec handle = Spec("m_h", "CHandle");
  const Case cases[] = {
      // coord: int and fraction present, negative, int 2 (+1), fraction 16/32.
      {coord, "111" "10000000000000" "00001", ValueType::kFloat, -2.5f},
      // precise angle: only yaw present, 2^19 of 2^20 turns = 180 - 180 = 0.
      {angle, "010" + std::string(19, '0') + "1", ValueType::kFloatArray, 0.0f},
      {handle, "10000000", ValueType::kUInt64, 1.0f},
  };
  for (const Case& c : cases) {
    Decoder d = MakeDecoder(c.spec);
    std::string data = Bits(c.bits);
    BitReader r(data);
    Value v;
    std::string scratch;
    Decode(d, r, &v, &scratch);
    EXPECT_EQ(v.type, c.type) << c.spec.var_name;
    if (v.type == ValueType::kFloat) {
      EXPECT_FLOAT_EQ(v.f, c.first);
    } else if (v.type == ValueType::kFloatArray) {
      EXPECT_FLOAT_EQ(v.floats[1], c.first);
    } else if (v.type == ValueType::kUInt64) {
      EXPECT_EQ(v.u64, 1u);
    }
  }
  EXPECT_EQ(MakeDecoder(Spec("m_iScore", "int32")).kind, DecoderKind::kSigned32);
  EXPECT_EQ(MakeDecoder(Spec("m_nModelIndex", "SomeEnum_t")).kind, DecoderKind::kUnsigned32);
  EXPECT_EQ(MakeDecoder(Spec("m_steamID", "uint64", "fixed64")).kind, DecoderKind::kFixed64);
}

std::string CodeBits(int op) {
  FieldPathCode c = FieldPathOpCode(op);
  std::string s;
  for (uint32_t i = 0; i < c.length; ++i) s.push_back((c.bits >> i) & 1 ? '1' : '0');
  return s;
}

TEST(FieldPaths, HuffmanCodesMatchTheEngineTree) {
  EXPECT_EQ(CodeBits(0), "0");        // plus one
  EXPECT_EQ(CodeBits(39), "10");      // finish
  EXPECT_EQ(CodeBits(1), "1110");     // plus two
  EXPECT_EQ(CodeBits(11), "1111");    // push one, 3-bit parts
  EXPECT_EQ(CodeBits(8), "11000");
  EXPECT_EQ(CodeBits(29), "110011");  // pop all but one, plus one
  double kraft = 0;
  for (int op = 0; op < 40; ++op) {
    EXPECT_LE(FieldPathOpCode(op).length, 17u);
    kraft += std::ldexp(1.0, -static_cast<int>(FieldPathOpCode(op).length));
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
}

TEST(FieldPaths, DecodesASequenceAndRejectsBadCursors) {
  // plus one -> [0]; plus two -> [2]; push one zero -> [2,0]; plus one -> [2,1]; finish.
  std::string data = Bits(CodeBits(0) + CodeBits(1) + CodeBits(5) + CodeBits(0) + CodeBits(39));
  BitReader r(data);
  std::vector<FieldPath> paths;
  ASSERT_EQ(ReadFieldPaths(r, &paths), 4u);
  EXPECT_EQ(paths[0].last, 0);
  EXPECT_EQ(paths[0].indexes[0], 0);
  EXPECT_EQ(paths[1].indexes[0], 2);
  EXPECT_EQ(paths[3].last, 1);
  EXPECT_EQ(paths[3].indexes[1], 1);

  // Popping below the root and running out of bits are errors.
  std::string pop = Bits(CodeBits(27) + CodeBits(39));
  BitReader pr(pop);
  EXPECT_THROW(ReadFieldPaths(pr, &paths), DecodeError);
  std::string endless = Bits(std::string(64, '0'));
  BitReader er(endless);
  EXPECT_THROW(ReadFieldPaths(er, &paths), DecodeError);
}

std::string Header() { return std::string("PBDEMS2\0", 8) + std::string(8, '\0'); }

TEST(FrameReader, RefusesBadSignaturesSizesAndCompression) {
  {
    std::string data = "HL2DEMO\0garbage!";
    FrameReader r(MemorySource(data));
    EXPECT_THROW(r.ReadSignature(), DecodeError);
  }
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {
      {"size beyond input", std::string("\x07\x01\xE8\x07", 4) + "short"},
      {"size beyond limit", std::string("\x07\x01\xFF\xFF\xFF\xFF\x0F", 7)},
      {"truncated header", std::string("\x07\x81", 2)},
      {"bad snappy", std::string("\x47\x01\x03", 3) + "\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) {
    std::string data = Header() + c.frame;
    FrameReader r(MemorySource(data));
    r.ReadSignature();
    Frame f;
    EXPECT_THROW(r.Next(&f), DecodeError) << c.what;
  }
  std::string data = Header() + std::string("\x00\x05\x00", 3);
  FrameReader r(MemorySource(data));
  r.ReadSignature();
  Frame f;
  ASSERT_TRUE(r.Next(&f));
  EXPECT_EQ(f.command, 0u);
  EXPECT_EQ(f.tick, 5);
  EXPECT_FALSE(r.Next(&f));
}

TEST(FrameReader, StepsOverUnwantedFramesUnreadButStillChecksTheirSize) {
  // Command 16 (animation data) with a corrupt compressed payload, then a stop frame.
  std::string skipped = std::string("\x50\x01\x03", 3) + "\xFF\xFF\xFF" + std::string("\x00\x02\x00", 3);
  auto only_stop = [](uint32_t command) { return command == 0; };
  {
    std::string data = Header() + skipped;
    FrameReader r(MemorySource(data));
    r.ReadSignature();
    Frame f;
    ASSERT_TRUE(r.Next(&f, only_stop));
    EXPECT_EQ(f.command, 16u);
    EXPECT_TRUE(f.skipped);
    EXPECT_TRUE(f.payload.empty());
    ASSERT_TRUE(r.Next(&f, only_stop));
    EXPECT_EQ(f.command, 0u);
    EXPECT_FALSE(f.skipped);
    EXPECT_EQ(f.tick, 2);
  }
  {
    // Wanted, the same frame is decompressed and refused.
    std::string data = Header() + skipped;
    FrameReader r(MemorySource(data));
    r.ReadSignature();
    Frame f;
    EXPECT_THROW(r.Next(&f), DecodeError);
  }
  {
    // Unwanted but cut short: refused all the same.
    std::string data = Header() + std::string("\x50\x01\xE8\x07", 4) + "short";
    FrameReader r(MemorySource(data));
    r.ReadSignature();
    Frame f;
    EXPECT_THROW(r.Next(&f, only_stop), DecodeError);
  }
}

TEST(DemoParser, ReportsErrorsAsStatusWithTickAndOffset) {
  std::string data = Header() + std::string("\x07\x09\x03", 3) + std::string("\x1A\x05\x01", 3);
  DemoParser parser(MemorySource(data));
  Result<bool> r = parser.ParseNextFrame();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Status::Code::kCorruption);
  EXPECT_NE(r.status().message().find("tick 9"), std::string::npos) << r.status().message();
  EXPECT_NE(r.status().message().find("offset 16"), std::string::npos) << r.status().message();
  EXPECT_FALSE(parser.ParseNextFrame().ok());
}


std::string Varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
std::string ProtoInt(uint32_t field, uint64_t v) { return Varint(field << 3) + Varint(v); }
std::string ProtoBytes(uint32_t field, const std::string& b) { return Varint((field << 3) | 2) + Varint(b.size()) + b; }

// An entity rewritten many times keeps exactly its newest values: strings
// that grow and shrink (rewritten in place, appended, then packed) and a
// variable array whose elements move each time it shrinks and grows again.
TEST(Entity, KeepsNewestValuesThroughManyResizes) {
  std::string msg = ProtoBytes(2, "CTest") + ProtoBytes(2, "m_name") + ProtoBytes(2, "CUtlString") +
                    ProtoBytes(2, "m_counts") + ProtoBytes(2, "CUtlVector< uint32 >") + ProtoBytes(2, "m_label") +
                    ProtoBytes(3, ProtoInt(1, 2) + ProtoInt(2, 1)) + ProtoBytes(3, ProtoInt(1, 4) + ProtoInt(2, 3)) +
                    ProtoBytes(3, ProtoInt(1, 2) + ProtoInt(2, 5)) +
                    ProtoBytes(1, ProtoInt(1, 0) + ProtoInt(2, 0) + ProtoInt(3, 0) + ProtoInt(3, 1) + ProtoInt(3, 2));
  std::unique_ptr<SerializerSet> set = SerializerSet::Parse(Varint(msg.size()) + msg);
  ServerClass cls;
  cls.name = "CTest";
  cls.serializer = set->Find("CTest");
  ASSERT_NE(cls.serializer, nullptr);
  Entity e(1, 0, &cls);
  uint64_t budget = uint64_t{1} << 30;
  auto apply = [&](std::initializer_list<int32_t> indexes, const std::string& data) {
    FieldPath p;
    int i = 0;
    for (int32_t x : indexes) p.indexes[static_cast<size_t>(i++)] = x;
    p.last = i - 1;
    BitReader r(data);
    e.ApplyUpdate(p, r, &budget);
    EXPECT_EQ(r.bits_left(), 0u);
  };
  for (int round = 0; round < 300; ++round) {
    // Set once, behind other text: it must survive every move of the text.
    if (round == 5) apply({2}, std::string("label") + std::string(1, '\0'));
    std::string name(static_cast<size_t>((round * 37) % 61 + 1), static_cast<char>('a' + round % 26));
    apply({0}, name + std::string(1, '\0'));
    uint32_t n = round % 2 ? 70 : 10;
    apply({1}, Varint(n));
    for (uint32_t j = 0; j < n; j += 2) apply({1, static_cast<int32_t>(j)}, Varint(round * 1000 + j));

    std::optional<Value> got = e.Get("m_name");
    ASSERT_TRUE(got && got->type == ValueType::kString);
    ASSERT_EQ(got->str, name) << "round " << round;
    if (round >= 5) {
      ASSERT_EQ(e.Get("m_label")->str, "label") << "round " << round;
    }
    got = e.Get("m_counts");
    ASSERT_TRUE(got && got->type == ValueType::kUInt32);
    ASSERT_EQ(got->u32, n);
    for (uint32_t j = 0; j < n; ++j) {
      char key[32];
      std::snprintf(key, sizeof key, "m_counts.%04u", j);
      got = e.Get(std::string_view(key));
      if (j % 2) {
        ASSERT_FALSE(got) << key << " was never written";
      } else {
        ASSERT_TRUE(got) << key << " round " << round;
        ASSERT_EQ(got->u32, round * 1000 + j) << key;
      }
    }
  }
  // The copy of a prototype holds the same values.
  std::unique_ptr<Entity> copy = Entity::CopyOf(e, 2, 5);
  EXPECT_EQ(copy->Get("m_name")->str, e.Get("m_name")->str);
  EXPECT_EQ(copy->Get("m_counts.0068")->u32, 299068u);
}


// Paths into an element of a table array reuse where an earlier path led;
// once the array is cut short, the next path into a cut element must regrow
// it with a fresh element instead of writing into the unreachable old one.
TEST(Entity, ATableArrayCutShortGrowsFreshElements) {
  std::string msg = ProtoBytes(2, "CItem") + ProtoBytes(2, "m_a") + ProtoBytes(2, "uint32") + ProtoBytes(2, "m_b") +
                    ProtoBytes(2, "CTest") + ProtoBytes(2, "m_items") + ProtoBytes(2, "CUtlVector< CItem >") +
                    ProtoBytes(3, ProtoInt(1, 2) + ProtoInt(2, 1)) + ProtoBytes(3, ProtoInt(1, 2) + ProtoInt(2, 3)) +
                    ProtoBytes(3, ProtoInt(1, 6) + ProtoInt(2, 5) + ProtoInt(7, 0)) +
                    ProtoBytes(1, ProtoInt(1, 0) + ProtoInt(2, 0) + ProtoInt(3, 0) + ProtoInt(3, 1)) +
                    ProtoBytes(1, ProtoInt(1, 4) + ProtoInt(2, 0) + ProtoInt(3, 2));
  std::unique_ptr<SerializerSet> set = SerializerSet::Parse(Varint(msg.size()) + msg);
  ServerClass cls;
  cls.name = "CTest";
  cls.serializer = set->Find("CTest");
  ASSERT_NE(cls.serializer, nullptr);
  auto path = [](std::initializer_list<int32_t> indexes) {
    FieldPath p;
    int i = 0;
    for (int32_t x : indexes) p.indexes[static_cast<size_t>(i++)] = x;
    p.last = i - 1;
    return p;
  };
  uint64_t budget = uint64_t{1} << 20;
  for (bool batch : {true, false}) {
    Entity e(1, 0, &cls);
    // Three elements, element 2 fully set; then one element, and only m_a
    // of element 2 written again.
    std::vector<FieldPath> paths = {path({0}), path({0, 2, 0}), path({0, 2, 1}), path({0}), path({0, 2, 0})};
    std::string data = Varint(3) + Varint(5) + Varint(6) + Varint(1) + Varint(7);
    BitReader r(data);
    if (batch) {
      e.ApplyUpdates(paths, r, &budget);
    } else {
      for (const FieldPath& p : paths) e.ApplyUpdate(p, r, &budget);
    }
    EXPECT_EQ(r.bits_left(), 0u);
    EXPECT_EQ(e.Get("m_items.0002.m_a")->u32, 7u) << batch;
    EXPECT_FALSE(e.Get("m_items.0002.m_b")) << "element 2 was cut off and grown again, batch " << batch;
    EXPECT_EQ(e.Get("m_items")->u32, 1u) << "the length as last sent, batch " << batch;
  }
}

}  // namespace
}  // namespace korvane::demo

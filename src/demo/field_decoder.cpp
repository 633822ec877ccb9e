#include "demo/field_decoder.h"

#include <cmath>
#include <unordered_map>

namespace korvane::demo {
namespace {

// Simulation times travel as a tick count.
constexpr float kSimTimeScale = 1.0f / 64.0f;

using Kind = DecoderKind;

// Declared base types whose decoding does not depend on encoder or bit count.
const std::unordered_map<std::string_view, Kind>& PlainTypes() {
  static const auto* types = new std::unordered_map<std::string_view, Kind>{
      {"bool", Kind::kBool},
      {"int8", Kind::kSigned32},
      {"int16", Kind::kSigned32},
      {"int32", Kind::kSigned32},
      {"int64", Kind::kSigned64},
      {"uint8", Kind::kUnsigned32},
      {"uint16", Kind::kUnsigned32},
      {"uint32", Kind::kUnsigned32},
      {"char", Kind::kString},
      {"CUtlString", Kind::kString},
      {"CUtlSymbolLarge", Kind::kString},
      {"CGlobalSymbol", Kind::kString},
      {"CUtlBinaryBlock", Kind::kBinary},
      {"CHandle", Kind::kHandle},
      {"CEntityHandle", Kind::kHandle},
      {"EHandle", Kind::kHandle},
      {"CGameSceneNodeHandle", Kind::kHandle},
      {"CBodyComponent", Kind::kBool},
      {"CPhysicsComponent", Kind::kBool},
      {"CLightComponent", Kind::kBool},
      {"CRenderComponent", Kind::kBool},
      {"ResourceId_t", Kind::kUnsigned64},
      // Signed enums and indexes; every other unknown type is an unsigned varint.
      {"HSequence", Kind::kSigned32},
      {"CEntityIndex", Kind::kSigned32},
      {"NPC_STATE", Kind::kSigned32},
      {"StanceType_t", Kind::kSigned32},
      {"RagdollBlendDirection", Kind::kSigned32},
      {"BeamType_t", Kind::kSigned32},
      {"EntityDisolveType_t", Kind::kSigned32},
      {"PrecipitationType_t", Kind::kSigned32},
      {"AmmoIndex_t", Kind::kSigned32},
      {"TakeDamageFlags_t", Kind::kSigned32},
  };
  return *types;
}

FloatKind FloatKindFor(const FieldSpec& s, QuantizedFloat* q) {
  if (s.encoder == "coord") return FloatKind::kCoord;
  if (s.encoder == "simtime" || s.var_name == "m_flSimulationTime" || s.var_name == "m_flAnimTime") {
    return FloatKind::kSimTime;
  }
  if (s.encoder == "runetime") return FloatKind::kRuneTime;
  if (!s.has_bit_count || s.bit_count <= 0 || s.bit_count >= 32) return FloatKind::kNoScale;
  if (!q->Init(static_cast<uint32_t>(s.bit_count), static_cast<uint32_t>(s.encode_flags),
               s.has_low_value ? s.low_value : 0.0f, s.has_high_value ? s.high_value : 1.0f)) {
    return FloatKind::kNoScale;
  }
  return FloatKind::kQuantized;
}

Decoder VectorDecoder(const FieldSpec& s, int n) {
  Decoder d;
  if (n == 3 && s.encoder == "normal") {
    d.kind = Kind::kVectorNormal;
    d.count = 3;
    return d;
  }
  d.kind = Kind::kVector;
  d.count = static_cast<uint8_t>(n);
  d.float_kind = FloatKindFor(s, &d.q);
  return d;
}

Decoder QAngleDecoder(const FieldSpec& s) {
  Decoder d;
  d.count = 3;
  int bits = s.has_bit_count ? s.bit_count : 0;
  if (s.encoder == "qangle_precise") {
    d.kind = Kind::kQAnglePrecise;
  } else if (s.encoder == "qangle_pitch_yaw" && bits > 0 && bits <= 32) {
    d.kind = Kind::kQAnglePitchYaw;
    d.bits = static_cast<uint8_t>(bits);
  } else if (bits > 0 && bits <= 32) {
    d.kind = Kind::kQAngleBits;
    d.bits = static_cast<uint8_t>(bits);
  } else {
    d.kind = Kind::kQAngleCoord;
  }
  return d;
}

float ReadCoord(BitReader& r) {
  bool has_int = r.ReadBool();
  bool has_frac = r.ReadBool();
  if (!has_int && !has_frac) return 0.0f;
  bool negative = r.ReadBool();
  uint32_t i = has_int ? r.ReadBits(14) + 1 : 0;
  uint32_t f = has_frac ? r.ReadBits(5) : 0;
  float v = static_cast<float>(i) + static_cast<float>(f) * (1.0f / 32.0f);
  return negative ? -v : v;
}

float ReadAngle(BitReader& r, unsigned bits) {
  return static_cast<float>(r.ReadBits(bits)) * 360.0f / static_cast<float>(uint64_t{1} << bits);
}

float ReadNormal(BitReader& r) {
  bool negative = r.ReadBool();
  float v = static_cast<float>(r.ReadBits(11)) * (1.0f / 2047.0f);
  return negative ? -v : v;
}

float ReadFloat(const Decoder& d, BitReader& r) {
  switch (d.float_kind) {
    case FloatKind::kNoScale: return r.ReadFloat();
    case FloatKind::kCoord: return ReadCoord(r);
    case FloatKind::kSimTime: return static_cast<float>(r.ReadVarUInt32()) * kSimTimeScale;
    case FloatKind::kRuneTime: {
      uint32_t bits = r.ReadBits(4);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case FloatKind::kQuantized: return d.q.Decode(r);
  }
  return 0.0f;
}

void SetFloats(Scalar* out, int n) {
  out->type = ValueType::kFloatArray;
  out->count = static_cast<uint8_t>(n);
}

}  // namespace

Decoder MakeDecoder(const FieldSpec& s) {
  Decoder d;
  std::string_view t = s.base_type;
  if (t == "float32" || t == "CNetworkedQuantizedFloat") {
    d.kind = Kind::kFloat;
    d.float_kind = FloatKindFor(s, &d.q);
    if (t == "CNetworkedQuantizedFloat" && d.float_kind != FloatKind::kQuantized) d.float_kind = FloatKind::kNoScale;
    return d;
  }
  if (t == "GameTime_t" || t == "float64") {
    d.kind = Kind::kFloat;
    return d;
  }
  if (t == "Vector" || t == "VectorWS") return VectorDecoder(s, 3);
  if (t == "Vector2D") return VectorDecoder(s, 2);
  if (t == "Vector4D" || t == "Quaternion") return VectorDecoder(s, 4);
  if (t == "CTransform") return VectorDecoder(s, 6);
  if (t == "QAngle") return QAngleDecoder(s);
  if (t == "uint64" || t == "CStrongHandle") {
    d.kind = s.encoder == "fixed64" ? Kind::kFixed64 : Kind::kUnsigned64;
    return d;
  }
  if (s.var_name == "m_iClip1") {
    d.kind = Kind::kAmmo;
    return d;
  }
  auto it = PlainTypes().find(t);
  d.kind = it == PlainTypes().end() ? Kind::kUnsigned32 : it->second;
  return d;
}

void Decode(const Decoder& d, BitReader& r, Scalar* out, std::string* scratch) {
  switch (d.kind) {
    case Kind::kBool: out->SetBool(r.ReadBool()); return;
    case Kind::kSigned32: out->SetInt32(r.ReadVarInt32()); return;
    case Kind::kSigned64: out->SetInt64(r.ReadVarInt64()); return;
    case Kind::kUnsigned32: out->SetUInt32(r.ReadVarUInt32()); return;
    case Kind::kUnsigned64: out->SetUInt64(r.ReadVarUInt64()); return;
    case Kind::kFixed64: out->SetUInt64(r.ReadBits64(64)); return;
    case Kind::kHandle: out->SetUInt64(r.ReadVarUInt32()); return;
    case Kind::kAmmo: {
      uint32_t v = r.ReadVarUInt32();
      out->SetUInt32(v > 0 ? v - 1 : 0);
      return;
    }
    case Kind::kString:
      r.ReadString(scratch);
      out->Reset(ValueType::kString);
      return;
    case Kind::kBinary: {
      uint32_t n = r.ReadVarUInt32();
      if (uint64_t{n} * 8 > r.bits_left()) r.Fail("binary block beyond data");
      scratch->resize(n);
      r.ReadBytes(n, reinterpret_cast<uint8_t*>(scratch->data()));
      out->Reset(ValueType::kString);
      return;
    }
    case Kind::kFloat: out->SetFloat(ReadFloat(d, r)); return;
    case Kind::kVector:
      for (int i = 0; i < d.count; ++i) out->floats[i] = ReadFloat(d, r);
      SetFloats(out, d.count);
      return;
    case Kind::kVectorNormal: {
      float x = 0, y = 0;
      bool has_x = r.ReadBool();
      bool has_y = r.ReadBool();
      if (has_x) x = ReadNormal(r);
      if (has_y) y = ReadNormal(r);
      bool negative_z = r.ReadBool();
      float sum = x * x + y * y;
      float z = sum < 1.0f ? std::sqrt(1.0f - sum) : 0.0f;
      out->floats[0] = x;
      out->floats[1] = y;
      out->floats[2] = negative_z ? -z : z;
      SetFloats(out, 3);
      return;
    }
    case Kind::kQAnglePrecise: {
      bool has[3] = {r.ReadBool(), r.ReadBool(), r.ReadBool()};
      for (int i = 0; i < 3; ++i) out->floats[i] = has[i] ? ReadAngle(r, 20) - 180.0f : 0.0f;
      SetFloats(out, 3);
      return;
    }
    case Kind::kQAngleBits:
      for (int i = 0; i < 3; ++i) out->floats[i] = ReadAngle(r, d.bits);
      SetFloats(out, 3);
      return;
    case Kind::kQAnglePitchYaw:
      out->floats[0] = ReadAngle(r, d.bits);
      out->floats[1] = ReadAngle(r, d.bits);
      out->floats[2] = 0.0f;
      SetFloats(out, 3);
      return;
    case Kind::kQAngleCoord: {
      bool has[3] = {r.ReadBool(), r.ReadBool(), r.ReadBool()};
      for (int i = 0; i < 3; ++i) out->floats[i] = has[i] ? ReadCoord(r) : 0.0f;
      SetFloats(out, 3);
      return;
    }
  }
}

void Decode(const Decoder& d, BitReader& r, Value* out, std::string* scratch) {
  Decode(d, r, static_cast<Scalar*>(out), scratch);
  out->str = out->type == ValueType::kString ? std::string_view(*scratch) : std::string_view();
}

}  // namespace korvane::demo

#include "demo/game_event.h"

#include "demo/proto_reader.h"

namespace korvane::demo {

std::optional<Value> GameEvent::Get(std::string_view key) const {
  for (const Key& k : keys) {
    if (k.name == key) return k.value;
  }
  return std::nullopt;
}

void GameEventDecoder::SetDescriptors(std::string_view message) {
  by_id_.clear();
  ProtoReader r(message);
  while (r.Next()) {
    if (r.field() != 1) {
      r.Skip();
      continue;
    }
    GameEventDescriptor d;
    ProtoReader dr(r.ReadBytes());
    while (dr.Next()) {
      switch (dr.field()) {
        case 1: d.id = dr.ReadInt32(); break;
        case 2: d.name = dr.ReadBytes(); break;
        case 3: {
          GameEventDescriptor::Key key;
          ProtoReader kr(dr.ReadBytes());
          while (kr.Next()) {
            if (kr.field() == 1) key.type = kr.ReadInt32();
            else if (kr.field() == 2) key.name = kr.ReadBytes();
            else kr.Skip();
          }
          d.keys.push_back(std::move(key));
          break;
        }
        default: dr.Skip();
      }
    }
    by_id_[d.id] = std::move(d);
  }
}

const GameEventDescriptor* GameEventDecoder::Find(int32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

const GameEventDescriptor* GameEventDecoder::FindByName(std::string_view name) const {
  for (const auto& [id, d] : by_id_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

namespace {

// One key of the event message; each value field is remembered as present or not.
Value DecodeKey(std::string_view buf, int32_t declared_type) {
  int32_t type = declared_type;
  Value str, flt, lng, shrt, byt, bl, u64;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: type = r.ReadInt32(); break;
      case 2: str = Value::String(r.ReadBytes()); break;
      case 3: flt = Value::Float(r.ReadFloat()); break;
      case 4: lng = Value::Int32(r.ReadInt32()); break;
      case 5: shrt = Value::Int32(r.ReadInt32()); break;
      case 6: byt = Value::Int32(r.ReadInt32()); break;
      case 7: bl = Value::Bool(r.ReadBool()); break;
      case 8: u64 = Value::UInt64(r.ReadUInt64()); break;
      default: r.Skip();
    }
  }
  auto first = [](const Value& a, const Value& b, const Value& c) {
    if (a.type != ValueType::kNone) return a;
    if (b.type != ValueType::kNone) return b;
    if (c.type != ValueType::kNone) return c;
    return Value::Int32(0);
  };
  // Absent fields mean the protobuf default (zero, false, empty).
  switch (type) {
    case 1: return str.type != ValueType::kNone ? str : Value::String("");
    case 2: return flt.type != ValueType::kNone ? flt : Value::Float(0);
    case 3: case 8: return first(lng, shrt, byt);
    case 4: case 9: return first(shrt, lng, byt);
    case 5: return first(byt, shrt, lng);
    case 6: return bl.type != ValueType::kNone ? bl : Value::Bool(false);
    case 7: return u64.type != ValueType::kNone ? u64 : Value::UInt64(0);
    default: return Value();
  }
}

}  // namespace

bool GameEventDecoder::Decode(std::string_view message, GameEvent* out) const {
  out->keys.clear();
  int32_t id = -1;
  std::vector<std::string_view> raw_keys;
  ProtoReader r(message);
  while (r.Next()) {
    switch (r.field()) {
      case 2: id = r.ReadInt32(); break;
      case 3: raw_keys.push_back(r.ReadBytes()); break;
      default: r.Skip();
    }
  }
  const GameEventDescriptor* d = Find(id);
  if (!d) return false;
  out->id = id;
  out->name = d->name;
  for (size_t i = 0; i < raw_keys.size() && i < d->keys.size(); ++i) {
    out->keys.push_back({d->keys[i].name, DecodeKey(raw_keys[i], d->keys[i].type)});
  }
  return true;
}

std::string GameEventDecoder::Mismatch(std::string_view message) const {
  int32_t id = -1;
  size_t keys = 0;
  ProtoReader r(message);
  while (r.Next()) {
    switch (r.field()) {
      case 2: id = r.ReadInt32(); break;
      case 3: r.ReadBytes(); ++keys; break;
      default: r.Skip();
    }
  }
  const GameEventDescriptor* d = Find(id);
  if (!d) return "game event " + std::to_string(id) + " has no descriptor";
  if (keys != d->keys.size()) {
    return "game event " + d->name + " carries " + std::to_string(keys) + " keys, its descriptor " +
           std::to_string(d->keys.size());
  }
  return {};
}

}  // namespace korvane::demo

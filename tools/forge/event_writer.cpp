#include "event_writer.h"

#include "proto_writer.h"

namespace korvane::forge {

GameEventBuilder::GameEventBuilder(const demo::GameEventDecoder& events, const std::string& name)
    : descriptor_(events.FindByName(name)) {}

GameEventBuilder& GameEventBuilder::Int(const std::string& key, int64_t v) {
  ints_[key] = v;
  return *this;
}

GameEventBuilder& GameEventBuilder::Float(const std::string& key, float v) {
  floats_[key] = v;
  return *this;
}

GameEventBuilder& GameEventBuilder::String(const std::string& key, std::string v) {
  strings_[key] = std::move(v);
  return *this;
}

GameEventBuilder& GameEventBuilder::AsFloat(const std::string& key, float v) {
  forced_floats_[key] = v;
  return *this;
}

GameEventBuilder& GameEventBuilder::AsFloat(const std::map<std::string, float>& keys) {
  for (const auto& [k, v] : keys) forced_floats_[k] = v;
  return *this;
}

std::string GameEventBuilder::Build() const {
  ProtoWriter m;
  if (!descriptor_) return m.Take();
  m.Int32(2, descriptor_->id);
  for (const demo::GameEventDescriptor::Key& k : descriptor_->keys) {
    ProtoWriter key;
    if (auto forced = forced_floats_.find(k.name); forced != forced_floats_.end()) {
      key.Int32(1, 2);
      key.Float(3, forced->second);
      m.Bytes(3, key.data());
      continue;
    }
    key.Int32(1, k.type);
    auto i = ints_.find(k.name);
    int64_t iv = i == ints_.end() ? 0 : i->second;
    auto f = floats_.find(k.name);
    auto s = strings_.find(k.name);
    // Value fields by key type: 1 string, 2 float, 3 long, 4 short, 5 byte,
    // 6 bool, 7 uint64, 8 long (controller), 9 short (pawn handle).
    switch (k.type) {
      case 1: key.Bytes(2, s == strings_.end() ? "" : s->second); break;
      case 2: key.Float(3, f == floats_.end() ? static_cast<float>(iv) : f->second); break;
      case 3: case 8: key.Int32(4, static_cast<int32_t>(iv)); break;
      case 4: case 9: key.Int32(5, static_cast<int32_t>(iv)); break;
      case 5: key.Int32(6, static_cast<int32_t>(iv)); break;
      case 6: key.Bool(7, iv != 0); break;
      case 7: key.Varint(8, static_cast<uint64_t>(iv)); break;
      default: break;
    }
    m.Bytes(3, key.data());
  }
  return m.Take();
}

}  // namespace korvane::forge

// GameEventBuilder: one legacy game event message, keyed by the template's
// event descriptors (the mirror of demo::GameEventDecoder::Decode).
//
// Every key of the descriptor is written, in descriptor order, with the
// value field its declared type uses; keys not set get zero, false or "".
// Setting a key the descriptor lacks is ignored (builds differ). Events the
// template does not describe cannot be built (ok() is false).
// Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "demo/game_event.h"
#include "entity_writer.h"

namespace korvane::forge {

class GameEventBuilder {
 public:
  GameEventBuilder(const demo::GameEventDecoder& events, const std::string& name);

  bool ok() const { return descriptor_ != nullptr; }
  GameEventBuilder& Int(const std::string& key, int64_t v);
  GameEventBuilder& Float(const std::string& key, float v);
  GameEventBuilder& Bool(const std::string& key, bool v) { return Int(key, v ? 1 : 0); }
  GameEventBuilder& String(const std::string& key, std::string v);
  // Writes the key float-typed whatever the descriptor declares, as a
  // hostile recording may (the decoder follows the type each key carries).
  GameEventBuilder& AsFloat(const std::string& key, float v);
  GameEventBuilder& AsFloat(const std::map<std::string, float>& keys);
  // The message body (inner message type demo::kGameEvent).
  std::string Build() const;

 private:
  const demo::GameEventDescriptor* descriptor_;
  std::map<std::string, int64_t> ints_;
  std::map<std::string, float> floats_;
  std::map<std::string, std::string> strings_;
  std::map<std::string, float> forced_floats_;
};

}  // namespace korvane::forge

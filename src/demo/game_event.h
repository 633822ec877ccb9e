// Game events: the server's named events ("player_death", "round_start", ...)
// sent as legacy game event messages, decoded by the descriptors of the game
// event list into named, typed keys.
//
// Key types: 1 string, 2 float, 3 long, 4 short, 5 byte, 6 bool, 7 uint64,
// 8 long (a player controller), 9 short (a player pawn handle). Integer keys
// become kInt32, uint64 keys kUInt64. A GameEvent is a view valid only during
// the handler call that receives it. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demo/value.h"

namespace korvane::demo {

struct GameEventDescriptor {
  int32_t id = 0;
  std::string name;
  struct Key {
    std::string name;
    int32_t type = 0;
  };
  std::vector<Key> keys;
};

struct GameEvent {
  int32_t id = 0;
  std::string_view name;
  struct Key {
    std::string_view name;
    Value value;
  };
  std::vector<Key> keys;

  // The key's value, or nullopt when the event has no such key.
  std::optional<Value> Get(std::string_view key) const;
};

class GameEventDecoder {
 public:
  // Replaces the descriptors with those of a game event list message.
  void SetDescriptors(std::string_view event_list_message);
  bool has_descriptors() const { return !by_id_.empty(); }
  const GameEventDescriptor* Find(int32_t id) const;
  const GameEventDescriptor* FindByName(std::string_view name) const;

  // Decodes a game event message into *out (reusing its storage). Returns
  // false when the event id has no descriptor. String values point into the
  // message buffer. Throws DecodeError on malformed data.
  bool Decode(std::string_view message, GameEvent* out) const;
  // For strict reading: why the game would never have sent `message` (an
  // event id without a descriptor, keys other than the descriptor lists),
  // or empty when it could have.
  std::string Mismatch(std::string_view message) const;

 private:
  std::unordered_map<int32_t, GameEventDescriptor> by_id_;
};

}  // namespace korvane::demo

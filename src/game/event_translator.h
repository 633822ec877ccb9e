// GameEventTranslator: turns the game's named events ("player_death",
// "bomb_planted", ...) into the typed events of events.h, resolving
// player slots, pawn handles and weapon names against the GameState.
//
// Used by GameParser only. Events the game layer does not report are
// ignored. Not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "demo/game_event.h"
#include "game/events.h"
#include "game/state.h"

namespace korvane::game {

class GameEventTranslator {
 public:
  // Both borrowed; they must outlive the translator.
  GameEventTranslator(const GameState& state, const std::vector<GameHandler*>& handlers)
      : state_(state), handlers_(handlers) {}

  void Translate(const demo::GameEvent& e);
  // Remembers each playing player's health at the end of a frame, so a
  // lethal hit can report the health it actually took.
  void EndFrame();

 private:
  const Player* PlayerKey(const demo::GameEvent& e, std::string_view key);
  Equipment WeaponKey(const demo::GameEvent& e, const Player* holder);
  void Warn(WarningType type, std::string message);
  void Hurt(const demo::GameEvent& e);
  void Death(const demo::GameEvent& e);
  void Blind(const demo::GameEvent& e);
  void Grenade(const demo::GameEvent& e, EquipmentType type, void (GameHandler::*fn)(const GrenadeEvent&));
  void Bomb(const demo::GameEvent& e, void (GameHandler::*fn)(const BombEvent&));

  const GameState& state_;
  const std::vector<GameHandler*>& handlers_;
  std::vector<int32_t> health_;  // by controller index, at the end of the last frame; -1 unknown
  int warnings_ = 0;
};

}  // namespace korvane::game

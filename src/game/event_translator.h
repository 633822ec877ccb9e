// GameEventTranslator: turns the game's named events ("player_death",
// "bomb_planted", ...) into the typed events of events.h, resolving
// player slots, pawn handles and weapon names against the GameState.
//
// Used by GameParser only. Events the game layer does not report are
// ignored. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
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

  // Reads what the event names off the state as it is when the event
  // arrives and keeps the typed event for Flush().
  void Translate(const demo::GameEvent& e);
  // Hands the kept events to the handlers, in arrival order. Recordings send
  // a tick's events ahead of that tick's tick message and entity changes;
  // flushed at the end of the frame, handlers see the events with the tick,
  // clock and state they belong to (a shot with the shooter where it stood
  // when it fired). What the tick's changes take away (a victim's items)
  // is read in Translate.
  void Flush();
  // Keeps a projectile's appearance (thrown) or disappearance in line with
  // the events around it; the projectile is copied, as the state may
  // forget it before Flush().
  void KeepProjectile(const GrenadeProjectile& g, bool thrown);

 private:
  const Player* PlayerKey(const demo::GameEvent& e, std::string_view key);
  Equipment WeaponKey(const demo::GameEvent& e, const Player* holder);
  void Warn(WarningType type, std::string message);
  template <typename Event>
  void Keep(void (GameHandler::*fn)(const Event&), Event ev);
  void Hurt(const demo::GameEvent& e);
  void Death(const demo::GameEvent& e);
  void Blind(const demo::GameEvent& e);
  void Grenade(const demo::GameEvent& e, EquipmentType type, void (GameHandler::*fn)(const GrenadeEvent&));
  void Bomb(const demo::GameEvent& e, void (GameHandler::*fn)(const BombEvent&));

  const GameState& state_;
  const std::vector<GameHandler*>& handlers_;
  std::vector<std::function<void()>> pending_;  // kept events, in arrival order
  int warnings_ = 0;
};

}  // namespace korvane::game

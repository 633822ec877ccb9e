// Small hand-built events and rounds for the highlight, clutch, clip and
// performance tests. Every event is in round 1 unless changed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay::testing {

// The other event builders go through here, so round and tick are set in one place. Strings are
// taken by value and moved on, which lets callers pass literals or temporaries.
inline Event Ev(std::string kind, std::string id, std::int64_t ms, std::string actor = {}, std::string target = {},
                std::string side = {}, std::string target_side = {}, std::string weapon = {}) {
  Event e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.round = 1;
  e.ms = ms;
  // Uses 64 ticks per second. Multiplying first keeps precision and the integer division then
  // truncates: 9900 ms gives 633600 / 1000 = 633.
  e.tick = ms * 64 / 1000;
  e.actor = std::move(actor);
  e.target = std::move(target);
  e.side = std::move(side);
  e.target_side = std::move(target_side);
  e.weapon = std::move(weapon);
  return e;
}

// A kill by a CT player of a T player unless the sides are given.
inline Event Kill(std::string id, std::int64_t ms, std::string killer, std::string victim,
                  std::string weapon = "ak-47", bool headshot = false, std::string side = "CT",
                  std::string victim_side = "T") {
  // Ev takes both sides before the weapon, while this signature has the weapon first. All are
  // strings, so swapped arguments would compile unnoticed.
  Event e = Ev("kill", std::move(id), ms, std::move(killer), std::move(victim), std::move(side),
               std::move(victim_side), std::move(weapon));
  e.headshot = headshot;
  return e;
}

inline Event Shot(std::string id, std::int64_t ms, std::string shooter, std::string weapon = "ak-47",
                  std::string side = "CT") {
  // A shot has no target, so target and target side stay empty.
  return Ev("shot", std::move(id), ms, std::move(shooter), {}, std::move(side), {}, std::move(weapon));
}

inline Event Damage(std::string id, std::int64_t ms, std::string attacker, std::string victim, int damage,
                    std::string weapon = "ak-47", bool headshot = false, std::string side = "CT",
                    std::string victim_side = "T") {
  // Only the event is built; the victim's hp in a frame does not follow from it and must be set by
  // the test.
  Event e = Ev("damage", std::move(id), ms, std::move(attacker), std::move(victim), std::move(side),
               std::move(victim_side), std::move(weapon));
  e.damage = damage;
  e.headshot = headshot;
  return e;
}

inline State Alive(std::string id, std::string side) {
  State s;
  s.id = std::move(id);
  s.side = std::move(side);
  s.alive = true;
  s.hp = 100;
  return s;
}

inline State Dead(std::string id, std::string side) {
  // Starting from Alive keeps the two states alike in everything but alive and hp.
  State s = Alive(std::move(id), std::move(side));
  s.alive = false;
  s.hp = 0;
  return s;
}

inline Frame FrameAt(std::int64_t ms, std::vector<State> players) {
  Frame f;
  f.ms = ms;
  // The same conversion as in Ev, so a frame and an event at the same ms share a tick.
  f.tick = ms * 64 / 1000;
  f.players = std::move(players);
  return f;
}

// Round 1, recorded 0..60000 ms, live from 5000, decided by `winner` at
// `resolved_at` (0 for none).
inline RoundData RoundOf(std::vector<Event> events, std::vector<Frame> frames = {}, std::string winner = "CT",
                         std::int64_t resolved_at = 0) {
  RoundData r;
  // Must stay equal to the round that Ev writes into its events.
  r.number = 1;
  r.start = 0;
  // Events earlier than 5000 therefore fall into freeze time.
  r.live = 5000;
  r.end = 60000;
  r.winner = std::move(winner);
  r.resolved_at = resolved_at;
  r.frames = std::move(frames);
  // Events keep the caller's order; nothing sorts them here, so tests list them by time.
  r.events = std::move(events);
  return r;
}

}  // namespace korvane::replay::testing

// Small hand-built RoundData pieces for the round review tests: events of
// every kind, frames of living players, and a round around them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay/model/model.h"
#include "replay/review/review.h"

namespace korvane::replay::testing {

// A decided round 4 from 0 to 100 s, live at 10 s, resolved at 90 s.
inline RoundData MakeRound() {
  RoundData r;
  r.number = 4;
  r.start = 0;
  r.live = 10000;
  r.end = 100000;
  r.winner = "CT";
  r.resolved_at = 90000;
  return r;
}

inline std::string SideOf(const std::string& player) { return player.rfind("ct", 0) == 0 ? "CT" : "T"; }

// Players are named by side: "ct1", "ct2", ... on CT, "t1", "t2", ... on T.
inline Event Ev(std::string id, std::string kind, std::int64_t ms, std::string actor = {}, std::string target = {}) {
  Event e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.round = 4;
  e.ms = ms;
  e.tick = ms / 16;
  if (!actor.empty()) e.side = SideOf(actor);
  if (!target.empty()) e.target_side = SideOf(target);
  e.actor = std::move(actor);
  e.target = std::move(target);
  return e;
}

inline Event Kill(std::string id, std::int64_t ms, std::string killer, std::string victim,
                  std::string weapon = "ak-47") {
  Event e = Ev(std::move(id), "kill", ms, std::move(killer), std::move(victim));
  e.weapon = std::move(weapon);
  return e;
}

inline Event Damage(std::string id, std::int64_t ms, std::string actor, std::string target, int damage,
                    std::string weapon = "ak-47") {
  Event e = Ev(std::move(id), "damage", ms, std::move(actor), std::move(target));
  e.damage = damage;
  e.weapon = std::move(weapon);
  return e;
}

inline Event Shot(std::string id, std::int64_t ms, std::string actor, std::string weapon = "ak-47",
                  std::optional<double> speed = std::nullopt) {
  Event e = Ev(std::move(id), "shot", ms, std::move(actor));
  e.weapon = std::move(weapon);
  e.speed = speed;
  return e;
}

inline Event Flash(std::string id, std::int64_t ms, std::string actor, std::string target, std::int64_t flash_ms) {
  Event e = Ev(std::move(id), "flash", ms, std::move(actor), std::move(target));
  e.weapon = "flash";
  e.flash_ms = flash_ms;
  return e;
}

inline Event Throw(std::string id, std::int64_t ms, std::string actor, std::string weapon) {
  Event e = Ev(std::move(id), "grenade", ms, std::move(actor));
  e.weapon = std::move(weapon);
  return e;
}

inline Event BombEvent(std::string id, std::string kind, std::int64_t ms, std::string actor,
                       std::optional<Point> position = std::nullopt) {
  Event e = Ev(std::move(id), std::move(kind), ms, std::move(actor));
  e.weapon = "c4";
  e.position = position;
  return e;
}

inline State Alive(std::string id, std::optional<Point> position, std::string weapon = "ak-47") {
  State s;
  s.side = SideOf(id);
  s.id = std::move(id);
  s.position = position;
  s.alive = true;
  s.hp = 100;
  s.weapon = std::move(weapon);
  return s;
}

inline State Dead(std::string id) {
  State s;
  s.side = SideOf(id);
  s.id = std::move(id);
  return s;
}

inline Frame At(std::int64_t ms, std::vector<State> players) {
  Frame f;
  f.ms = ms;
  f.tick = ms / 16;
  f.players = std::move(players);
  return f;
}

inline Trail MakeTrail(const RoundData& round, const Event& throw_event, std::int64_t flight_end, Point landing) {
  Trail t;
  t.id = std::to_string(round.number) + "-" + throw_event.id;
  t.weapon = throw_event.weapon;
  t.points = {TrailPoint{throw_event.ms, Point{0, 0, 0}}, TrailPoint{flight_end, landing}};
  t.flight_end = flight_end;
  return t;
}

// The findings of one kind, in order.
inline std::vector<Advice> OfKind(const std::vector<Advice>& findings, const std::string& kind) {
  std::vector<Advice> out;
  for (const Advice& a : findings) {
    if (a.kind == kind) out.push_back(a);
  }
  return out;
}

inline std::vector<std::string> Kinds(const std::vector<Advice>& findings) {
  std::vector<std::string> out;
  for (const Advice& a : findings) out.push_back(a.kind);
  return out;
}

inline std::vector<std::string> Labels(const Advice& a) {
  std::vector<std::string> out;
  for (const AdvicePoint& p : a.points) out.push_back(p.label);
  return out;
}

}  // namespace korvane::replay::testing

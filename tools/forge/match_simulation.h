// MatchWriter: the forged server's simulation behind WriteMatch (internal).
//
// One instance forges one demo: it owns the entity world and the per-player
// bookkeeping, applies the script's round flow and actions tick by tick and
// writes one packet frame per tick. Split over match_writer.cpp (flow,
// packets) and match_actions.cpp (actions, grenades, players). Throws
// std::invalid_argument for scripts the template cannot carry.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo/demo_messages.h"
#include "demo/entity.h"
#include "demo_writer.h"
#include "entity_world.h"
#include "event_writer.h"
#include "match_state.h"
#include "proto_writer.h"
#include "script.h"
#include "signon_writer.h"
#include "template_demo.h"

namespace korvane::forge::internal {

constexpr uint32_t kOnGround = 1;
constexpr uint32_t kDucking = 2;

// The server's tick message: the tick and its frame timings (in
// microseconds). The timings wander around the recording's own, by a hash of
// the tick, so the field sizes look like a live server's.
inline std::string NetTick(uint32_t tick) {
  uint32_t h = tick * 2654435761u;
  ProtoWriter w;
  w.Varint(1, tick);
  w.Varint(4, 2600 + (h >> 8) % 900);
  w.Varint(5, 3100 + (h >> 16) % 500);
  w.Varint(8, 7000 + (h >> 4) % 600);
  return w.Take();
}

class MatchWriter {
 public:
  MatchWriter(const TemplateDemo& t, const Script& s, DemoWriter& out)
      : t_(t), s_(s), out_(out), world_(t), players_(s.players.size()) {}

  void Run() {
    int frames = WriteSignon(t_, s_, out_);
    Begin();
    size_t next_action = 0;
    for (int32_t tick = 0; tick <= s_.end_tick; ++tick) {
      tick_ = tick;
      RoundFlow();
      while (next_action < s_.actions.size() && s_.actions[next_action].tick <= tick) Apply(s_.actions[next_action++]);
      // The round ends after what ended it: the game sends a kill, a defuse
      // or an explosion before the round_end of the same tick.
      RoundEnd();
      UpdateGrenades();
      FinishReloads();
      UpdatePlayers();
      WritePacket();
      ++frames;
    }
    Status st = out_.Finish(s_.end_tick, 1.0f / static_cast<float>(s_.tickrate), frames + 2);
    if (!st.ok()) throw std::runtime_error(st.message());
  }

 private:
  float Time() const { return static_cast<float>(s_.start_tick + tick_) / static_cast<float>(s_.tickrate); }
  int32_t Pawn(int p) const { return kPawnBase + p; }
  int32_t Controller(int p) const { return p + 1; }
  uint64_t PawnHandle(int p) const { return world_.Handle(Pawn(p)); }

  GameEventBuilder Event(const std::string& name) { return GameEventBuilder(t_.events, name); }
  void Emit(const GameEventBuilder& e) {
    if (e.ok()) events_.push_back(e.Build());
  }
  // The "userid" and "userid_pawn" pair (or another prefix) of a player.
  void Who(GameEventBuilder& e, const std::string& key, int p) {
    e.Int(key, p);
    e.Int(key + "_pawn", p >= 0 ? static_cast<int64_t>(PawnHandle(p)) : -1);
  }

  // The map's own world as the template's sign-on has it (world, player
  // resource, vote controllers, bomb targets, props, cameras, ...), with
  // the recorded values: everything but what the forge makes itself (the
  // players' controllers and pawns, their weapons, the teams and the rules)
  // and what belongs to those. Handles into what is left out hold no entity.
  void CarryWorld() {
    static const std::set<std::string> own = {"CCSPlayerController", "CCSPlayerPawn", "CCSObserverPawn", "CCSTeam",
                                              "CCSGameRulesProxy"};
    auto forged_slot = [](int32_t i) {
      return (i >= 1 && i <= 64) || (i >= kTeamBase && i < kTeamBase + 4) || i == kRulesIndex ||
             (i >= kPawnBase && i < kPawnBase + 64);
    };
    std::set<int32_t> skipped, carried;
    for (const TemplateEntity& e : t_.population) {
      if (own.count(e.class_name) || forged_slot(e.index)) skipped.insert(e.index);
    }
    auto handle_target = [](const PropValue& v) { return static_cast<int32_t>(v.value.u64 & demo::kEntityIndexMask); };
    for (const TemplateEntity& e : t_.population) {
      if (skipped.count(e.index)) continue;
      bool owned = false;
      for (const auto& [name, v] : e.props) {
        if (name == "m_hOwnerEntity" && v.value.u64 != demo::kInvalidHandle && skipped.count(handle_target(v))) owned = true;
      }
      if (owned) skipped.insert(e.index);
      else carried.insert(e.index);
    }
    for (const TemplateEntity& e : t_.population) {
      if (!carried.count(e.index)) continue;
      std::vector<std::pair<std::string, PropValue>> props = e.props;
      for (auto& [name, v] : props) {
        size_t dot = name.rfind('.');
        bool handle = name.compare(dot == std::string::npos ? 0 : dot + 1, 3, "m_h") == 0 &&
                      v.value.type == demo::ValueType::kUInt64 && v.value.u64 <= 0xFFFFFFFFull;
        if (handle && v.value.u64 != demo::kInvalidHandle && !carried.count(handle_target(v))) {
          v = PropValue::Of(demo::Value::UInt64(demo::kInvalidHandle));
        }
      }
      world_.CreateAs(e.index, e.class_name, e.serial, props);
      pool_.Reserve(e.index);
    }
  }

  void Begin() {
    CarryWorld();
    const char* team_names[4] = {"Unassigned", "Spectator", "TERRORIST", "CT"};
    for (int i = 0; i < 4; ++i) {
      world_.Create(kTeamBase + i, "CCSTeam");
      world_.SetUInt(kTeamBase + i, "m_iTeamNum", static_cast<uint64_t>(i));
      world_.Set(kTeamBase + i, "m_szTeamname", PropValue::String(team_names[i]));
      world_.SetInt(kTeamBase + i, "m_iScore", 0);
    }
    SetScores();
    world_.Create(kRulesIndex, "CCSGameRulesProxy");
    SetPhase(2);
    for (size_t i = 0; i < players_.size(); ++i) {
      int p = static_cast<int>(i);
      players_[i].team = s_.players[i].team;
      world_.Create(Controller(p), "CCSPlayerController");
      world_.Create(Pawn(p), "CCSPlayerPawn");
      world_.Set(Controller(p), "m_iszPlayerName", PropValue::String(s_.players[i].name));
      world_.Set(Controller(p), "m_steamID", PropValue::Of(demo::Value::UInt64(s_.players[i].steamid)));
      world_.SetUInt(Controller(p), "m_hPlayerPawn", PawnHandle(p));
      world_.SetUInt(Controller(p), "m_hPawn", PawnHandle(p));
      world_.SetIfKnown(Controller(p), "m_hObserverPawn", PropValue::Of(demo::Value::UInt64(PawnHandle(p))));
      world_.SetIfKnown(Controller(p), "m_hOriginalControllerOfCurrentPawn", PropValue::Of(demo::Value::UInt64(world_.Handle(Controller(p)))));
      world_.SetUInt(Controller(p), "m_iConnected", 0);
      // As the game sends it: a bot's difficulty, -1 for a human.
      world_.SetIfKnown(Controller(p), "m_iPawnBotDifficulty", PropValue::Of(demo::Value::Int32(s_.players[i].bot ? 0 : -1)));
      MakePawn(p);
    }
    // Each controller also has its observer pawn, as in the game.
    for (size_t i = 0; i < players_.size(); ++i) {
      int32_t observer = NewEntity("CCSObserverPawn");
      world_.SetIfKnown(observer, "m_hController", PropValue::Of(demo::Value::UInt64(world_.Handle(Controller(static_cast<int>(i))))));
    }
  }

  void MakePawn(int p) {
    world_.SetUInt(Pawn(p), "m_hController", world_.Handle(Controller(p)));
    world_.SetBool(Pawn(p), "CBodyComponent", true);
  }

  // The club playing as `team` (0 started as T).
  int Club(int team) const { return (team == 2) == (swaps_ % 2 == 0) ? 0 : 1; }

  // Each side's team entity shows its club: total, per half and overtime, and name.
  void SetScores() {
    for (int team = 2; team <= 3; ++team) {
      int club = Club(team);
      world_.SetInt(kTeamBase + team, "m_iScore", score_[team]);
      world_.SetIfKnown(kTeamBase + team, "m_scoreFirstHalf", PropValue::Of(demo::Value::Int32(half_score_[club][0])));
      world_.SetIfKnown(kTeamBase + team, "m_scoreSecondHalf", PropValue::Of(demo::Value::Int32(half_score_[club][1])));
      world_.SetIfKnown(kTeamBase + team, "m_scoreOvertime", PropValue::Of(demo::Value::Int32(half_score_[club][2])));
      if (!s_.clans[static_cast<size_t>(club)].empty()) {
        world_.SetIfKnown(kTeamBase + team, "m_szClanTeamname", PropValue::String(s_.clans[static_cast<size_t>(club)]));
      }
    }
  }
  // The game's phase: first half, second half (and overtime), match ended.
  void SetPhase(int phase) { world_.SetIfKnown(kRulesIndex, "m_pGameRules.m_gamePhase", PropValue::Of(demo::Value::Int32(phase))); }

  void RoundFlow() {
    const char* rules = "m_pGameRules.";
    auto R = [&](const char* name) { return std::string(rules) + name; };
    world_.SetBool(kRulesIndex, R("m_bWarmupPeriod"), tick_ < s_.warmup_end);
    world_.SetBool(kRulesIndex, R("m_bHasMatchStarted"), tick_ >= s_.match_start);
    if (tick_ == s_.match_start && tick_ > 0) Emit(Event("begin_new_match"));
    for (const ScriptRound& r : s_.rounds) {
      if (tick_ == r.start) {
        world_.SetBool(kRulesIndex, R("m_bFreezePeriod"), true);
        world_.SetFloat(kRulesIndex, R("m_fRoundStartTime"), Time() + static_cast<float>(r.freeze_end - r.start) / static_cast<float>(s_.tickrate));
        world_.SetInt(kRulesIndex, R("m_iRoundWinStatus"), 0);
        world_.SetBool(kRulesIndex, R("m_bBombPlanted"), false);
        Respawn();
        Emit(Event("round_prestart"));
        Emit(Event("round_start").Int("timelimit", 115).Int("fraglimit", 0).String("objective", "BOMB TARGET"));
        Emit(Event("round_poststart"));
        Announce(r);
      }
      if (tick_ == r.freeze_end) {
        world_.SetBool(kRulesIndex, R("m_bFreezePeriod"), false);
        Emit(Event("round_freeze_end"));
        if (&r == &s_.rounds.front()) Emit(Event("round_announce_match_start"));
      }
      if (tick_ == r.official_end && r.end != s_.match_end) {
        ClearRound();
        Emit(Event("round_officially_ended"));
      }
    }
  }

  // The announcer's calls at a round's start: the last round of the first
  // half (twelve played), a match point (a side one win from thirteen), the
  // final round (twelve each).
  void Announce(const ScriptRound& r) {
    if (&r == &s_.rounds.front()) return;
    int high = std::max(score_[2], score_[3]);
    if (score_[2] == 12 && score_[3] == 12) Emit(Event("round_announce_final"));
    else if (high == 12) Emit(Event("round_announce_match_point"));
    if (rounds_played_ == 11) Emit(Event("round_announce_last_round_half"));
  }

  void RoundEnd() {
    for (const ScriptRound& r : s_.rounds) {
      if (tick_ != r.end) continue;
      ++score_[r.winner];
      ++half_score_[Club(r.winner)][std::min(swaps_, 2)];
      ++rounds_played_;
      SetScores();
      world_.SetInt(kRulesIndex, "m_pGameRules.m_iRoundWinStatus", r.winner);
      world_.SetInt(kRulesIndex, "m_pGameRules.m_eRoundWinReason", r.reason);
      world_.SetInt(kRulesIndex, "m_pGameRules.m_totalRoundsPlayed", rounds_played_);
      Emit(Event("round_end").Int("winner", r.winner).Int("reason", r.reason).Int("legacy", 0).AsFloat(r.float_keys));
    }
    if (tick_ == s_.match_end) {
      // The match is won with this round: the win panel, and the game ends.
      SetPhase(5);
      world_.SetIfKnown(kRulesIndex, "m_pGameRules.m_bGameRestart", PropValue::Of(demo::Value::Bool(false)));
      Emit(Event("cs_win_panel_match"));
    }
  }

  void Respawn() {
    for (size_t i = 0; i < players_.size(); ++i) {
      if (!players_[i].connected) continue;
      players_[i].alive = true;
      players_[i].health = 100;
      players_[i].flash = 0;
    }
  }

  // The round's leftovers go: projectiles, fires, a planted or dropped bomb.
  void ClearRound() {
    for (FlyingGrenade& g : grenades_) Remove(g);
    grenades_.clear();
    if (planted_ >= 0) Free(planted_);
    planted_ = -1;
    if (ground_c4_ >= 0) Free(ground_c4_);
    ground_c4_ = -1;
  }

  void Free(int32_t index) {
    if (index < 0) return;
    ammo_.erase(index);
    world_.Delete(index);
    pool_.Give(index, tick_);
  }

  int32_t NewEntity(const std::string& cls) {
    int32_t i = pool_.Take(tick_);
    if (i < 0) throw std::invalid_argument("too many entities at tick " + std::to_string(tick_));
    world_.Create(i, cls);
    return i;
  }

  void Apply(const Action& a);
  void Give(int p, const std::string& weapon);
  // item_equip for the player's active weapon (none when empty-handed).
  void Equip(int p);
  bool InFreezeTime() const {
    for (const ScriptRound& r : s_.rounds) {
      if (tick_ >= r.start && tick_ < r.freeze_end) return true;
    }
    return false;
  }
  void Drop(int p, const std::string& weapon, bool to_ground);
  void Kill(const Action& a);
  // The player's weapons go with the pawn; a carried bomb falls.
  void Disarm(int p);
  // A player leaving mid-match and coming back: the game's connection
  // events, the controller's state and pawn handles, the pawn removed and
  // later made anew (a new serial) on the same controller.
  void Disconnect(int p);
  void Reconnect(int p);
  void Hurt(const Action& a);
  void Bomb(const Action& a);
  void Throw(const Action& a);
  void Remove(FlyingGrenade& g);
  void UpdateGrenades();
  void UpdatePlayers();
  void UpdateTeams();
  void Animate(int p, bool moving);
  // The length of a list property of the template's live entity of `cls`.
  int TemplateCount(const std::string& cls, const std::string& list) const;
  void Steps(int p, const Waypoint& at, bool ground, bool quiet);
  void SetState(const Action& a);
  void LightFires(int32_t inferno, int count, const Waypoint& at);
  // True once a waypoint after `since` has been reached: it takes the pose back.
  bool PosedUntilWaypoint(const std::vector<Waypoint>& moves, int32_t since) const {
    auto next = std::upper_bound(moves.begin(), moves.end(), since, [](int32_t t, const Waypoint& w) { return t < w.tick; });
    return next != moves.end() && next->tick <= tick_;
  }
  void Look(const Action& a);
  void Skin(const Action& a);
  void Pose(const Action& a);
  // The entity of the named carried weapon (the active one when empty).
  int32_t Carried(const Action& a);
  // An attribute list holding only the paint kit (attribute definition 6).
  void SetPaintAttribute(int32_t index, uint32_t paint);
  // The magazine: a shot takes a round from the clip; a reload begun fills
  // the clip from the reserve when its time is up, unless the weapon is gone
  // or the reload was broken off first.
  void SetAmmo(int32_t index, int clip, int reserve);
  void Shoot(const Action& a);
  void Reload(const Action& a);
  void FinishReloads();

  // A tick's packet in the server's order: the tick's game events, the tick
  // message, then the entity changes.
  void WritePacket() {
    PacketBuilder p;
    for (const std::string& e : events_) p.Add(demo::kGameEvent, e);
    events_.clear();
    p.Add(demo::kNetTick, NetTick(static_cast<uint32_t>(s_.start_tick + tick_)));
    PacketEntitiesBuilder entities(t_.class_id_bits);
    // Every tick carries an entity message, changes or not: the client's
    // per-tick state (and the npm parser's per-tick rows) hang off it.
    world_.Flush(&entities);
    p.Add(demo::kSvcPacketEntities, entities.Build(!first_, 2048));
    first_ = false;
    out_.Frame(static_cast<uint32_t>(demo::DemoCommand::kPacket), tick_, p.Build());
  }

  const TemplateDemo& t_;
  const Script& s_;
  DemoWriter& out_;
  EntityWorld world_;
  std::vector<PlayerState> players_;
  std::vector<FlyingGrenade> grenades_;
  std::vector<std::string> events_;
  IndexPool pool_;
  int32_t tick_ = 0;
  int score_[4] = {0, 0, 0, 0};
  int rounds_played_ = 0;
  int swaps_ = 0;               // side changes so far
  int half_score_[2][3] = {};   // per club: first half, second half, overtime
  int32_t planted_ = -1;
  int32_t ground_c4_ = -1;
  struct Magazine {
    int clip = 0, reserve = 0, size = 0;
    int32_t reload_done = -1;  // the tick a reload in progress completes
  };
  std::map<int32_t, Magazine> ammo_;  // by weapon entity
  bool first_ = true;
};

}  // namespace korvane::forge::internal

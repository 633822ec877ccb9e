// Parse over scripted matches forged as real demos: the round state machine
// (discarded round, start with an official end, start while a round is
// current, last round without an end), kill frames and the 90 ms grid,
// events with their numbering and drop rules, shot speed, witnesses, bomb
// statuses, defuse timing, trails and utility effects, motion and visuals,
// the roster, coverage and warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "game/parser.h"
#include "replay/parse/parse_test_util.h"
#include "replay/model/json.h"
#include "replay/parse/names.h"

namespace korvane::replay {
namespace {

using testing::ForgeAndParse;
using testing::Ms;
using testing::Parsed;
using testing::ScriptOf;

// Four players (two T, two CT, one of them a bot) over four scripted rounds.
//   tick 5:     a round that starts and ends in one step (no frames: dropped)
//   10..700:    round 1; freeze time to 74; shots, a hurt, flashes, kills at
//               203/204 (one a team kill), grenades; won by T at 600; a kill
//               at 620 after the end
//   700:        the official end and round 2's start in one step: round 2
//               begins at its freeze-time end (760)
//   760..1400:  round 2; every bomb status; defuse timing read; won by CT at
//               1200; the bomb explodes at 1250 after the end; no official end
//   1400:       round 3 starts while round 2 is current
//   1400..1800: round 3; a defuse with a 0.5 s defuse length; never ends
const char* kFlowScript = R"({
 "map": "de_dust2", "tickrate": 64, "start_tick": 1000, "end_tick": 1800,
 "players": [{"name": "alpha", "steamid": "76561198000000001", "team": 2},
             {"name": "bravo", "steamid": "76561198000000002", "team": 2},
             {"name": "charlie", "steamid": "76561198000000003", "team": 3},
             {"name": "delta", "bot": true, "team": 3}],
 "rounds": [{"start": 5, "freeze_end": 5, "end": 5, "winner": 3, "official_end": 5},
            {"start": 10, "freeze_end": 74, "end": 600, "winner": 2, "reason": 9, "official_end": 700},
            {"start": 700, "freeze_end": 760, "end": 1200, "winner": 3, "reason": 7, "official_end": 99999},
            {"start": 1400, "freeze_end": 1464, "end": 99999, "winner": 2, "official_end": 99999}],
 "moves": [{"player": 0, "tick": 0, "x": -1000, "y": 0, "z": 0, "yaw": 10, "pitch": -5},
           {"player": 0, "tick": 1800, "x": 2600, "y": 0, "z": 0, "yaw": 10, "pitch": -5},
           {"player": 1, "tick": 0, "x": -500, "y": -500, "z": 10},
           {"player": 2, "tick": 0, "x": 500, "y": 500, "z": 0},
           {"player": 2, "tick": 1000, "x": 500, "y": 500, "z": 0, "ground": false},
           {"player": 2, "tick": 1030, "x": 500, "y": 500, "z": 40, "ground": false},
           {"player": 2, "tick": 1060, "x": 500, "y": 500, "z": 0, "ground": true},
           {"player": 3, "tick": 0, "x": 900, "y": 1200, "z": -20}],
 "actions": [
   {"tick": 10, "type": "shot", "player": 0, "weapon": "glock"},
   {"tick": 20, "type": "give", "player": 0, "weapon": "ak47"},
   {"tick": 20, "type": "give", "player": 1, "weapon": "ak47"},
   {"tick": 20, "type": "give", "player": 2, "weapon": "m4a1_silencer"},
   {"tick": 20, "type": "give", "player": 3, "weapon": "m4a1"},
   {"tick": 21, "type": "give", "player": 2, "weapon": "smokegrenade"},
   {"tick": 21, "type": "give", "player": 2, "weapon": "hegrenade"},
   {"tick": 22, "type": "switch", "player": 2, "weapon": "m4a1_silencer"},
   {"tick": 30, "type": "state", "player": 0, "key": "weapon:m_nFallbackPaintKit", "value": 44},
   {"tick": 30, "type": "state", "player": 0, "key": "m_flViewmodelOffsetX", "value": 2.5},
   {"tick": 30, "type": "state", "player": 0, "key": "m_flViewmodelOffsetY", "value": -1},
   {"tick": 30, "type": "state", "player": 0, "key": "m_flViewmodelOffsetZ", "value": -2},
   {"tick": 30, "type": "state", "player": 1, "key": "m_flViewmodelOffsetX", "value": 100},
   {"tick": 30, "type": "state", "player": 1, "key": "m_flViewmodelOffsetY", "value": 1},
   {"tick": 30, "type": "state", "player": 1, "key": "m_flViewmodelOffsetZ", "value": 1},
   {"tick": 40, "type": "shot", "player": 0},
   {"tick": 90, "type": "state", "player": 0, "key": "weapon:m_bInReload", "value": 1},
   {"tick": 130, "type": "state", "player": 0, "key": "weapon:m_bInReload", "value": 0},
   {"tick": 100, "type": "grenade", "player": 2, "grenade": "smoke",
    "path": [[100, 500, 500, 64], [164, 800, 600, 0]], "detonate": 164},
   {"tick": 110, "type": "grenade", "player": 1, "grenade": "he",
    "path": [[110, 100, 100, 64], [150, 0, 0, 0]], "detonate": 150},
   {"tick": 120, "type": "grenade", "player": 0, "grenade": "flash",
    "path": [[120, -900, 0, 64], [140, 10, 20, 30]], "detonate": 140},
   {"tick": 130, "type": "grenade", "player": 1, "grenade": "molotov",
    "path": [[130, -500, -500, 64], [170, -400, -400, 0]], "detonate": 170, "expire": 300},
   {"tick": 150, "type": "hurt", "player": 0, "victim": 2, "damage": 30, "hitgroup": 1, "weapon": "ak47"},
   {"tick": 160, "type": "flash", "player": 1, "victim": 2, "duration": 2.5},
   {"tick": 165, "type": "flash", "victim": 3, "duration": 1.25},
   {"tick": 170, "type": "spotted", "player": 0, "victim": 3, "spotted": true},
   {"tick": 170, "type": "spotted", "player": 0, "victim": 2, "spotted": true},
   {"tick": 170, "type": "spotted", "player": 0, "victim": 1, "spotted": true},
   {"tick": 170, "type": "spotted", "player": 1, "victim": 1, "spotted": true},
   {"tick": 203, "type": "kill", "player": 0, "victim": 2, "weapon": "ak47", "headshot": true},
   {"tick": 204, "type": "kill", "player": 1, "victim": 0, "weapon": "ak47"},
   {"tick": 620, "type": "kill", "player": 3, "victim": 1, "weapon": "m4a1"},
   {"tick": 710, "type": "grenade", "player": 3, "grenade": "he",
    "path": [[710, 900, 1200, 64], [780, 0, 0, 0]], "detonate": 780},
   {"tick": 765, "type": "give", "player": 0, "weapon": "c4"},
   {"tick": 800, "type": "bomb", "player": 0, "action": "pickup"},
   {"tick": 820, "type": "bomb", "player": 0, "action": "drop"},
   {"tick": 840, "type": "bomb", "player": 1, "action": "pickup"},
   {"tick": 860, "type": "bomb", "player": 1, "action": "plant_begin", "site": 0},
   {"tick": 880, "type": "bomb", "player": 1, "action": "plant_abort"},
   {"tick": 900, "type": "bomb", "player": 1, "action": "plant_begin", "site": 0},
   {"tick": 920, "type": "bomb", "player": 1, "action": "planted", "site": 0, "x": 100, "y": 200, "z": 10, "duration": 5},
   {"tick": 950, "type": "bomb", "player": 2, "action": "defuse_begin", "duration": 5},
   {"tick": 970, "type": "bomb", "player": 2, "action": "defuse_abort"},
   {"tick": 1100, "type": "bomb", "player": 2, "action": "defused", "site": 0},
   {"tick": 1250, "type": "bomb", "action": "exploded", "site": 0},
   {"tick": 1410, "type": "give", "player": 0, "weapon": "c4"},
   {"tick": 1480, "type": "bomb", "player": 0, "action": "plant_begin", "site": 1},
   {"tick": 1500, "type": "bomb", "player": 0, "action": "planted", "site": 1, "x": 300, "y": 300, "z": 0, "duration": 0.5},
   {"tick": 1520, "type": "bomb", "player": 3, "action": "defuse_begin", "duration": 0.5},
   {"tick": 1700, "type": "bomb", "action": "exploded", "site": 1}
 ]})";

const std::string kAlpha = "76561198000000001", kBravo = "76561198000000002", kCharlie = "76561198000000003",
                  kDelta = "bot-3";

class ParseFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { parsed_ = new Parsed(ForgeAndParse(ScriptOf(kFlowScript))); }
  static void TearDownTestSuite() {
    delete parsed_;
    parsed_ = nullptr;
  }
  const Parsed& p() const { return *parsed_; }
  const RoundData& round(size_t i) const { return p().rounds.at(i); }
  // Every event of the match in recording order.
  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const RoundData& r : p().rounds) out.insert(out.end(), r.events.begin(), r.events.end());
    return out;
  }
  std::vector<Event> events(const std::string& kind) const {
    std::vector<Event> out;
    for (const Event& e : events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The first frame of round i at or after ms.
  const Frame& FrameFrom(size_t i, std::int64_t ms) const {
    for (const Frame& x : round(i).frames) {
      if (x.ms >= ms) return x;
    }
    ADD_FAILURE() << "no frame from " << ms;
    return round(i).frames.back();
  }
  // The last frame of round i at or before ms.
  const Frame& FrameAt(size_t i, std::int64_t ms) const {
    const Frame* f = nullptr;
    for (const Frame& x : round(i).frames) {
      if (x.ms <= ms) f = &x;
    }
    EXPECT_NE(f, nullptr);
    return *f;
  }
  static const State* StateOf(const Frame& f, const std::string& id) {
    for (const State& s : f.players) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  static Parsed* parsed_;
};
Parsed* ParseFlow::parsed_ = nullptr;

TEST_F(ParseFlow, RoundsFollowTheStateMachine) {
  ASSERT_TRUE(p().status.ok()) << p().status.ToString();
  ASSERT_EQ(p().rounds.size(), 3u);
  ASSERT_EQ(p().match.rounds.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p().match.rounds[i], static_cast<const Round&>(round(i)));
    EXPECT_EQ(round(i).number, static_cast<int>(i) + 1);  // the dropped round's number is reused
    EXPECT_LE(round(i).start, round(i).live);
    EXPECT_LE(round(i).live, round(i).end);
    EXPECT_LT(round(i).start, round(i).end);
    EXPECT_FALSE(round(i).frames.empty());
  }
  const RoundData& r1 = round(0);
  EXPECT_EQ(r1.start, Ms(10));
  EXPECT_EQ(r1.live, Ms(74));
  EXPECT_EQ(r1.end, Ms(700));
  EXPECT_EQ(r1.winner, "T");
  EXPECT_EQ(r1.resolved_at, Ms(600));
  EXPECT_EQ(r1.ct, 1);  // the dropped round was won by CT
  EXPECT_EQ(r1.t, 1);
  // The start that came with the official end was ignored: round 2 begins
  // at its freeze-time end.
  const RoundData& r2 = round(1);
  EXPECT_EQ(r2.start, Ms(760));
  EXPECT_EQ(r2.live, Ms(760));
  EXPECT_EQ(r2.end, Ms(1400));
  EXPECT_EQ(r2.winner, "CT");
  EXPECT_EQ(r2.resolved_at, Ms(1200));
  EXPECT_EQ(r2.ct, 2);
  EXPECT_EQ(r2.t, 1);
  // The start while round 2 was current finished it and started round 3 in
  // the same step.
  const RoundData& r3 = round(2);
  EXPECT_EQ(r3.start, Ms(1400));
  EXPECT_EQ(r3.frames.front().ms, Ms(1400));
  EXPECT_EQ(r3.live, Ms(1464));
  EXPECT_EQ(r3.end, Ms(1800));
  EXPECT_EQ(r3.winner, "");
  EXPECT_EQ(r3.resolved_at, 0);
  EXPECT_EQ(p().match.warnings, std::vector<std::string>{"最后一回合缺少结束事件，比分仅覆盖已结束回合"});
  std::string json = ToJson(static_cast<const Round&>(r3));
  EXPECT_EQ(json.find("winner"), std::string::npos);
  EXPECT_EQ(json.find("resolvedAt"), std::string::npos);
}

TEST_F(ParseFlow, MatchSummary) {
  const Match& m = p().match;
  EXPECT_EQ(m.schema, 1);
  EXPECT_EQ(m.roster_version, 1);
  EXPECT_EQ(m.visual_version, 5);
  EXPECT_EQ(m.parser, kParserName);
  EXPECT_EQ(m.map, "de_dust2");
  EXPECT_EQ(m.game_version, "build 10772 / patch 14160");
  EXPECT_EQ(m.tick_rate, 64);
  std::vector<Player> want = {{kAlpha, "alpha", "T"}, {kBravo, "bravo", "T"}, {kCharlie, "charlie", "CT"},
                              {kDelta, "delta", "CT"}};
  EXPECT_EQ(m.players, want);
  // Bounds: every living player's recorded x and y.
  EXPECT_LE(m.bounds.min_x, -1000 + 2.0 * 3600 / 1800 * 10);
  EXPECT_GE(m.bounds.max_x, 2000);
  EXPECT_EQ(m.bounds.min_y, -500);
  EXPECT_EQ(m.bounds.max_y, 1200);
  EXPECT_EQ(m.coverage.size(), 31u);
  EXPECT_EQ(m.coverage.at("gameVersion"), "1 条观测");
  EXPECT_EQ(m.coverage.at("visibility"), "仅使用 Demo 的标记证据，无法重建完整感知");
  EXPECT_EQ(m.coverage.at("defuseTiming"), "1 条观测");
  EXPECT_EQ(m.coverage.at("kill"), "2 条观测");
  EXPECT_EQ(m.coverage.at("killFrame"), "2 条观测");
  EXPECT_EQ(m.coverage.at("smokeEffect"), "1 条观测");
  EXPECT_EQ(m.coverage.at("smokeExpiry"), "未观测到");
  EXPECT_EQ(m.coverage.at("hegrenadeEffect"), "1 条观测");
  EXPECT_EQ(m.coverage.at("flashEffect"), "1 条观测");
  EXPECT_EQ(m.coverage.at("firePatches"), "24 条观测");  // the molotov's burning patches, frame by frame
  EXPECT_EQ(m.coverage.at("flash"), "2 条观测");
  EXPECT_EQ(m.coverage.at("damage"), "1 条观测");
  EXPECT_EQ(m.coverage.at("position"), m.coverage.at("orientation"));
  EXPECT_NE(m.coverage.at("trajectory"), "未观测到");
  EXPECT_NE(m.coverage.at("c4"), "未观测到");
  EXPECT_NE(m.coverage.at("grounded"), "未观测到");
  EXPECT_NE(m.coverage.at("motion"), "未观测到");
  // Per-player names seen in only some living snapshots carry the ratio.
  EXPECT_NE(m.coverage.at("viewOffset").find("个存活快照"), std::string::npos);
  EXPECT_NE(m.coverage.at("weaponPaint").find("个存活快照"), std::string::npos);
}

TEST_F(ParseFlow, EventsAreNumberedInRecordingOrderAndDroppedOutsideRounds) {
  std::vector<Event> all = events();
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, std::to_string(i + 1));
  for (const RoundData& r : p().rounds) {
    for (const Event& e : r.events) {
      EXPECT_EQ(e.round, r.number);
      EXPECT_GE(e.ms, r.start);
      if (!r.winner.empty()) {
        EXPECT_LE(e.ms, r.resolved_at);
      }
    }
  }
  // The kill after the round end is not recorded; the next event takes the
  // next number.
  std::vector<Event> kills = events("kill");
  ASSERT_EQ(kills.size(), 2u);
  for (const Event& k : kills) EXPECT_NE(k.ms, Ms(620));
  // Events during freeze time are recorded: the shots at 10 and 40; the four
  // grenade throws are shots too, as the game reports them.
  std::vector<Event> shots = events("shot");
  ASSERT_EQ(shots.size(), 6u);
  EXPECT_EQ(shots[0].ms, Ms(10));
  // The in-game tick is that of the packet the event came in (recording
  // tick 10, as the npm parser numbers it, from start tick 1000), although
  // a packet's events come before its tick message, as in the game's
  // recordings.
  EXPECT_EQ(shots[0].tick, 1010);
  EXPECT_EQ(shots[0].weapon, "glock-18");  // named by the event: nothing in hand yet
  EXPECT_EQ(shots[0].side, "T");
  EXPECT_FALSE(shots[0].speed);  // no position sample yet in the round
  // Moving 128 units per second: the event sees the shooter where the
  // tick's entity changes (which follow the events in the packet) put it.
  ASSERT_TRUE(shots[1].speed);
  EXPECT_NEAR(*shots[1].speed, 128, 1);
  std::vector<std::pair<std::string, std::int64_t>> throws;
  for (size_t i = 2; i < shots.size(); ++i) throws.emplace_back(shots[i].weapon, shots[i].ms);
  EXPECT_EQ(throws, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"smoke", Ms(100)}, {"hegrenade", Ms(110)}, {"flash", Ms(120)}, {"molotov", Ms(130)}}));
  // The bomb explosion after round 2's end is dropped; round 3's is kept.
  std::vector<Event> exploded = events("c4_exploded");
  ASSERT_EQ(exploded.size(), 1u);
  EXPECT_EQ(exploded[0].round, 3);
  EXPECT_EQ(exploded[0].actor, "");
  EXPECT_EQ(exploded[0].weapon, "c4");
}

TEST_F(ParseFlow, ShotsDamageFlashesAndKills) {
  std::vector<Event> damage = events("damage");
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0].actor, kAlpha);
  EXPECT_EQ(damage[0].target, kCharlie);
  EXPECT_EQ(damage[0].side, "T");
  EXPECT_EQ(damage[0].target_side, "CT");
  EXPECT_EQ(damage[0].damage, 30);
  EXPECT_TRUE(damage[0].headshot);
  EXPECT_EQ(damage[0].weapon, "ak-47");

  std::vector<Event> flashes = events("flash");
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[0].actor, kBravo);
  EXPECT_EQ(flashes[0].target, kCharlie);
  EXPECT_EQ(flashes[0].weapon, "flash");
  EXPECT_EQ(flashes[0].flash_ms, 2500);
  EXPECT_EQ(flashes[1].actor, "");  // no attacker: recorded without actor
  EXPECT_EQ(flashes[1].side, "");
  EXPECT_EQ(flashes[1].target, kDelta);
  EXPECT_EQ(flashes[1].flash_ms, 1250);

  std::vector<Event> kills = events("kill");
  ASSERT_EQ(kills.size(), 2u);
  const Event& k = kills[0];
  EXPECT_EQ(k.ms, Ms(203));
  EXPECT_EQ(k.actor, kAlpha);
  EXPECT_EQ(k.target, kCharlie);
  EXPECT_TRUE(k.headshot);
  EXPECT_EQ(k.weapon, "ak-47");
  // The victim's living teammate who had the killer spotted; not the victim,
  // not the killer's own teammate.
  EXPECT_EQ(k.witnesses, std::vector<std::string>{kDelta});
  ASSERT_TRUE(k.position);
  EXPECT_NEAR(k.position->x, 500, 0.01);
  EXPECT_NEAR(k.position->y, 500, 0.01);
  // The death event comes before the tick's entity changes, as in the game's
  // recordings: the victim still holds the HE grenade it did not throw.
  EXPECT_EQ(k.utility, std::vector<std::string>{"hegrenade"});
  // A team kill has no witnesses, even with the killer spotted by a teammate.
  const Event& team = kills[1];
  EXPECT_EQ(team.actor, kBravo);
  EXPECT_EQ(team.target, kAlpha);
  EXPECT_EQ(team.side, "T");
  EXPECT_EQ(team.target_side, "T");
  EXPECT_TRUE(team.witnesses.empty());
  EXPECT_FALSE(team.headshot);
}

TEST_F(ParseFlow, KillFramesSitBetweenTheRegularGrid) {
  std::set<std::int64_t> kill_ms;
  for (const Event& k : events("kill")) kill_ms.insert(k.ms);
  for (const RoundData& r : p().rounds) {
    SCOPED_TRACE(r.number);
    std::int64_t last_regular = r.frames.front().ms;
    EXPECT_EQ(last_regular, r.start);  // the first step of a round records a frame
    for (size_t i = 1; i < r.frames.size(); ++i) {
      const Frame& f = r.frames[i];
      ASSERT_GT(f.ms, r.frames[i - 1].ms);  // never repeats a frame's ms
      if (f.ms - last_regular >= 90) {
        // Regular frames stay on the grid: every 64-tick step is sampled, so
        // the gap to the previous regular frame is under 90 + one tick.
        EXPECT_LT(f.ms - last_regular, 90 + 16);
        last_regular = f.ms;
      } else {
        EXPECT_EQ(kill_ms.count(f.ms), 1u) << "frame at " << f.ms << " is neither regular nor a kill frame";
      }
    }
  }
  for (std::int64_t ms : kill_ms) {
    bool found = false;
    for (const Frame& f : round(0).frames) found |= f.ms == ms;
    EXPECT_TRUE(found) << "no frame at the kill at " << ms;
  }
  // The dead have no position samples' bounds, but stay in the frames.
  const Frame& after = FrameAt(0, Ms(300));
  const State* dead = StateOf(after, kCharlie);
  ASSERT_NE(dead, nullptr);
  EXPECT_FALSE(dead->alive);
  EXPECT_EQ(dead->hp, 0);
  EXPECT_FALSE(dead->visual);
}

TEST_F(ParseFlow, FramesCarryPlayersScoresAndDetail) {
  const Frame& f = FrameAt(0, Ms(100));
  ASSERT_EQ(f.players.size(), 4u);
  EXPECT_EQ(f.players[0].id, kAlpha);  // sorted by id
  EXPECT_EQ(f.players[3].id, kDelta);
  ASSERT_TRUE(f.score);
  EXPECT_EQ(*f.score, (Score{1, 0}));
  const State& a = f.players[0];
  EXPECT_EQ(a.side, "T");
  EXPECT_TRUE(a.alive);
  EXPECT_EQ(a.hp, 100);
  EXPECT_EQ(a.weapon, "ak-47");
  ASSERT_TRUE(a.position);
  ASSERT_TRUE(a.yaw && a.pitch);
  EXPECT_NEAR(*a.yaw, 10, 0.01);
  EXPECT_NEAR(*a.pitch, -5, 0.01);
  ASSERT_TRUE(a.visual);
  EXPECT_EQ(a.visual->weapon_paint, 44u);  // the fallback paint kit
  EXPECT_NE(a.visual->weapon_id, 0u);
  ASSERT_TRUE(a.visual->view_offset);
  EXPECT_EQ(*a.visual->view_offset, (Point{2.5, -1, -2}));
  // A view-model offset with one component out of range gives none.
  const State* b = StateOf(f, kBravo);
  ASSERT_TRUE(b && b->visual);
  EXPECT_FALSE(b->visual->view_offset);
  // Motion: a steady walk along x at 128 units per second.
  ASSERT_TRUE(a.visual->motion);
  const Motion& m = *a.visual->motion;
  EXPECT_EQ(m.grounded, true);
  EXPECT_EQ(m.walking, false);
  ASSERT_TRUE(m.velocity);
  EXPECT_NEAR(m.velocity->x, 128, 8);
  EXPECT_EQ(m.velocity->y, 0);
  EXPECT_GT(m.travel, 0);
  EXPECT_EQ(m.travel, std::round(m.travel * 10) / 10);
  // Reloading from tick 90 to 130: reloadMs holds the first frame of it.
  std::optional<std::int64_t> reload_start;
  for (const Frame& x : round(0).frames) {
    const State* s = StateOf(x, kAlpha);
    if (!s || !s->visual || x.ms < Ms(90) || x.ms >= Ms(130)) continue;
    ASSERT_EQ(s->visual->reloading, true) << x.ms;
    if (!reload_start) reload_start = x.ms;
    EXPECT_EQ(s->visual->reload_ms, reload_start);
  }
  ASSERT_TRUE(reload_start);
  const State* later = StateOf(FrameAt(0, Ms(140)), kAlpha);
  ASSERT_TRUE(later && later->visual);
  EXPECT_EQ(later->visual->reloading, false);
  EXPECT_FALSE(later->visual->reload_ms);
}

TEST_F(ParseFlow, AirborneAndLanding) {
  // Player charlie jumps from tick 1000 to 1060 in round 2.
  std::optional<std::int64_t> airborne, land;
  for (const Frame& f : round(1).frames) {
    const State* s = StateOf(f, kCharlie);
    if (!s || !s->visual || !s->visual->motion) continue;
    const Motion& m = *s->visual->motion;
    if (f.ms > Ms(1000) && f.ms < Ms(1060)) {
      EXPECT_EQ(m.grounded, false) << f.ms;
      ASSERT_TRUE(m.airborne_ms) << f.ms;
      if (!airborne) airborne = *m.airborne_ms;
      EXPECT_EQ(m.airborne_ms, airborne);  // one phase
    }
    if (f.ms >= Ms(1060) && !land && m.land_ms) land = m.land_ms;
    if (land && f.ms - *land >= 350) {
      EXPECT_FALSE(m.land_ms) << f.ms;
    } else if (land) {
      EXPECT_EQ(m.land_ms, land) << f.ms;
    }
  }
  ASSERT_TRUE(airborne);
  EXPECT_LE(*airborne, Ms(1006));
  ASSERT_TRUE(land);
  EXPECT_GE(*land, Ms(1060));
}

TEST_F(ParseFlow, BombStatusesInFramesAndEvents) {
  const RoundData& r2 = round(1);
  auto status_at = [&](int tick) -> std::string {
    const Frame& f = FrameFrom(1, Ms(tick));
    return f.bomb ? f.bomb->status : std::string("-");
  };
  EXPECT_EQ(status_at(770), "carried");  // given without a pickup event: carried by its carrier
  EXPECT_EQ(FrameFrom(1, Ms(770)).bomb->carrier, kAlpha);
  EXPECT_EQ(status_at(800), "carried");
  EXPECT_EQ(status_at(820), "dropped");
  const Frame& dropped = FrameFrom(1, Ms(820));
  EXPECT_EQ(dropped.bomb->carrier, "");
  ASSERT_TRUE(dropped.bomb->position);
  EXPECT_EQ(status_at(840), "carried");
  EXPECT_EQ(FrameFrom(1, Ms(840)).bomb->carrier, kBravo);
  EXPECT_EQ(status_at(860), "planting");
  EXPECT_EQ(status_at(880), "carried");
  EXPECT_EQ(status_at(900), "planting");
  EXPECT_EQ(status_at(920), "planted");
  const Frame& planted = FrameFrom(1, Ms(920));
  ASSERT_TRUE(planted.bomb->position);
  EXPECT_NEAR(planted.bomb->position->x, 100, 0.01);
  EXPECT_NEAR(planted.bomb->position->y, 200, 0.01);
  EXPECT_EQ(status_at(950), "defusing");
  EXPECT_EQ(status_at(970), "planted");
  EXPECT_EQ(status_at(1100), "defused");
  // The explosion after the round end is not an event but sets the status.
  EXPECT_EQ(status_at(1250), "exploded");

  std::vector<std::string> kinds;
  for (const Event& e : r2.events) {
    if (e.kind.rfind("c4_", 0) == 0) kinds.push_back(e.kind);
  }
  std::vector<std::string> want = {"c4_pickup",      "c4_drop",    "c4_pickup",       "c4_plant_begin",
                                   "c4_plant_abort", "c4_plant_begin", "c4_planted", "c4_defuse_begin",
                                   "c4_defuse_abort", "c4_defused"};
  EXPECT_EQ(kinds, want);
  for (const Event& e : r2.events) {
    if (e.kind == "c4_planted") {
      EXPECT_EQ(e.actor, kBravo);
      EXPECT_EQ(e.weapon, "c4");
      // Handlers see the tick's entity changes, which create the planted
      // bomb: the event is where the bomb was planted.
      ASSERT_TRUE(e.position);
      EXPECT_NEAR(e.position->x, 100, 0.01);
      EXPECT_NEAR(e.position->y, 200, 0.01);
    }
    if (e.kind == "c4_defuse_begin") {
      EXPECT_EQ(e.actor, kCharlie);
      EXPECT_EQ(e.side, "CT");
      ASSERT_TRUE(e.defuse_timing);
      // Blow at 30 + 40 s, countdown 30.46875 + 5 s, length 5 s.
      EXPECT_EQ(e.defuse_timing->remaining_ms, 39531);
      EXPECT_EQ(e.defuse_timing->required_ms, 5000);
    } else {
      EXPECT_FALSE(e.defuse_timing);
    }
  }
  // Round 3: a defuse with a 0.5 s defuse length gets no timing.
  bool seen = false;
  for (const Event& e : round(2).events) {
    if (e.kind != "c4_defuse_begin") continue;
    seen = true;
    EXPECT_EQ(e.actor, kDelta);
    EXPECT_FALSE(e.defuse_timing);
  }
  EXPECT_TRUE(seen);
}

TEST_F(ParseFlow, TrailsAndUtilityEffects) {
  const RoundData& r1 = round(0);
  std::map<std::string, const Trail*> by_weapon;
  for (const Trail& t : r1.trails) by_weapon[t.weapon] = &t;
  ASSERT_EQ(r1.trails.size(), 4u);
  for (size_t i = 1; i < r1.trails.size(); ++i) EXPECT_LT(r1.trails[i - 1].id, r1.trails[i].id);
  std::vector<Event> grenades;
  for (const Event& e : r1.events) {
    if (e.kind == "grenade") grenades.push_back(e);
  }
  ASSERT_EQ(grenades.size(), 4u);
  for (const Event& g : grenades) {
    const Trail* t = by_weapon.at(g.weapon);
    EXPECT_EQ(t->id, "1-" + g.id);
    ASSERT_GE(t->points.size(), 2u);
    EXPECT_EQ(t->points.front().ms, g.ms);
    ASSERT_TRUE(g.position);
    EXPECT_EQ(t->points.front().position, *g.position);
    // Time order; the frame of the throw's own step repeats its moment.
    for (size_t i = 1; i < t->points.size(); ++i) EXPECT_GE(t->points[i].ms, t->points[i - 1].ms);
  }
  EXPECT_EQ(by_weapon.at("smoke")->flight_end, Ms(164));
  EXPECT_EQ(by_weapon.at("hegrenade")->flight_end, Ms(150));
  EXPECT_EQ(by_weapon.at("flash")->flight_end, Ms(140));
  EXPECT_EQ(by_weapon.at("molotov")->flight_end, Ms(170));  // the projectile's removal
  for (const auto& [weapon, t] : by_weapon) EXPECT_LE(t->points.back().ms, t->flight_end);

  ASSERT_EQ(r1.effects.size(), 3u);
  std::map<std::string, UtilityEffect> effects;
  for (const UtilityEffect& e : r1.effects) effects[e.kind] = e;
  // A smoke that never expires ends at the round's end (before start + 20 s).
  const UtilityEffect& smoke = effects.at("smoke");
  EXPECT_EQ(smoke.start, Ms(164));
  EXPECT_EQ(smoke.end, r1.end);
  EXPECT_TRUE(smoke.estimated_end);
  EXPECT_EQ(smoke.side, "CT");
  EXPECT_NEAR(smoke.position.x, 800, 0.01);
  // An HE reported at (0, 0, 0) takes the trail's last point.
  const UtilityEffect& he = effects.at("hegrenade");
  EXPECT_EQ(he.start, Ms(150));
  EXPECT_EQ(he.end, Ms(150) + 520);
  EXPECT_EQ(he.position, by_weapon.at("hegrenade")->points.back().position);
  EXPECT_NE(he.position, (Point{0, 0, 0}));
  EXPECT_FALSE(he.estimated_end);
  const UtilityEffect& flash = effects.at("flash");
  EXPECT_EQ(flash.end, Ms(140) + 240);
  EXPECT_EQ(flash.position, (Point{10, 20, 30}));
  EXPECT_EQ(flash.side, "T");
  // Round 2: the HE thrown between rounds has no trail and detonates at
  // (0, 0, 0): no effect, no event, no trail.
  EXPECT_TRUE(round(1).effects.empty());
  EXPECT_TRUE(round(1).trails.empty());
  std::string json = ToJson(round(1));
  EXPECT_EQ(json.find("\"effects\""), std::string::npos);
  EXPECT_NE(json.find("\"trails\":[]"), std::string::npos);
}

TEST(ParseForge, SmokesExpireOrGetAnEstimatedEnd) {
  Parsed p = ForgeAndParse(ScriptOf(R"({
   "tickrate": 64, "end_tick": 3000,
   "players": [{"name": "a", "steamid": "76561198000000001", "team": 2},
               {"name": "b", "steamid": "76561198000000002", "team": 3}],
   "rounds": [{"start": 10, "freeze_end": 20, "end": 2900, "winner": 3, "official_end": 2950}],
   "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 0}, {"player": 1, "tick": 0, "x": 100, "y": 0, "z": 0}],
   "actions": [
     {"tick": 30, "type": "grenade", "player": 0, "grenade": "smoke", "path": [[30, 0, 0, 64], [60, 50, 50, 0]], "detonate": 60, "expire": 500},
     {"tick": 40, "type": "grenade", "player": 1, "grenade": "smoke", "path": [[40, 100, 0, 64], [70, 150, 50, 0]], "detonate": 70}]})"));
  ASSERT_TRUE(p.status.ok()) << p.status.ToString();
  ASSERT_EQ(p.rounds.size(), 1u);
  ASSERT_EQ(p.rounds[0].effects.size(), 2u);
  const UtilityEffect& seen = p.rounds[0].effects[0];
  EXPECT_EQ(seen.start, Ms(60));
  EXPECT_EQ(seen.end, Ms(500));
  EXPECT_FALSE(seen.estimated_end);
  EXPECT_EQ(seen.side, "T");
  const UtilityEffect& open = p.rounds[0].effects[1];
  EXPECT_EQ(open.start, Ms(70));
  EXPECT_EQ(open.end, Ms(70) + 20000);  // the round lasts longer
  EXPECT_TRUE(open.estimated_end);
  EXPECT_EQ(p.match.coverage.at("smokeExpiry"), "1 条观测");
  EXPECT_EQ(p.match.coverage.at("smokeEffect"), "2 条观测");
  EXPECT_TRUE(p.match.warnings.empty());
}

TEST(ParseForge, AllWarmUpOrBeforeTheMatchStartHasNoRounds) {
  const char* base = R"({
   "tickrate": 64, "end_tick": 600, "warmup_end": %d, "match_start": %d,
   "players": [{"name": "a", "steamid": "76561198000000001", "team": 2}],
   "rounds": [{"start": 10, "freeze_end": 80, "end": 300, "winner": 2, "official_end": 400},
              {"start": 400, "freeze_end": 450, "end": 550, "winner": 3, "official_end": 580}],
   "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 0}],
   "actions": [{"tick": 100, "type": "shot", "player": 0, "weapon": "glock"}]})";
  for (auto [warmup, start] : {std::pair{700, 0}, std::pair{0, 700}}) {
    char script[2048];
    std::snprintf(script, sizeof script, base, warmup, start);
    Parsed p = ForgeAndParse(ScriptOf(script));
    EXPECT_FALSE(p.status.ok());
    EXPECT_EQ(p.status.message(), "未解析到正式比赛回合。请上传包含比赛状态的 CS2 Demo");
    EXPECT_TRUE(p.rounds.empty());
  }
}

TEST(ParseForge, PaintKitsFromTheAttributeListAndGlovesOnlyWithAnId) {
  Parsed p = ForgeAndParse(ScriptOf(R"({
   "tickrate": 64, "end_tick": 200,
   "players": [{"name": "a", "steamid": "76561198000000001", "team": 2},
               {"name": "b", "steamid": "76561198000000002", "team": 3}],
   "rounds": [{"start": 10, "freeze_end": 20, "end": 150, "winner": 2, "official_end": 190}],
   "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 0}, {"player": 1, "tick": 0, "x": 100, "y": 0, "z": 0}],
   "actions": [
     {"tick": 12, "type": "give", "player": 0, "weapon": "ak47"},
     {"tick": 12, "type": "give", "player": 1, "weapon": "m4a1"},
     {"tick": 30, "type": "state", "player": 0, "key": "weapon:m_Attributes", "value": 1},
     {"tick": 30, "type": "state", "player": 0, "key": "weapon:m_Attributes.0000.m_iAttributeDefinitionIndex", "value": 6},
     {"tick": 30, "type": "state", "player": 0, "key": "weapon:m_Attributes.0000.m_iRawValue32", "value": 179},
     {"tick": 30, "type": "state", "player": 0, "key": "m_iItemDefinitionIndex", "value": 5030},
     {"tick": 30, "type": "state", "player": 0, "key": "m_Attributes", "value": 1},
     {"tick": 30, "type": "state", "player": 0, "key": "m_Attributes.0000.m_iAttributeDefinitionIndex", "value": 6},
     {"tick": 30, "type": "state", "player": 0, "key": "m_Attributes.0000.m_iRawValue32", "value": 10006},
     {"tick": 30, "type": "state", "player": 1, "key": "weapon:m_nFallbackPaintKit", "value": 38},
     {"tick": 30, "type": "state", "player": 1, "key": "weapon:m_Attributes", "value": 1},
     {"tick": 30, "type": "state", "player": 1, "key": "weapon:m_Attributes.0000.m_iAttributeDefinitionIndex", "value": 6},
     {"tick": 30, "type": "state", "player": 1, "key": "weapon:m_Attributes.0000.m_iRawValue32", "value": 179},
     {"tick": 30, "type": "state", "player": 1, "key": "m_Attributes", "value": 1},
     {"tick": 30, "type": "state", "player": 1, "key": "m_Attributes.0000.m_iAttributeDefinitionIndex", "value": 6},
     {"tick": 30, "type": "state", "player": 1, "key": "m_Attributes.0000.m_iRawValue32", "value": 10006}]})"));
  ASSERT_TRUE(p.status.ok()) << p.status.ToString();
  ASSERT_EQ(p.rounds.size(), 1u);
  const Frame& f = p.rounds[0].frames.back();
  ASSERT_EQ(f.players.size(), 2u);
  const Visual* a = f.players[0].visual ? &*f.players[0].visual : nullptr;
  const Visual* b = f.players[1].visual ? &*f.players[1].visual : nullptr;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->weapon_id, 7u);
  EXPECT_EQ(a->weapon_paint, 179u);  // from the attribute list
  EXPECT_EQ(a->glove_id, 5030u);
  EXPECT_EQ(a->glove_paint, 10006u);
  EXPECT_EQ(b->weapon_paint, 38u);  // the fallback paint kit comes first
  EXPECT_EQ(b->glove_id, 0u);
  EXPECT_EQ(b->glove_paint, 0u);  // no glove id: the pawn's attributes are not read
  EXPECT_EQ(p.match.coverage.at("gloveModel"), p.match.coverage.at("glovePaint"));
  EXPECT_NE(p.match.coverage.at("glovePaint").find("个存活快照"), std::string::npos);
}

TEST(ParseForge, InventoryListsCarriedGrenadesSortedAndItemsEverythingInDisplayOrder) {
  forge::Script script = ScriptOf(R"({
   "tickrate": 64, "end_tick": 100,
   "players": [{"name": "a", "steamid": "76561198000000001", "team": 2}],
   "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 0}],
   "actions": [{"tick": 5, "type": "give", "player": 0, "weapon": "smokegrenade"},
               {"tick": 5, "type": "give", "player": 0, "weapon": "ak47"},
               {"tick": 5, "type": "give", "player": 0, "weapon": "hegrenade"},
               {"tick": 5, "type": "give", "player": 0, "weapon": "flashbang"},
               {"tick": 5, "type": "give", "player": 0, "weapon": "incgrenade"}]})");
  testing::TempFile file("inventory");
  testing::Forge(script, file);
  std::ifstream in(file.path(), std::ios::binary);
  game::GameParser game(demo::StreamSource(in));
  std::vector<std::string> inventory;
  while (game.frame_tick() < 50) {
    Result<bool> more = game.ParseNextFrame();
    ASSERT_TRUE(more.ok()) << more.status().ToString();
    ASSERT_TRUE(*more);
  }
  ASSERT_EQ(game.state().playing().size(), 1u);
  const game::Player* p = game.state().playing()[0];
  EXPECT_EQ(Inventory(p), (std::vector<std::string>{"flash", "hegrenade", "incendiary", "smoke"}));
  EXPECT_EQ(PlayerId(p), "76561198000000001");
  EXPECT_EQ(Inventory(nullptr), std::vector<std::string>{});
  // Every item, the rifle first, then the grenades by type.
  EXPECT_EQ(Items(p), (std::vector<std::string>{"ak-47", "incendiary", "flash", "smoke", "hegrenade"}));
  EXPECT_EQ(Items(nullptr), std::vector<std::string>{});
  using game::EquipmentType;
  EXPECT_EQ(Items({EquipmentType::kKnife, EquipmentType::kFlash, EquipmentType::kGlock, EquipmentType::kBomb,
                   EquipmentType::kFlash, EquipmentType::kAWP, EquipmentType::kUnknown, EquipmentType::kMP9}),
            (std::vector<std::string>{"mp9", "awp", "glock-18", "flash", "flash", "c4", "knife"}));
}

}  // namespace
}  // namespace korvane::replay

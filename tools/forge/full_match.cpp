#include "full_match.h"

#include <algorithm>
#include <cmath>

namespace korvane::forge {
namespace {

constexpr int kRate = 64;
constexpr int kRounds = 24;
constexpr uint64_t kSteamBase = 76561198000000000ull;

// splitmix64: a fixed generator, so a seed means the same match everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
  float Real(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Next() >> 40) / static_cast<float>(1 << 24); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }

 private:
  uint64_t s_;
};

struct Site {
  float x, y, z;
};
constexpr Site kTSpawn = {-600, -800, 170};
constexpr Site kCTSpawn = {250, 2350, -120};
constexpr Site kSites[2] = {{1100, 2500, 100}, {-1500, 2600, 50}};  // A, B

Action Act(int32_t tick, const char* type, int player = -1, int victim = -1) {
  Action a;
  a.tick = tick;
  a.type = type;
  a.player = player;
  a.victim = victim;
  return a;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  Script Make() {
    s_.map = "de_dust2";
    s_.tickrate = kRate;
    s_.start_tick = 4000;
    // The warm-up ends and the match starts a quarter second before the
    // first round: the client hears of a round start before the tick's
    // entity changes, so the match must already be on by then.
    s_.warmup_end = 5 * kRate - kRate / 4;
    s_.match_start = s_.warmup_end;
    for (int i = 0; i < 10; ++i) {
      s_.players.push_back({"player" + std::to_string(i + 1), kSteamBase + 1000 + static_cast<uint64_t>(i), false, i < 5 ? 2 : 3});
    }
    s_.moves.resize(10);
    int32_t tick = 5 * kRate;
    int wins[4] = {0, 0, 0, 0};
    for (int r = 0; r < kRounds; ++r) {
      if (r == kRounds / 2) {
        Add(Act(tick - 1, "swap"));
        for (int& t : team_) t = t == 2 ? 3 : 2;
      }
      tick = Round(r, tick, wins) + 1;
    }
    s_.end_tick = tick + kRate;
    for (int p = 0; p < 10; ++p) Walk(p, 0, s_.end_tick, Home(p));
    std::stable_sort(s_.actions.begin(), s_.actions.end(), [](const Action& a, const Action& b) { return a.tick < b.tick; });
    return s_;
  }

 private:
  Action& Add(Action a) {
    s_.actions.push_back(std::move(a));
    return s_.actions.back();
  }
  Site Home(int p) const { return team_[p] == 2 ? kTSpawn : kCTSpawn; }
  std::vector<int> Side(int team) const {
    std::vector<int> out;
    for (int p = 0; p < 10; ++p) {
      if (team_[p] == team) out.push_back(p);
    }
    return out;
  }

  // Random walk around `home` from `from` to `to`, one waypoint every 0.5-1.5 s.
  void Walk(int p, int32_t from, int32_t to, Site home) {
    std::vector<Waypoint>& m = s_.moves[static_cast<size_t>(p)];
    float x = home.x + rng_.Real(-200, 200), y = home.y + rng_.Real(-200, 200);
    for (int32_t t = from; t <= to; t += rng_.Int(kRate / 2, kRate * 3 / 2)) {
      x = std::clamp(x + rng_.Real(-160, 160), -2200.0f, 1800.0f);
      y = std::clamp(y + rng_.Real(-160, 160), -1200.0f, 3200.0f);
      Waypoint w{t, x, y, home.z + rng_.Real(-8, 8), rng_.Real(-180, 180), rng_.Real(-20, 20)};
      w.crouch = rng_.Chance(10);
      w.walk = rng_.Chance(20);
      w.ground = !rng_.Chance(5);
      m.push_back(w);
    }
  }

  void Buy(int r, int32_t t) {
    bool pistol = r == 0 || r == kRounds / 2;
    for (int p = 0; p < 10; ++p) {
      bool ct = team_[p] == 3;
      Add(Act(t, "give", p)).weapon = ct ? "knife" : "knife_t";
      std::string gun = pistol ? (ct ? "usp_silencer" : "glock")
                               : (p % 5 == 4 ? "awp" : ct ? (p % 2 ? "m4a1_silencer" : "m4a1") : "ak47");
      if (!pistol && rng_.Chance(15)) gun = ct ? "mp9" : "mac10";
      Add(Act(t + 1, "give", p)).weapon = gun;
      if (!pistol) {
        for (const char* g : {"smokegrenade", "flashbang", "hegrenade"}) Add(Act(t + 2, "give", p)).weapon = g;
        Add(Act(t + 2, "give", p)).weapon = ct ? "incgrenade" : "molotov";
        Add(Act(t + 3, "switch", p)).weapon = gun;
      }
      Action& armor = Add(Act(t + 3, "state", p));
      armor.key = "m_ArmorValue";
      armor.value = 100;
    }
  }

  void Grenades(int32_t live, std::vector<int>& alive_t, std::vector<int>& alive_ct, int32_t latest) {
    static const char* kinds[] = {"smoke", "flash", "he", "molotov"};
    for (int n = rng_.Int(3, 6); n > 0; --n) {
      std::vector<int>& side = rng_.Chance(50) ? alive_t : alive_ct;
      int p = side[static_cast<size_t>(rng_.Int(0, static_cast<int>(side.size()) - 1))];
      std::string kind = kinds[rng_.Int(0, 3)];
      if (kind == "molotov" && team_[p] == 3) kind = "incendiary";
      int32_t t = live + rng_.Int(2 * kRate, 20 * kRate);
      Action& a = Add(Act(t, "grenade", p));
      a.grenade = kind;
      Site at = Home(p);
      float x0 = at.x + rng_.Real(-300, 300), y0 = at.y + rng_.Real(-300, 300);
      float x1 = x0 + rng_.Real(-700, 700), y1 = y0 + rng_.Real(-700, 700);
      int32_t flight = rng_.Int(kRate, 2 * kRate);
      for (int k = 0; k <= 4; ++k) {
        float f = static_cast<float>(k) / 4.0f;
        a.path.push_back({t + flight * k / 4, x0 + (x1 - x0) * f, y0 + (y1 - y0) * f, at.z + 64 + 200 * f * (1 - f) * 4});
      }
      a.detonate = t + flight;
      int32_t lasts = kind == "smoke" ? 18 * kRate : kind == "molotov" || kind == "incendiary" ? 7 * kRate : 1;
      a.expire = std::min(a.detonate + lasts, latest);
      if (kind == "flash") {
        std::vector<int>& foes = &side == &alive_t ? alive_ct : alive_t;
        Action b = Act(a.detonate, "flash", p, foes.front());
        b.duration = rng_.Real(0.5f, 3.0f);
        Add(b);
      }
    }
  }

  // One duel: a few shots, a hurt, then a kill.
  void Duel(int32_t t, std::vector<int>& killers, std::vector<int>& victims, int protect) {
    std::vector<int> targets;
    for (int v : victims) {
      if (v != protect) targets.push_back(v);
    }
    if (targets.empty() || killers.empty()) return;
    int a = killers[static_cast<size_t>(rng_.Int(0, static_cast<int>(killers.size()) - 1))];
    int v = targets[static_cast<size_t>(rng_.Int(0, static_cast<int>(targets.size()) - 1))];
    std::string gun = "ak47";
    for (int k = 0; k < 3; ++k) Add(Act(t + k * 6, "shot", a));
    Action& h = Add(Act(t + 6, "hurt", a, v));
    h.damage = rng_.Int(20, 60);
    h.hitgroup = rng_.Int(2, 5);
    h.weapon = gun;
    Action& k = Add(Act(t + 12, "kill", a, v));
    k.weapon = gun;
    k.headshot = rng_.Chance(40);
    victims.erase(std::find(victims.begin(), victims.end(), v));
  }

  int32_t Round(int r, int32_t start, int* wins) {
    ScriptRound round;
    round.start = start;
    round.freeze_end = start + 15 * kRate;
    Buy(r, start + kRate);
    std::vector<int> ts = Side(2), cts = Side(3);
    int carrier = ts.front();
    Action& pick = Add(Act(start + 2 * kRate, "bomb", carrier));
    pick.bomb = "pickup";
    int32_t live = round.freeze_end;
    int32_t end = live + rng_.Int(75, 110) * kRate;
    // Nobody reaches 13 before the last round, so all 24 are played.
    int winner = (wins[2] >= 12) ? 3 : (wins[3] >= 12) ? 2 : rng_.Chance(50) ? 2 : 3;
    int defuser = cts.back();
    bool plant = rng_.Chance(60);
    round.reason = winner == 2 ? 9 : 8;
    if (plant) {
      int site = rng_.Int(0, 1);
      int32_t at = live + rng_.Int(45, 70) * kRate;
      Action begin = Act(at, "bomb", carrier);
      begin.bomb = "plant_begin";
      begin.site = site;
      Action planted = begin;
      planted.tick = at + 205;
      planted.bomb = "planted";
      planted.x = kSites[site].x;
      planted.y = kSites[site].y;
      planted.z = kSites[site].z;
      Add(begin);
      Add(planted);
      if (winner == 3) {
        Action d = Act(at + 10 * kRate, "bomb", defuser);
        d.bomb = "defuse_begin";
        d.duration = 5.0f;
        Add(d);
        Action e = Act(at + 15 * kRate, "bomb", defuser);
        e.bomb = "defused";
        e.site = site;
        Add(e);
        end = at + 15 * kRate + 1;
        round.reason = 7;
      } else {
        Action e = Act(at + 205 + 40 * kRate, "bomb", -1);
        e.bomb = "exploded";
        e.site = site;
        Add(e);
        end = at + 205 + 40 * kRate + 1;
        round.reason = 1;
      }
    }
    Grenades(live, ts, cts, end + 6 * kRate);
    for (int32_t t = live + 25 * kRate; t < end - 4 * kRate && ts.size() > 1 && cts.size() > 1; t += rng_.Int(4, 9) * kRate) {
      if (rng_.Chance(winner == 2 ? 60 : 40)) Duel(t, ts, cts, defuser);
      else Duel(t, cts, ts, carrier);
    }
    ++wins[winner];
    round.winner = winner;
    round.end = end;
    round.official_end = end + 7 * kRate;
    s_.rounds.push_back(round);
    return round.official_end;
  }

  Rng rng_;
  Script s_;
  int team_[10] = {2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
};

}  // namespace

Script FullMatchScript(uint64_t seed) { return Generator(seed).Make(); }

}  // namespace korvane::forge

#include "full_match.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "weapons.h"

namespace korvane::forge {
namespace {

constexpr int kRate = 64;
// MR12: the first club to 13 wins; at 12:12 overtime, MR3 (first to 4 of
// its 6 rounds), again at 3:3.
constexpr int kRegulation = 24;
constexpr int kOvertime = 6;
constexpr int kOvertimeMoney = 12500;
constexpr uint64_t kSteamBase = 76561198000000000ull;
// Competitive economy.
constexpr int kStartMoney = 800;
constexpr int kMaxMoney = 16000;
// Lobby names: the two clubs and their players (the last of each a bot).
constexpr const char* kClans[2] = {"Nordlicht", "Copper Owls"};
constexpr const char* kNames[10] = {"kvasir", "Mireille", "tobbe.", "sn0wcat", "BOT Vladimir",
                                    "Orrin", "LUKAS_", "jade-fox", "Pelle", "BOT Xander"};
constexpr int kArmorPrice = 650, kHelmetPrice = 350, kKitPrice = 400;
constexpr const char* kAccount = "controller:m_pInGameMoneyServices.m_iAccount";
constexpr const char* kSpentRound = "controller:m_pInGameMoneyServices.m_iCashSpentThisRound";
constexpr const char* kSpentTotal = "controller:m_pInGameMoneyServices.m_iTotalCashSpent";
// The player who leaves the match (slot 3, a human T in the first half),
// the round they leave in and the round they are back for.
constexpr int kLeaver = 2, kLeaveRound = 7, kBackRound = 9;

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
    // The last slot of each side is a bot, as in a match that lost a player.
    for (int i = 0; i < 10; ++i) {
      bool bot = i == 4 || i == 9;
      s_.players.push_back({kNames[i], bot ? 0 : kSteamBase + 1000 + static_cast<uint64_t>(i), bot, i < 5 ? 2 : 3});
    }
    s_.clans = {kClans[0], kClans[1]};
    s_.moves.resize(10);
    int32_t tick = 5 * kRate;
    // Club 0 starts as the Ts; wins are counted per club, whatever its side.
    int wins[2] = {0, 0};
    int club0_team = 2;
    int last_club = 0;
    for (int r = 0;; ++r) {
      if (HalfStarts(r) && r > 0 && Swaps(r)) {
        Add(Act(tick - 1, "swap"));
        for (int& t : team_) t = t == 2 ? 3 : 2;
        club0_team = club0_team == 2 ? 3 : 2;
      }
      // Rounds come in runs: an economy that won keeps its guns, so the
      // last round's winner takes the next one more often than not.
      int club = r == 0 || HalfStarts(r) ? (rng_.Chance(50) ? 0 : 1) : (rng_.Chance(60) ? last_club : 1 - last_club);
      last_club = club;
      int winner = club == 0 ? club0_team : (club0_team == 2 ? 3 : 2);
      ++wins[club];
      bool over = MatchOver(wins[0], wins[1]);
      int32_t official = Round(r, tick, winner, over);
      if (over) {
        s_.match_end = s_.rounds.back().end;
        tick = s_.rounds.back().end + 10 * kRate;
        break;
      }
      tick = official + 1;
    }
    s_.end_tick = tick + kRate;
    s_.rounds.back().official_end = s_.end_tick;
    for (int p = 0; p < 10; ++p) Walk(p, 0, s_.end_tick, Home(p));
    std::stable_sort(pins_.begin(), pins_.end(), [](const Pin& a, const Pin& b) { return a.from < b.from; });
    for (const Pin& pin : pins_) Hold(pin);
    std::stable_sort(s_.actions.begin(), s_.actions.end(), [](const Action& a, const Action& b) { return a.tick < b.tick; });
    return s_;
  }

 private:
  Action& Add(Action a) {
    s_.actions.push_back(std::move(a));
    return s_.actions.back();
  }
  // Halves: 12 rounds each in regulation, 3 in overtime.
  static bool HalfStarts(int r) { return r == 0 || r == kRegulation / 2 || (r >= kRegulation && (r - kRegulation) % (kOvertime / 2) == 0); }
  // Sides change at every half but the first of each overtime, which is
  // played on the sides the regulation's (or last overtime's) second half ended on.
  static bool Swaps(int r) { return r < kRegulation || (r - kRegulation) % kOvertime != 0; }
  static bool Pistol(int r) { return r == 0 || r == kRegulation / 2; }
  static bool MatchOver(int a, int b) {
    int high = std::max(a, b), low = std::min(a, b);
    if (high + low <= kRegulation) return high > kRegulation / 2;
    // Overtime k (from 0) starts at 12 + 3k each and is won at 16 + 3k.
    int k = (high + low - kRegulation - 1) / kOvertime;
    return high >= kRegulation / 2 + kOvertime / 2 * k + kOvertime / 2 + 1;
  }
  Site Home(int p) const { return team_[p] == 2 ? kTSpawn : kCTSpawn; }
  std::vector<int> Side(int team) const {
    std::vector<int> out;
    for (int p = 0; p < 10; ++p) {
      if (team_[p] == team && !gone_[p]) out.push_back(p);
    }
    return out;
  }

  // A stretch where a fight needs a player at one spot: from `from` to `to`
  // the player stands at (x, y, z), having walked there at running speed.
  struct Pin {
    int p;
    int32_t from, to;
    float x, y, z, yaw;
  };
  void Place(int p, int32_t from, int32_t to, float x, float y, float z, float yaw = 0) {
    pins_.push_back({p, from, to, x, y, z, yaw});
  }
  // Replaces the random walk around a pin: straight there from where the
  // player would have been, hold, and straight back onto the walk.
  void Hold(const Pin& pin) {
    std::vector<Waypoint>& m = s_.moves[static_cast<size_t>(pin.p)];
    constexpr float kSpeed = 230.0f;  // units per second, a rifle's run
    auto travel = [&](const Waypoint& w) {
      return static_cast<int32_t>(std::hypot(w.x - pin.x, w.y - pin.y) / kSpeed * kRate) + kRate / 4;
    };
    int32_t floor = held_until_[pin.p] + 1;
    int32_t start = std::max(floor, pin.from - travel(PoseAt(m, pin.from)));
    int32_t back = pin.to + travel(PoseAt(m, pin.to + 2 * kRate));
    Waypoint a = PoseAt(m, start), b = PoseAt(m, back);
    std::erase_if(m, [&](const Waypoint& w) { return w.tick >= start && w.tick <= back; });
    Waypoint h = a;
    h.x = pin.x;
    h.y = pin.y;
    h.z = pin.z;
    h.yaw = pin.yaw;
    h.pitch = 0;
    h.crouch = false;
    h.walk = false;
    h.ground = true;
    a.tick = start;
    b.tick = back;
    Waypoint h0 = h, h1 = h;
    h0.tick = std::max(start + 1, pin.from);
    h1.tick = std::max(h0.tick, pin.to);
    std::vector<Waypoint> add = {a, h0, h1, b};
    auto at = std::lower_bound(m.begin(), m.end(), start, [](const Waypoint& w, int32_t t) { return w.tick < t; });
    m.insert(at, add.begin(), add.end());
    held_until_[pin.p] = std::max(held_until_[pin.p], pin.to);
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

  // Money changes as the game makes them: a balance per player, moved by
  // purchases at the buy, kill rewards, the plant and defuse bonuses and the
  // round-end payouts, between 0 and the cap.
  void Pay(int32_t t, int p, int amount) { pay_.emplace_back(t, p, amount); }

  // Applies the round's money changes in time order and scripts each
  // balance the game would show.
  void Settle() {
    std::stable_sort(pay_.begin(), pay_.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (auto [t, p, amount] : pay_) {
      money_[p] = std::clamp(money_[p] + amount, 0, kMaxMoney);
      SetMoney(t, p, kAccount, money_[p]);
    }
    pay_.clear();
  }
  void SetMoney(int32_t t, int p, const char* key, int value) {
    Action& a = Add(Act(t, "state", p));
    a.key = key;
    a.value = value;
  }

  // The half's start: everyone at the start money, each side one loss in.
  void NewHalf(int32_t t, int money) {
    for (int p = 0; p < 10; ++p) {
      kept_[p].clear();
      held_[p].clear();
      armor_[p] = 0;
      helmet_[p] = kit_[p] = false;
      money_[p] = money;
      SetMoney(t, p, kAccount, money);
    }
    loss_[2] = loss_[3] = 1;
  }

  // The buy: what each player can afford, most expensive first. A rifle
  // (an AWP for the last slot, a scout when short) with armour when the
  // money allows it, then helmet, kit and utility as far as it goes; short of
  // that, now and then an SMG and armour, else the free pistol (a save).
  void Buy(int r, int32_t t) {
    bool pistol = Pistol(r);
    for (int p = 0; p < 10; ++p) {
      if (gone_[p]) continue;
      bool ct = team_[p] == 3;
      int left = money_[p];
      auto afford = [&](int price) {
        if (price > left) return false;
        left -= price;
        return true;
      };
      Add(Act(t, "give", p)).weapon = ct ? "knife" : "knife_t";
      std::string sidearm = ct ? "usp_silencer" : "glock";
      std::string gun = p % 5 == 4 ? "awp" : ct ? (p % 2 ? "m4a1_silencer" : "m4a1") : "ak47";
      if (rng_.Chance(15)) gun = ct ? "mp9" : "mac10";
      // No AWP without the money for armour beside it: the scout then.
      if (gun == "awp" && left < FindWeapon(gun)->price + kArmorPrice) gun = "ssg08";
      // One player a side forces with a shotgun rather than an SMG.
      const std::string smg = p == 3 || p == 8 ? "nova" : ct ? "mp9" : "mac10";
      int armor = 0;
      bool kept = !pistol && !kept_[p].empty() && FindWeapon(kept_[p])->price > 300;
      if (kept) {
        // A survivor keeps the gun (and the rounds left in it) and its armour.
        gun = kept_[p];
        armor = armor_[p];
        if (armor < 100 && afford(kArmorPrice)) armor = 100;
      } else if (pistol) {
        gun = sidearm;
        helmet_[p] = false;
        if (afford(kArmorPrice)) armor = 100;
      } else if (left >= FindWeapon(gun)->price + kArmorPrice && afford(FindWeapon(gun)->price)) {
        if (afford(kArmorPrice)) armor = 100;
        helmet_[p] = afford(kHelmetPrice);
        if (ct && afford(kKitPrice)) kit_[p] = true;
      } else if (left >= FindWeapon(smg)->price + kArmorPrice && rng_.Chance(40) && afford(FindWeapon(smg)->price)) {
        // A force buy; more often the player saves for the next round's rifle.
        gun = smg;
        helmet_[p] = false;
        if (afford(kArmorPrice)) armor = 100;
      } else {
        gun = sidearm;
        helmet_[p] = false;
        if (left >= 2 * kArmorPrice && afford(kArmorPrice)) armor = 100;
      }
      Add(Act(t + 1, "give", p)).weapon = gun;
      gun_[p] = gun;
      kept_[p] = gun;
      const WeaponInfo* w = FindWeapon(gun);
      if (!kept) {
        clip_[p] = w->clip;
        reserve_[p] = w->reserve;
      }
      hp_[p] = 100;
      armor_[p] = armor;
      bool utility = false;
      if (!pistol) {
        for (const char* g : {"smokegrenade", "flashbang", "hegrenade", ct ? "incgrenade" : "molotov"}) {
          if (held_[p].count(g)) {
            utility = true;
          } else if (afford(FindWeapon(g)->price)) {
            held_[p].insert(g);
            Add(Act(t + 2, "give", p)).weapon = g;
            utility = true;
          }
        }
      }
      if (utility) Add(Act(t + 3, "switch", p)).weapon = gun;
      Action& a = Add(Act(t + 3, "state", p));
      a.key = "m_ArmorValue";
      a.value = armor;
      if (armor <= 0) helmet_[p] = false;
      // What the player carries is worth: the gun, the free pistol beside a
      // bought gun, armour, helmet, kit and grenades.
      int value = FindWeapon(gun)->price + (gun == sidearm ? 0 : FindWeapon(sidearm)->price) +
                  (armor > 0 ? kArmorPrice : 0) + (helmet_[p] ? kHelmetPrice : 0) + (kit_[p] ? kKitPrice : 0);
      for (const std::string& g : held_[p]) value += FindWeapon(g)->price;
      for (const auto& [key, v] : {std::pair<const char*, int>{"m_pItemServices.m_bHasHelmet", helmet_[p]},
                                   {"m_pItemServices.m_bHasDefuser", kit_[p]},
                                   {"m_unCurrentEquipmentValue", value}}) {
        Action& st = Add(Act(t + 3, "state", p));
        st.key = key;
        st.value = v;
      }
      int spent = money_[p] - left;
      money_[p] = left;
      spent_[p] += spent;
      SetMoney(t + 3, p, kAccount, money_[p]);
      SetMoney(t + 3, p, kSpentRound, spent);
      SetMoney(t + 3, p, kSpentTotal, spent_[p]);
    }
  }

  // The round's payouts at its end: the winners' reward by how they won,
  // the losers' bonus by their loss streak (the Ts' raised when the bomb was
  // planted); a win takes the streak down one step, a loss adds one.
  void Payouts(int32_t t, int winner, int reason, bool planted) {
    int loser = winner == 2 ? 3 : 2;
    int win = reason == 1 || reason == 7 ? 3500 : 3250;
    int loss = 1400 + 500 * std::min(loss_[loser], 4) + (loser == 2 && planted ? 800 : 0);
    for (int p = 0; p < 10; ++p) {
      if (!gone_[p] && (team_[p] == 2 || team_[p] == 3)) Pay(t, p, team_[p] == winner ? win : loss);
    }
    loss_[loser] = std::min(loss_[loser] + 1, 4);
    loss_[winner] = std::max(loss_[winner] - 1, 0);
  }

  void Grenades(int32_t live, std::vector<int>& alive_t, std::vector<int>& alive_ct, int32_t latest) {
    static const char* kinds[] = {"smoke", "flash", "he", "molotov"};
    for (int n = rng_.Int(3, 6); n > 0; --n) {
      std::vector<int>& side = rng_.Chance(50) ? alive_t : alive_ct;
      int p = side[static_cast<size_t>(rng_.Int(0, static_cast<int>(side.size()) - 1))];
      std::string kind = kinds[rng_.Int(0, 3)];
      if (kind == "molotov" && team_[p] == 3) kind = "incendiary";
      held_[p].erase(FindWeapon(kind)->name);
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
      // Later additions move the action list: keep what is still needed.
      const int32_t detonate = a.detonate;
      std::vector<int>& foes = &side == &alive_t ? alive_ct : alive_t;
      if (kind == "flash") {
        Action b = Act(detonate, "flash", p, foes.front());
        b.duration = rng_.Real(0.5f, 3.0f);
        Add(b);
        // Some flashes catch a teammate of the thrower too.
        if (side.size() > 1 && rng_.Chance(40)) {
          int flashed = side[0] == p ? side[1] : side[0];
          Action mate = Act(detonate, "flash", p, flashed);
          mate.duration = rng_.Real(1.0f, 2.5f);
          Add(mate);
          // Half of them are shot while blind.
          if (rng_.Chance(50)) {
            int foe = foes.front();
            Add(Act(detonate + kRate / 2 - 6, "shot", foe));
            Chip(detonate + kRate / 2, foe, flashed, gun_[foe], rng_.Int(15, 35));
          }
        }
      }
      // HE and fire hurt whoever stands near: opponents, and now and then a
      // teammate of the thrower.
      if (kind == "he" || kind == "molotov" || kind == "incendiary") {
        const char* weapon = kind == "he" ? "hegrenade" : "inferno";
        int hits = kind == "he" ? 1 : 3;
        for (int k = 0; k < hits; ++k) Chip(detonate + k * kRate / 2, p, foes.back(), weapon, kind == "he" ? rng_.Int(15, 45) : rng_.Int(6, 14));
        if (side.size() > 1 && rng_.Chance(35)) Chip(detonate + 1, p, side.back() == p ? side.front() : side.back(), weapon, rng_.Int(12, 30));
      }
    }
  }

  // Non-lethal damage: never more than leaves the victim one health point.
  void Chip(int32_t t, int attacker, int victim, const std::string& weapon, int damage, int hitgroup = 2) {
    Hit(t, attacker, victim, weapon, std::min(damage, hp_[victim] - 1), hitgroup);
  }

  // One hit taking `damage` health. Armour (on the head only with a
  // helmet; fire goes through it) took part of the hit as the game
  // computes it: of the weapon's damage d, health takes d times half the
  // weapon's armour ratio, armour half of the rest, never more than is left.
  void Hit(int32_t t, int attacker, int victim, const std::string& weapon, int damage, int hitgroup) {
    if (damage <= 0) return;
    Action& h = Add(Act(t, "hurt", attacker, victim));
    h.damage = damage;
    bool covered = armor_[victim] > 0 && weapon != "inferno" && (hitgroup != 1 || helmet_[victim]);
    if (covered) {
      double ratio = ArmorRatio(weapon) * 0.5;
      double raw = damage / ratio;
      h.armor = std::clamp(static_cast<int>((raw - damage) * 0.5), 1, armor_[victim]);
    }
    armor_[victim] -= h.armor;
    h.hitgroup = hitgroup;
    h.weapon = weapon;
    hp_[victim] -= damage;
  }

  static double ArmorRatio(const std::string& weapon) {
    static const std::map<std::string, double> ratios = {
        {"ak47", 1.55}, {"m4a1", 1.4},  {"m4a1_silencer", 1.4}, {"awp", 1.95}, {"ssg08", 1.7}, {"famas", 1.4},
        {"galilar", 1.55}, {"mp9", 1.2}, {"mac10", 1.15}, {"ump45", 1.3}, {"glock", 0.94}, {"usp_silencer", 1.01},
        {"hkp2000", 1.01}, {"deagle", 1.864}, {"hegrenade", 1.0}};
    auto it = ratios.find(weapon);
    return it == ratios.end() ? 1.4 : it->second;
  }

  // A burst from the player's gun: as many shots as the clip holds, and a
  // reload from the reserve once the clip runs low.
  void Shots(int32_t t, int p, int n) {
    n = std::min(n, clip_[p]);
    for (int k = 0; k < n; ++k) Add(Act(t + k * 6, "shot", p));
    clip_[p] -= n;
    int size = FindWeapon(gun_[p])->clip;
    if (clip_[p] * 5 <= size * 2 && reserve_[p] > 0) {
      Action& r = Add(Act(t + n * 6 + 8, "reload", p));
      r.weapon = gun_[p];
      int moved = std::min(reserve_[p], size - clip_[p]);
      clip_[p] += moved;
      reserve_[p] -= moved;
    }
  }

  Action& Finish(int32_t t, int killer, int victim, bool headshot, int assister = -1, bool flash_assist = false) {
    // Duels are rarely one-sided: often the victim lands a shot first.
    if (team_[killer] != team_[victim] && clip_[victim] > 0 && rng_.Chance(55)) {
      Add(Act(t - 9, "shot", victim));
      --clip_[victim];
      Chip(t - 8, victim, killer, gun_[victim], rng_.Int(12, 45), rng_.Int(2, 5));
    }
    // The killing hit: whatever health is left goes, in the same tick.
    Hit(t, killer, victim, gun_[killer], hp_[victim], headshot ? 1 : 2);
    kept_[victim].clear();
    held_[victim].clear();
    armor_[victim] = 0;
    helmet_[victim] = kit_[victim] = false;
    Action& k = Add(Act(t, "kill", killer, victim));
    k.weapon = gun_[killer];
    Pay(t, killer, team_[killer] == team_[victim] ? -300 : FindWeapon(gun_[killer])->kill_reward);
    k.headshot = headshot;
    k.hitgroup = headshot ? 1 : 2;
    k.assister = assister;
    k.flash_assist = flash_assist;
    return k;
  }

  static void Erase(std::vector<int>& side, int p) { side.erase(std::find(side.begin(), side.end(), p)); }

  int Pick(const std::vector<int>& side, int skip = -1) {
    std::vector<int> from;
    for (int p : side) {
      if (p != skip) from.push_back(p);
    }
    return from.empty() ? -1 : from[static_cast<size_t>(rng_.Int(0, static_cast<int>(from.size()) - 1))];
  }

  // One fight, of the kinds real rounds are made of: a plain duel, a spray
  // that stops hitting and a teammate's finish, a one-shot headshot (with
  // and without a recorded head hit), a kill on a blinded opponent, damage
  // from two players with an assist, and a kill traded within two seconds.
  void Fight(int32_t t, std::vector<int>& killers, std::vector<int>& victims, int protect) {
    int v = Pick(victims, protect), a = Pick(killers);
    if (v < 0 || a < 0) return;
    int mate = Pick(killers, a);
    int kind = rng_.Int(0, 149);
    // A shotgun kills close up with one shot to the head.
    if (gun_[a] == "nova" && kind < 130) kind = 80;
    if (victims.size() >= killers.size() + 2 && rng_.Chance(50)) {
      // The side ahead in numbers loses a player who took a fight alone,
      // far from the rest, and was hit a second before dying.
      float x = rng_.Real(-2100, 1700), y = rng_.Real(-1100, 3100), z = rng_.Real(-40, 60);
      float angle = rng_.Real(0, 6.2831f);
      Place(v, t - kRate, t + 2 * kRate, x, y, z);
      Place(a, t - kRate, t + 2 * kRate, x + 600 * std::cos(angle), y + 600 * std::sin(angle), z);
      Shots(t, a, 2);
      Chip(t + 6, a, v, gun_[a], rng_.Int(15, 35));
      Shots(t + 6 + kRate - 12, a, 2);
      Finish(t + 6 + kRate, a, v, rng_.Chance(40));
      Erase(victims, v);
      return;
    }
    if (kind >= 130 && kind < 140 && victims.size() > 1) {
      // Hit by a teammate of the victim, who stands close by: the victim
      // dies within the second and the teammate lets the two seconds after
      // pass without another hit on the killer (a trade left open).
      int helper = Pick(victims, v);
      float x = rng_.Real(-1200, 800), y = rng_.Real(0, 2400), z = rng_.Real(-40, 60);
      Place(v, t - kRate, t + 2 * kRate, x, y, z);
      Place(helper, t - kRate, t + 2 * kRate, x + 180, y + 120, z);
      Place(a, t - kRate, t + 2 * kRate, x + 900, y + 300, z, 180);
      Shots(t - 6, helper, 2);
      Chip(t, helper, a, gun_[helper], rng_.Int(18, 35));
      Shots(t + 48, a, 3);
      Finish(t + 60, a, v, rng_.Chance(40));
      Erase(victims, v);
      return;
    }
    if (kind >= 140 && v != carrier_) {
      // The victim hits first; the killer falls back and swings wide, and
      // kills it from another side two and a half seconds later.
      float x = rng_.Real(-1200, 800), y = rng_.Real(0, 2400), z = rng_.Real(-40, 60);
      float angle = rng_.Real(0, 6.2831f), r = 320;
      int32_t kill = t + 5 * kRate / 2;
      Place(v, t - kRate / 2, kill + kRate / 4, x, y, z);
      Place(a, t - kRate / 2, t + kRate / 8, x + r * std::cos(angle), y + r * std::sin(angle), z);
      // It stops on its new spot a tenth of a second before it shoots.
      Place(a, kill - 16, kill + kRate / 4, x + r * std::cos(angle + 1.8f), y + r * std::sin(angle + 1.8f), z);
      Shots(t - 6, v, 2);
      Chip(t, v, a, gun_[v], rng_.Int(15, 35));
      Shots(kill - 10, a, 2);
      Chip(kill - 4, a, v, gun_[a], rng_.Int(15, 30));
      Finish(kill, a, v, rng_.Chance(40));
      Erase(victims, v);
      return;
    }
    if (kind < 20 || (kind < 65 && mate < 0)) {
      Shots(t, a, 3);
      Chip(t + 6, a, v, gun_[a], rng_.Int(20, 60), rng_.Int(2, 5));
      Finish(t + 12, a, v, rng_.Chance(40));
    } else if (kind < 35) {
      // Ten shots 94 ms apart: the second hits, the rest miss; the victim
      // lives on until a teammate finishes it a second later.
      Shots(t, a, 10);
      Chip(t + 6, a, v, gun_[a], rng_.Int(20, 30));
      Shots(t + 60 + kRate, mate, 2);
      Finish(t + 66 + kRate, mate, v, false, a);
    } else if (kind < 50) {
      // A teammate's flash blinds the victim; the damage lands while it is blind.
      Action f = Act(t - 40, "flash", mate, v);
      f.duration = rng_.Real(1.5f, 3.0f);
      Add(f);
      Shots(t, a, 3);
      Chip(t + 6, a, v, gun_[a], rng_.Int(25, 45));
      Finish(t + 12, a, v, rng_.Chance(30), mate, true);
    } else if (kind < 65) {
      Shots(t - 30, mate, 2);
      Chip(t - 24, mate, v, gun_[mate], rng_.Int(25, 45));
      Shots(t, a, 3);
      Chip(t + 6, a, v, gun_[a], rng_.Int(15, 30));
      Finish(t + 12, a, v, rng_.Chance(40), mate);
    } else if (kind < 75) {
      Shots(t, a, 1);
      Chip(t, a, v, gun_[a], hp_[v] - 1, 1);
      Finish(t, a, v, true);
    } else if (kind < 85) {
      Shots(t, a, 1);
      Finish(t, a, v, true);
    } else if (kind < 95) {
      // Warned: hit, the victim reaches for a grenade, and dies holding it.
      Shots(t, a, 2);
      Chip(t + 6, a, v, gun_[a], rng_.Int(15, 40));
      Add(Act(t + 12, "give", v)).weapon = "hegrenade";
      Shots(t + 6 + kRate * 3 / 2, a, 2);
      Finish(t + 12 + kRate * 3 / 2, a, v, rng_.Chance(40));
    } else if (kind < 105) {
      // Hit, a reply two seconds later from the same spot, then the kill.
      Shots(t, a, 2);
      Chip(t + 6, a, v, gun_[a], rng_.Int(15, 35));
      Shots(t + 6 + 2 * kRate - 6, v, 2);
      Chip(t + 6 + 2 * kRate, v, a, gun_[v], rng_.Int(15, 30));
      Shots(t + 6 + 2 * kRate + kRate / 2 - 12, a, 2);
      Finish(t + 6 + 2 * kRate + kRate / 2, a, v, rng_.Chance(40));
    } else if (kind < 115 && victims.size() > 2) {
      // Two kills in quick succession by one player.
      Shots(t, a, 3);
      Finish(t + 12, a, v, rng_.Chance(40));
      Erase(victims, v);
      int second = Pick(victims, protect);
      if (second >= 0) {
        Shots(t + 2 * kRate, a, 3);
        Finish(t + 2 * kRate + 12, a, second, rng_.Chance(40));
        Erase(victims, second);
      }
      return;
    } else {
      Shots(t, a, 3);
      Chip(t + 6, a, v, gun_[a], rng_.Int(20, 60));
      Finish(t + 12, a, v, rng_.Chance(40));
      Erase(victims, v);
      // The victim's teammate avenges it.
      int avenger = Pick(victims, protect);
      if (avenger >= 0 && killers.size() > 1 && a != carrier_) {
        int32_t at = t + 12 + rng_.Int(kRate / 2, 2 * kRate);
        Shots(at - 12, avenger, 3);
        Chip(at - 6, avenger, a, gun_[avenger], rng_.Int(20, 40));
        Finish(at, avenger, a, rng_.Chance(40));
        Erase(killers, a);
      }
      return;
    }
    Erase(victims, v);
  }

  // A round won without the bomb ends when the losers are all dead: the
  // winners take out whoever is left in the last seconds.
  // Returns the round's end: a second after the last of those kills.
  int32_t Eliminate(int32_t end, int winner, std::vector<int>& ts, std::vector<int>& cts, size_t first_action) {
    std::vector<int>& winners = winner == 2 ? ts : cts;
    std::vector<int>& losers = winner == 2 ? cts : ts;
    if (winners.empty() || losers.empty()) return end;
    // After every shot of the round's fights, so nobody acts once dead.
    int32_t fought = 0;
    for (size_t i = first_action; i < s_.actions.size(); ++i) {
      const std::string& type = s_.actions[i].type;
      if (type == "shot" || type == "hurt" || type == "kill" || type == "reload") fought = std::max(fought, s_.actions[i].tick);
    }
    int32_t t = std::max(end - 1 - static_cast<int32_t>(losers.size()) * kRate, fought + kRate / 2);
    while (!losers.empty()) {
      int v = losers.back(), a = Pick(winners);
      // The last ones fight back before they fall.
      if (clip_[v] > 0) {
        // One shot, no time left to reload.
        Add(Act(t - 4, "shot", v));
        --clip_[v];
        Chip(t + 2, v, a, gun_[v], rng_.Int(10, 45), rng_.Int(2, 5));
      }
      Shots(t, a, 3);
      Chip(t + 6, a, v, gun_[a], rng_.Int(20, 50), rng_.Int(2, 5));
      Finish(t + 12, a, v, rng_.Chance(40));
      losers.pop_back();
      t += kRate;
    }
    return std::max(end, t - kRate + 13);
  }

  // A teammate of the planter guards the site and kills a defender who
  // comes in while the bomb goes down.
  // Its smoke, thrown from the site, blooms as the plant begins.
  void Cover(int32_t at, int site, int carrier, int defuser, std::vector<int>& ts, std::vector<int>& cts,
             int32_t latest) {
    int guard = Pick(ts, carrier), v = Pick(cts, defuser);
    if (guard < 0 || v < 0) return;
    Site s = kSites[site];
    Place(guard, at - 2 * kRate, at + 205, s.x + 220, s.y - 150, s.z, 120);
    Action& smoke = Add(Act(at - kRate, "grenade", guard));
    smoke.grenade = "smoke";
    for (int k = 0; k <= 4; ++k) {
      float f = static_cast<float>(k) / 4.0f;
      smoke.path.push_back({at - kRate + kRate * k / 4, s.x + 220 - 340 * f, s.y - 150 + 330 * f, s.z + 64 - 64 * f + 120 * f * (1 - f)});
    }
    smoke.detonate = at;
    smoke.expire = std::min(at + 18 * kRate, latest);
    held_[guard].erase("smokegrenade");
    Place(v, at - kRate, at + 110, s.x - 250, s.y + 330, s.z, -60);
    Shots(at + 88, guard, 3);
    Chip(at + 94, guard, v, gun_[guard], rng_.Int(20, 40));
    Finish(at + 100, guard, v, rng_.Chance(40));
    Erase(cts, v);
  }

  // Scripts round r, won by team `winner`; `last` ends the match with it.
  // Returns the round's official end.
  int32_t Round(int r, int32_t start, int winner, bool last) {
    ScriptRound round;
    round.start = start;
    round.freeze_end = start + 15 * kRate;
    if (HalfStarts(r)) NewHalf(start, r < kRegulation ? kStartMoney : kOvertimeMoney);
    size_t first_action = s_.actions.size();
    if (r == kBackRound) {
      // Back for the buy of a later round, on the same controller.
      Add(Act(start + kRate / 2, "reconnect", kLeaver));
      gone_[kLeaver] = false;
    }
    Buy(r, start + kRate);
    if (r == kLeaveRound) {
      // Gone after the buy: the team plays this round and the next a man down.
      Add(Act(start + 5 * kRate, "disconnect", kLeaver));
      gone_[kLeaver] = true;
      kept_[kLeaver].clear();
      held_[kLeaver].clear();
      armor_[kLeaver] = 0;
    }
    std::vector<int> ts = Side(2), cts = Side(3);
    int carrier = ts.front();
    carrier_ = carrier;
    Action& pick = Add(Act(start + 2 * kRate, "bomb", carrier));
    pick.bomb = "pickup";
    Add(Act(start + 2 * kRate + 1, "switch", carrier)).weapon = gun_[carrier];
    int32_t live = round.freeze_end;
    int32_t end = live + rng_.Int(75, 110) * kRate;
    int defuser = cts.back();
    bool plant = rng_.Chance(60);
    round.reason = winner == 2 ? 9 : 8;
    int32_t plant_at = -1;
    int plant_site = 0;
    if (plant) {
      int site = rng_.Int(0, 1);
      int32_t at = live + rng_.Int(45, 70) * kRate;
      plant_at = at;
      plant_site = site;
      // The planter stands on the site from the first try to the plant.
      Place(carrier, at - 3 * kRate, at + 205 + kRate / 2, kSites[site].x, kSites[site].y, kSites[site].z);
      Pay(at + 205, carrier, 300);
      Action begin = Act(at, "bomb", carrier);
      begin.bomb = "plant_begin";
      begin.site = site;
      Action planted = begin;
      planted.tick = at + 205;
      planted.bomb = "planted";
      planted.x = kSites[site].x;
      planted.y = kSites[site].y;
      planted.z = kSites[site].z;
      if (rng_.Chance(40)) {
        // A first attempt the planter gives up.
        Action first = begin;
        first.tick = at - 3 * kRate;
        Add(first);
        Action abort = Act(at - 2 * kRate, "bomb", carrier);
        abort.bomb = "plant_abort";
        abort.site = site;
        Add(abort);
      }
      Add(begin);
      Add(planted);
      if (winner == 3) {
        // Defuses start early or with little time left; some are broken off first.
        // The match's first defuse is a late one, with little time to spare.
        bool late = !late_defuse_ok_ || rng_.Chance(40);
        late_defuse_ok_ = true;
        int32_t from = at + 205 + (late ? 38 : 10) * kRate;
        if (rng_.Chance(30)) {
          Action d0 = Act(at + 205 + 4 * kRate, "bomb", defuser);
          d0.bomb = "defuse_begin";
          d0.duration = 5.0f;
          Add(d0);
          Action ab = Act(at + 205 + 6 * kRate, "bomb", defuser);
          ab.bomb = "defuse_abort";
          Add(ab);
        }
        Action d = Act(from - 5 * kRate, "bomb", defuser);
        d.bomb = "defuse_begin";
        d.duration = 5.0f;
        Add(d);
        Pay(from, defuser, 300);
        Action e = Act(from, "bomb", defuser);
        e.bomb = "defused";
        e.site = site;
        Add(e);
        end = from + 1;
        round.reason = 7;
      } else {
        if (!late_defuse_ || rng_.Chance(50)) {
          // A defuse begun too late for the kit's five seconds: it fails.
          late_defuse_ = true;
          Action d = Act(at + 205 + 37 * kRate, "bomb", defuser);
          d.bomb = "defuse_begin";
          d.duration = 5.0f;
          Add(d);
        }
        Action e = Act(at + 205 + 40 * kRate, "bomb", -1);
        e.bomb = "exploded";
        e.site = site;
        Add(e);
        end = at + 205 + 40 * kRate + 1;
        round.reason = 1;
      }
    }
    Grenades(live, ts, cts, end + 6 * kRate);
    if (r == 5 && ts.size() > 2) {
      // A team kill early in the round.
      int victim = ts.back() == carrier ? ts[1] : ts.back();
      // After the opening utility has done its damage.
      Shots(live + 24 * kRate, ts.front(), 2);
      Finish(live + 24 * kRate + 6, ts.front(), victim, false);
      Erase(ts, victim);
    }
    bool cover = plant && rng_.Chance(60);
    for (int32_t t = live + 25 * kRate; t < end - 4 * kRate && ts.size() > 1 && cts.size() > 1; t += rng_.Int(4, 9) * kRate) {
      if (cover && t + 9 * kRate >= plant_at) {
        cover = false;
        Cover(plant_at, plant_site, carrier, defuser, ts, cts, end + 6 * kRate);
        t = std::max(t, plant_at + 205 + kRate);
        continue;
      }
      if (rng_.Chance(winner == 2 ? 60 : 40)) Fight(t, ts, cts, defuser);
      else Fight(t, cts, ts, plant ? carrier : -1);
    }
    if (!plant) end = Eliminate(end, winner, ts, cts, first_action);
    Payouts(end, winner, round.reason, plant);
    Settle();
    round.winner = winner;
    round.end = end;
    // The match's last round has no official end: the match ends instead,
    // and the recording with it (Make sets it to the recording's end).
    round.official_end = last ? end : end + 7 * kRate;
    s_.rounds.push_back(round);
    if (last) return end;
    return round.official_end;
  }

  Rng rng_;
  Script s_;
  int team_[10] = {2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
  std::string gun_[10];  // each player's gun this round
  int carrier_ = -1;  // the bomb carrier this round, who lives to plant
  std::vector<Pin> pins_;
  bool late_defuse_ = false;     // a hopeless defuse has been tried
  bool late_defuse_ok_ = false;  // a defuse has been won with little time left
  int32_t held_until_[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // the last pinned tick per player
  bool gone_[10] = {};                  // disconnected
  int money_[10] = {};                  // balance at the buy
  int spent_[10] = {};                  // cash spent over the match
  int loss_[4] = {0, 0, 1, 1};          // each side's loss streak
  int clip_[10] = {}, reserve_[10] = {};  // the gun's rounds
  int armor_[10] = {};
  bool helmet_[10] = {}, kit_[10] = {};  // bought, kept by survivors
  std::string kept_[10];                // the gun a survivor carries into the next round
  std::set<std::string> held_[10];     // grenades carried
  std::vector<std::tuple<int32_t, int, int>> pay_;  // (tick, player, dollars) this round
  int hp_[10] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
};

}  // namespace

Script FullMatchScript(uint64_t seed) { return Generator(seed).Make(); }

}  // namespace korvane::forge

// korvane-inspect: prints what the demo decoder reads from a demo file.
//
//   korvane-inspect [--rounds] [--source TEXT] DEMO
//                                   parses the demo into a replay:
//                                   with --rounds, one JSON line per kept
//                                   round (RoundData) as it is handed over,
//                                   then one line with the Match JSON;
//                                   --source sets the match's source label.
//                                   When the parse fails, the error's text
//                                   alone goes to standard error (exit 1).
//   korvane-inspect --review DEMO   parses the demo and prints, per round, one
//                                   JSON line {"round", "highlights", "advice"},
//                                   then one line with the match's performance
//   korvane-inspect --header DEMO   one JSON object: map, build, patch version,
//                                   client and server names, tick rate
//   korvane-inspect --events DEMO   one JSON line per game event
//   korvane-inspect --ticks DEMO    one JSON line per playing player per tick:
//                                   tick (of the recording), ingameTick,
//                                   steamid, name, x, y, z, yaw, pitch,
//                                   health, team, weapon (display name),
//                                   armor, money, ammo (the active weapon's
//                                   magazine), helmet, kit, items (display
//                                   names in slot order); the state after
//                                   the tick's last frame
//   korvane-inspect --strict DEMO   reads the demo strictly: one JSON line
//                                   {"tick", "entity", "what"} per finding of
//                                   what the game never writes (the first
//                                   1000), then {"reports": N}; exit 3 when
//                                   N is not 0
//   korvane-inspect --entities TICK DEMO
//                                   every entity with every property after the
//                                   first frame at or past TICK (debugging aid)
//
// Exit status: 0 on success, 1 when the demo cannot be read, 2 on bad usage,
// 3 when a strict reading found something.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "demo/demo_parser.h"
#include "game/parser.h"
#include "replay/highlights/highlights.h"
#include "replay/highlights/clutches.h"
#include "replay/model/json.h"
#include "replay/parse/parse.h"
#include "replay/performance/builder.h"
#include "replay/performance/model_json.h"
#include "replay/review/review.h"

namespace kd = korvane::demo;
namespace kg = korvane::game;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: korvane-inspect [--rounds] [--source TEXT] DEMO | --review DEMO | --header DEMO | --events DEMO |"
               " --ticks DEMO | --strict DEMO |"
               " --entities TICK DEMO\n");
  return 2;
}

int Fail(const korvane::Status& s) {
  std::fprintf(stderr, "korvane-inspect: %s\n", s.ToString().c_str());
  return 1;
}

void Field(std::string* out, const char* key, const std::string& json) {
  if (out->size() > 1) out->push_back(',');
  kd::AppendJsonString(key, out);
  out->push_back(':');
  out->append(json);
}

std::string Quote(std::string_view s) {
  std::string out;
  kd::AppendJsonString(s, &out);
  return out;
}

int PrintHeader(kd::DemoParser& parser) {
  // The header comes first; the tick rate arrives with the server info in
  // the signon, which ends before the first game tick.
  while (!parser.has_server_info() || !parser.has_header()) {
    korvane::Result<bool> more = parser.ParseNextFrame();
    if (!more.ok()) return Fail(more.status());
    if (!*more) break;
  }
  if (!parser.has_header()) return Fail(korvane::Status::Corruption("demo has no file header"));
  const kd::FileHeader& h = parser.header();
  std::string out = "{";
  Field(&out, "map", Quote(h.map_name));
  Field(&out, "buildNumber", std::to_string(h.build_num));
  Field(&out, "patchVersion", std::to_string(h.patch_version));
  Field(&out, "clientName", Quote(h.client_name));
  Field(&out, "serverName", Quote(h.server_name));
  Field(&out, "demoVersionName", Quote(h.demo_version_name));
  Field(&out, "gameDirectory", Quote(h.game_directory));
  Field(&out, "tickRate", parser.tick_rate() > 0 ? kd::Value::Float(static_cast<float>(parser.tick_rate())).ToJson() : "null");
  out.push_back('}');
  std::printf("%s\n", out.c_str());
  return 0;
}

class EventPrinter : public kd::DemoHandler {
 public:
  explicit EventPrinter(const kd::DemoParser& parser) : parser_(parser) {}
  void OnGameEvent(const kd::GameEvent& e) override {
    std::string out = "{";
    Field(&out, "name", Quote(e.name));
    Field(&out, "tick", std::to_string(parser_.frame_tick()));
    Field(&out, "ingameTick", std::to_string(parser_.ingame_tick()));
    std::string keys = "{";
    for (const kd::GameEvent::Key& k : e.keys) Field(&keys, std::string(k.name).c_str(), k.value.ToJson());
    keys.push_back('}');
    Field(&out, "keys", keys);
    out.push_back('}');
    std::printf("%s\n", out.c_str());
  }

 private:
  const kd::DemoParser& parser_;
};

int DumpEntities(kd::DemoParser& parser, long tick) {
  while (parser.frame_tick() < tick) {
    korvane::Result<bool> more = parser.ParseNextFrame();
    if (!more.ok()) return Fail(more.status());
    if (!*more) break;
  }
  for (const auto& e : parser.entities().entities()) {
    if (!e) continue;
    std::printf("entity %d %s serial %u%s\n", e->index(), e->class_name().c_str(), e->serial(),
                e->active() ? "" : " (inactive)");
    e->ForEachProperty([](const std::string& name, const kd::Value& v) {
      std::printf("  %s = %s (%s)\n", name.c_str(), v.ToJson().c_str(), std::string(kd::ValueTypeName(v.type)).c_str());
    });
  }
  return 0;
}

std::string FloatJson(std::optional<float> v) { return v ? kd::Value::Float(*v).ToJson() : "null"; }

// The lines of every playing player in the current state.
void TickLines(const kg::GameParser& game, std::string* out) {
  out->clear();
  for (const kg::Player* p : game.state().playing()) {
    std::string line = "{";
    Field(&line, "tick", std::to_string(game.frame_tick()));
    Field(&line, "ingameTick", std::to_string(game.ingame_tick()));
    Field(&line, "steamid", Quote(std::to_string(p->steam_id64())));
    Field(&line, "name", Quote(p->name()));
    std::optional<kg::Vec3> pos = p->position();
    Field(&line, "x", FloatJson(pos ? std::optional<float>(pos->x) : std::nullopt));
    Field(&line, "y", FloatJson(pos ? std::optional<float>(pos->y) : std::nullopt));
    Field(&line, "z", FloatJson(pos ? std::optional<float>(pos->z) : std::nullopt));
    Field(&line, "yaw", FloatJson(p->yaw()));
    Field(&line, "pitch", FloatJson(p->pitch()));
    Field(&line, "health", std::to_string(p->health()));
    Field(&line, "team", std::to_string(p->team()));
    const kg::Equipment* w = p->active_weapon();
    Field(&line, "weapon", w ? Quote(w->name()) : "null");
    Field(&line, "armor", std::to_string(p->armor()));
    std::optional<int32_t> money = p->money(), ammo = p->ammo();
    Field(&line, "money", money ? std::to_string(*money) : "null");
    Field(&line, "ammo", ammo ? std::to_string(*ammo) : "null");
    std::optional<bool> helmet = p->helmet(), kit = p->defuser();
    Field(&line, "helmet", helmet ? (*helmet ? "true" : "false") : "null");
    Field(&line, "kit", kit ? (*kit ? "true" : "false") : "null");
    std::string items = "[";
    for (const kg::Equipment* e : p->inventory()) {
      if (items.size() > 1) items += ",";
      items += Quote(e->name());
    }
    Field(&line, "items", items + "]");
    line += "}\n";
    out->append(line);
  }
}

int PrintTicks(kg::GameParser& game) {
  // A tick can span several frames; its lines show the state after the last
  // one, so they are printed once the next tick begins.
  std::string pending;
  int32_t pending_tick = -1;
  for (;;) {
    korvane::Result<bool> more = game.ParseNextFrame();
    if (!more.ok()) {
      std::fflush(stdout);
      return Fail(more.status());
    }
    if (game.frame_tick() != pending_tick) {
      std::fputs(pending.c_str(), stdout);
      pending.clear();
      pending_tick = game.frame_tick();
    }
    if (pending_tick >= 0) TickLines(game, &pending);
    if (!*more) break;
  }
  std::fputs(pending.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// Parses the demo into a replay and prints it (see the top of the file).
int PrintReplay(std::istream& in, bool rounds, const std::string& source) {
  korvane::replay::Match match;
  korvane::Status s = korvane::replay::Parse(
      nullptr, in, source, nullptr,
      [&](korvane::replay::RoundData&& round) {
        if (rounds) {
          std::string line = korvane::replay::ToJson(round);
          line.push_back('\n');
          std::fwrite(line.data(), 1, line.size(), stdout);
        }
        return korvane::Status::OK();
      },
      &match);
  std::fflush(stdout);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::printf("%s\n", korvane::replay::ToJson(match).c_str());
  return 0;
}

// Highlights and advice per round, then the match's performance: the analysis
// the service stores, readable without it.
int PrintReview(std::istream& in) {
  korvane::replay::PerformanceBuilder builder;
  korvane::replay::Match match;
  korvane::Status s = korvane::replay::Parse(
      korvane::Context::Background(), in, "", {},
      [&](korvane::replay::RoundData&& round) {
        auto highlights = korvane::replay::Highlights(round);
        auto clutches = korvane::replay::ClutchHighlights(highlights);
        auto review = korvane::replay::ReviewRound(clutches, round);
        builder.Add(clutches, round, review);
        korvane::replay::JsonWriter w;
        w.BeginObject();
        w.Key("round");
        w.Int(round.number);
        w.Key("highlights");
        w.BeginArray();
        for (const auto& h : highlights) korvane::replay::WriteJson(w, h);
        w.EndArray();
        w.Key("advice");
        w.BeginArray();
        for (const auto& a : review.findings) korvane::replay::WriteJson(w, a);
        w.EndArray();
        w.EndObject();
        std::printf("%s\n", w.Take().c_str());
        return korvane::Status::OK();
      },
      &match);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::printf("%s\n", korvane::replay::ToJson(builder.Summary(match.players)).c_str());
  return 0;
}

int PrintStrict(kd::DemoParser& parser) {
  korvane::Status s = parser.ParseToEnd();
  const kd::StrictLog& log = parser.strict_log();
  for (const kd::StrictReport& r : log.reports()) {
    std::printf("%s\n", nlohmann::json{{"tick", r.tick}, {"entity", r.entity}, {"what", r.what}}.dump().c_str());
  }
  std::printf("{\"reports\":%llu}\n", static_cast<unsigned long long>(log.count()));
  std::fflush(stdout);
  if (!s.ok()) return Fail(s);
  return log.count() == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  {
    // The replay mode: options first, the demo last.
    bool rounds = false, replay = true;
    std::string source;
    int i = 1;
    for (; i < argc - 1; ++i) {
      std::string a = argv[i];
      if (a == "--rounds") {
        rounds = true;
      } else if (a == "--source" && i + 1 < argc - 1) {
        source = argv[++i];
      } else {
        replay = false;
        break;
      }
    }
    std::string last = argv[argc - 1];
    if (replay && !(last.size() > 2 && last.rfind("--", 0) == 0)) {
      std::ifstream in(last, std::ios::binary);
      if (!in) return Fail(korvane::Status::IOError("cannot open " + last));
      return PrintReplay(in, rounds, source);
    }
  }
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  std::string path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(korvane::Status::IOError("cannot open " + path));
  if (mode == "--review" && argc == 3) return PrintReview(in);
  if (mode == "--ticks" && argc == 3) {
    kg::GameParser game(kd::StreamSource(in));
    return PrintTicks(game);
  }
  kd::DemoParserOptions options;
  if (mode == "--header" || mode == "--events") options.decode_entities = mode != "--header";
  options.strict = mode == "--strict";
  kd::DemoParser parser(kd::StreamSource(in), options);
  if (mode == "--header" && argc == 3) return PrintHeader(parser);
  if (mode == "--events" && argc == 3) {
    EventPrinter printer(parser);
    parser.AddHandler(&printer);
    korvane::Status s = parser.ParseToEnd();
    std::fflush(stdout);
    return s.ok() ? 0 : Fail(s);
  }
  if (mode == "--strict" && argc == 3) return PrintStrict(parser);
  if (mode == "--entities" && argc == 4) return DumpEntities(parser, std::strtol(argv[2], nullptr, 10));
  return Usage();
}

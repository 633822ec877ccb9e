// korvane-inspect: prints what the demo decoder reads from a demo file.
//
//   korvane-inspect --header DEMO   one JSON object: map, build, patch version,
//                                   client and server names, tick rate
//   korvane-inspect --events DEMO   one JSON line per game event
//   korvane-inspect --entities TICK DEMO
//                                   every entity with every property after the
//                                   first frame at or past TICK (debugging aid)
//
// Exit status: 0 on success, 1 when the demo cannot be read, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "demo/demo_parser.h"

namespace kd = korvane::demo;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: korvane-inspect --header DEMO | --events DEMO | --entities TICK DEMO\n");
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  std::string path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(korvane::Status::IOError("cannot open " + path));
  kd::DemoParserOptions options;
  if (mode == "--header" || mode == "--events") options.decode_entities = mode != "--header";
  kd::DemoParser parser(kd::StreamSource(in), options);
  if (mode == "--header" && argc == 3) return PrintHeader(parser);
  if (mode == "--events" && argc == 3) {
    EventPrinter printer(parser);
    parser.AddHandler(&printer);
    korvane::Status s = parser.ParseToEnd();
    std::fflush(stdout);
    return s.ok() ? 0 : Fail(s);
  }
  if (mode == "--entities" && argc == 4) return DumpEntities(parser, std::strtol(argv[2], nullptr, 10));
  return Usage();
}

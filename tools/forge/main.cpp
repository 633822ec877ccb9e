// korvane-forge: writes a scripted CS2 match as a real demo file.
//
//   korvane-forge SCRIPT.json TEMPLATE.dem OUT.dem
//   korvane-forge --full-match SEED TEMPLATE.dem OUT.dem
//
// The template (a real recording of the same game build) supplies classes,
// send tables, baselines, string tables and event descriptors; the script
// (script.h) or the seeded generator (full_match.h) supplies the match.
// Exit status: 0 on success, 1 when forging fails, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "full_match.h"
#include "match_writer.h"
#include "script.h"
#include "template_demo.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: korvane-forge SCRIPT.json TEMPLATE.dem OUT.dem\n"
               "       korvane-forge --full-match SEED TEMPLATE.dem OUT.dem\n");
  return 2;
}

int Fail(const korvane::Status& s) {
  std::fprintf(stderr, "korvane-forge: %s\n", s.ToString().c_str());
  return 1;
}

korvane::Result<korvane::forge::Script> LoadScript(const std::string& path) {
  std::ifstream in(path);
  if (!in) return korvane::Status::IOError("cannot open " + path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return korvane::Status::InvalidArgument(path + " is not JSON");
  return korvane::forge::ParseScript(j);
}

}  // namespace

int main(int argc, char** argv) {
  bool full = argc == 5 && std::string(argv[1]) == "--full-match";
  if (!full && argc != 4) return Usage();
  std::string template_path = argv[argc - 2], out_path = argv[argc - 1];
  korvane::forge::Script script;
  if (full) {
    char* end = nullptr;
    unsigned long long seed = std::strtoull(argv[2], &end, 10);
    if (!end || *end != '\0') return Usage();
    script = korvane::forge::FullMatchScript(seed);
  } else {
    korvane::Result<korvane::forge::Script> s = LoadScript(argv[1]);
    if (!s.ok()) return Fail(s.status());
    script = std::move(*s);
  }
  auto t = korvane::forge::LoadTemplate(template_path);
  if (!t.ok()) return Fail(t.status());
  korvane::Status st = korvane::forge::WriteMatch(**t, script, out_path);
  if (!st.ok()) return Fail(st);
  return 0;
}

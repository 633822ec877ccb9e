// korvane-bench-parse MODE DEMO [RUNS]: times one way of reading a whole demo
// and prints one JSON line {"mode", "runs", "medianMs", "peakRssKb"}.
//   ticks  decoder + game state, extracting every playing player's position,
//          angles, health and active weapon at every tick into memory (what
//          the independent parser's per-tick extraction gives)
//   parse  the replay parse, handing rounds to a consumer that keeps nothing
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo/byte_source.h"
#include "game/parser.h"
#include "replay/parse/parse.h"

namespace {

struct Row {
  int32_t tick;
  float x, y, z, pitch, yaw;
  int32_t health;
  std::string_view weapon;
};

bool RunTicks(const std::string& path, size_t* rows_out) {
  std::ifstream in(path, std::ios::binary);
  korvane::game::GameParser parser(korvane::demo::StreamSource(in));
  std::deque<Row> rows;  // grows without the doubling copies of a vector
  while (true) {
    auto more = parser.ParseNextFrame();
    if (!more.ok()) {
      std::fprintf(stderr, "%s\n", more.status().ToString().c_str());
      return false;
    }
    for (const auto* p : parser.state().playing()) {
      auto pos = p->position();
      if (!pos) continue;
      const auto* weapon = p->active_weapon();
      rows.push_back({parser.frame_tick(), static_cast<float>(pos->x), static_cast<float>(pos->y),
                      static_cast<float>(pos->z), p->pitch().value_or(0), p->yaw().value_or(0), p->health(),
                      weapon ? weapon->name() : std::string_view()});
    }
    if (!*more) break;
  }
  *rows_out = rows.size();
  return true;
}

bool RunParse(const std::string& path, size_t* rounds_out) {
  std::ifstream in(path, std::ios::binary);
  korvane::replay::Match match;
  size_t rounds = 0;
  auto st = korvane::replay::Parse(korvane::Context::Background(), in, "bench", {},
                                   [&](korvane::replay::RoundData&&) {
                                     ++rounds;
                                     return korvane::Status::OK();
                                   },
                                   &match);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.ToString().c_str());
    return false;
  }
  *rounds_out = rounds;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: korvane-bench-parse ticks|parse DEMO [RUNS]\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string path = argv[2];
  // Both read the file as the service does, streamed from disk rather than
  // held whole in memory.
  std::error_code ec;
  auto input_bytes = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<double> ms;
  size_t count = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = mode == "parse" ? RunParse(path, &count) : RunTicks(path, &count);
    if (!ok) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"mode\":\"%s\",\"runs\":%d,\"items\":%zu,\"medianMs\":%.1f,\"peakRssKb\":%ld,\"inputBytes\":%zu}\n",
              mode.c_str(), runs, count, ms[ms.size() / 2], usage.ru_maxrss, static_cast<size_t>(input_bytes));
  return 0;
}

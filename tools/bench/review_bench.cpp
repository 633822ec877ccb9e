// korvane-bench-review: round review and highlights against Parse.
//
//   korvane-bench-review [--runs N] [--seed S] TEMPLATE_DEMO
//
// Forges the full match of seed S (default 1) with TEMPLATE_DEMO's signon,
// parses it once (timed, rounds kept in memory), then runs Clutches,
// Highlights and ReviewRound over every round N times (default 7). Prints
// one JSON line: rounds, parse time, the median time of one pass over all
// rounds, rounds per second, and that pass as a percentage of the parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "full_match.h"
#include "match_writer.h"
#include "replay/highlights/highlights.h"
#include "replay/highlights/clutches.h"
#include "replay/parse/parse.h"
#include "replay/review/review.h"
#include "template_demo.h"

namespace kr = korvane::replay;

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One pass over every round; returns a count so the work is not optimised away.
std::size_t ReviewAll(const std::vector<kr::RoundData>& rounds) {
  std::size_t findings = 0;
  for (const kr::RoundData& round : rounds) {
    std::vector<kr::Highlight> clutches = kr::Clutches(round);
    findings += kr::Highlights(round).size();
    findings += kr::ReviewRound(clutches, round).findings.size();
  }
  return findings;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::uint64_t seed = 1;
  std::string template_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      template_path = a;
    }
  }
  if (template_path.empty()) {
    std::fprintf(stderr, "usage: korvane-bench-review [--runs N] [--seed S] TEMPLATE_DEMO\n");
    return 2;
  }
  auto tmpl = korvane::forge::LoadTemplate(template_path);
  if (!tmpl.ok()) {
    std::fprintf(stderr, "template: %s\n", tmpl.status().ToString().c_str());
    return 1;
  }
  const std::string demo =
      (std::filesystem::temp_directory_path() / ("korvane_bench_review_" + std::to_string(seed) + ".dem")).string();
  korvane::Status forged = korvane::forge::WriteMatch(**tmpl, korvane::forge::FullMatchScript(seed), demo);
  if (!forged.ok()) {
    std::fprintf(stderr, "forge: %s\n", forged.ToString().c_str());
    return 1;
  }

  std::vector<kr::RoundData> rounds;
  kr::Match match;
  std::ifstream in(demo, std::ios::binary);
  const Clock::time_point parse_start = Clock::now();
  korvane::Status parsed = kr::Parse(
      nullptr, in, "", {},
      [&](kr::RoundData&& r) {
        rounds.push_back(std::move(r));
        return korvane::Status::OK();
      },
      &match);
  const double parse_ms = MillisSince(parse_start);
  std::filesystem::remove(demo);
  if (!parsed.ok()) {
    std::fprintf(stderr, "parse: %s\n", parsed.ToString().c_str());
    return 1;
  }

  std::vector<double> passes;
  std::size_t findings = 0;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    findings = ReviewAll(rounds);
    passes.push_back(MillisSince(start));
  }
  std::sort(passes.begin(), passes.end());
  const double review_ms = passes[passes.size() / 2];
  std::printf(
      "{\"rounds\":%zu,\"findings\":%zu,\"parseMs\":%.1f,\"reviewMs\":%.2f,\"roundsPerSecond\":%.0f,"
      "\"percentOfParse\":%.2f}\n",
      rounds.size(), findings, parse_ms, review_ms, 1000.0 * static_cast<double>(rounds.size()) / review_ms,
      100.0 * review_ms / parse_ms);
  return 0;
}

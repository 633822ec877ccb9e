// korvane-bench-demo: decoder throughput on real demos.
//
//   korvane-bench-demo [--runs N] DEMO...
//
// Each demo is read into memory once, then decoded N times (default 7) with
// every entity update applied; prints one JSON line per demo with the median
// time, MB/s over the file size and the number of entity changes handled.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/demo_parser.h"

namespace kd = korvane::demo;

namespace {

class Counter : public kd::DemoHandler {
 public:
  void OnEntity(uint8_t, const kd::Entity&, std::span<const kd::FieldPath> changed) override {
    ++changes;
    properties += changed.size();
  }
  uint64_t changes = 0;
  uint64_t properties = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: korvane-bench-demo [--runs N] DEMO...\n");
    return 2;
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::vector<double> seconds;
    Counter counter;
    for (int r = 0; r < runs; ++r) {
      counter = Counter();
      kd::DemoParser parser(kd::MemorySource(bytes));
      parser.AddHandler(&counter);
      auto start = std::chrono::steady_clock::now();
      korvane::Status s = parser.ParseToEnd();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!s.ok()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), s.ToString().c_str());
        return 1;
      }
    }
    std::sort(seconds.begin(), seconds.end());
    double median = seconds[seconds.size() / 2];
    std::printf("{\"demo\":\"%s\",\"bytes\":%zu,\"runs\":%d,\"medianSeconds\":%.6f,\"mbPerSecond\":%.1f,"
                "\"entityChanges\":%llu,\"propertiesDecoded\":%llu}\n",
                file.c_str(), bytes.size(), runs, median, static_cast<double>(bytes.size()) / 1e6 / median,
                static_cast<unsigned long long>(counter.changes), static_cast<unsigned long long>(counter.properties));
  }
  return 0;
}

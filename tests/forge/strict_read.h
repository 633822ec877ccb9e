// Reads a forged recording strictly and lists what the game would never
// have written (each as "tick T, entity E: what"), or the reading's error.
// Every test that forges a recording checks it this way.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "demo/demo_parser.h"

namespace korvane::forge::testing {

inline std::vector<std::string> StrictReports(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  demo::DemoParserOptions options;
  options.strict = true;
  demo::DemoParser parser(demo::StreamSource(in), options);
  Status st = parser.ParseToEnd();
  std::vector<std::string> out;
  if (!st.ok()) out.push_back(st.ToString());
  for (const demo::StrictReport& r : parser.strict_log().reports()) {
    out.push_back("tick " + std::to_string(r.tick) + ", entity " + std::to_string(r.entity) + ": " + r.what);
    if (out.size() >= 20) break;
  }
  return out;
}

}  // namespace korvane::forge::testing

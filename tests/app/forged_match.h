// The forged full match (seed 7 over the real demo 14160) that the pipeline
// tests parse, made once per test program; empty when the forge failed.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crypto.h"
#include "platform/process.h"

namespace korvane::testing {

inline const std::string& ForgedFullMatch() {
  static const std::string bytes = [] {
    std::string path = "/tmp/korvane-forged-" + crypto::Token().substr(0, 8) + ".dem";
    ProcessOptions forge;
    forge.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane-forge", "--full-match", "7",
                  std::string(KORVANE_DEMOS_DIR) + "/14160.dem", path};
    auto p = Process::Start(forge);
    std::string out;
    if (p.ok() && p->Wait(std::chrono::seconds(300)) == 0) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out = s.str();
    }
    std::remove(path.c_str());
    return out;
  }();
  return bytes;
}

}  // namespace korvane::testing

// Helpers of the Parse tests: run Parse over a file or a forged script and
// keep everything it hands over.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "forge/strict_read.h"
#include "match_writer.h"
#include "replay/parse/parse.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::replay::testing {

inline std::string DemoPath(const std::string& name) { return std::string(KORVANE_DEMOS_DIR) + "/" + name; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Parsed {
  Status status;
  Match match;
  std::vector<RoundData> rounds;
  std::vector<int> progress;
};

inline Parsed ParseFile(const std::string& path, const std::string& source = "", const ContextPtr& ctx = nullptr) {
  Parsed out;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  out.status = Parse(
      ctx, in, source, [&](int p) { out.progress.push_back(p); },
      [&](RoundData&& r) {
        out.rounds.push_back(std::move(r));
        return Status::OK();
      },
      &out.match);
  return out;
}

// The template every forged demo borrows its signon from (loaded once).
inline const forge::TemplateDemo& Template() {
  static std::unique_ptr<forge::TemplateDemo> t = [] {
    auto r = forge::LoadTemplate(DemoPath("14160.dem"));
    if (!r.ok()) throw std::runtime_error(r.status().ToString());
    return std::move(*r);
  }();
  return *t;
}

// A temporary file path removed when the holder goes.
class TempFile {
 public:
  explicit TempFile(const std::string& tag) {
    static std::atomic<int> n{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("korvane_parse_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".dem"))
                .string();
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Forges the script into `file` (asserting success).
// The file must read strictly without a report: nothing in it that the
// game would not write.
inline void Forge(const forge::Script& script, const TempFile& file) {
  Status s = forge::WriteMatch(Template(), script, file.path());
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::vector<std::string> reports = forge::testing::StrictReports(file.path());
  for (const std::string& r : reports) ADD_FAILURE() << r;
}

inline forge::Script ScriptOf(const std::string& json_text) {
  Result<forge::Script> s = forge::ParseScript(nlohmann::json::parse(json_text));
  EXPECT_TRUE(s.ok()) << s.status().ToString();
  return s.ok() ? *s : forge::Script{};
}

// Forges the script and parses the result.
inline Parsed ForgeAndParse(const forge::Script& script) {
  TempFile file("script");
  Forge(script, file);
  return ParseFile(file.path());
}

// The demo clock at a frame tick of a forged 64-tick demo.
inline std::int64_t Ms(int tick) { return static_cast<std::int64_t>(tick * 15.625); }

}  // namespace korvane::replay::testing

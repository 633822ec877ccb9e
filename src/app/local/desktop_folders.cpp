// Where demos are found on the player's machine: the sources, the default
// folders built from the environment, and the file kinds.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/local/desktop_demos.h"
#include "platform/localfs/local_fs.h"

namespace korvane::app {

namespace {

struct SourceLabel {
  const char* key;
  const char* label;
};
constexpr SourceLabel kSources[] = {
    {"perfect", "完美世界竞技平台"}, {"5e", "5E 对战平台"},      {"faceit", "FACEIT"},
    {"steam", "Steam 官匹"},         {"downloads", "本机下载目录"},
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Join(std::string base, std::initializer_list<std::string_view> names) {
  for (auto n : names) base = localfs::JoinPath(base, n);
  return base;
}

bool AbsolutePath(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) ||
         (p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
          (p[2] == '\\' || p[2] == '/'));
}

}  // namespace

std::string DemoSourceLabel(std::string_view key) {
  for (const auto& s : kSources) {
    if (key == s.key) return s.label;
  }
  return {};
}

std::string DesktopDemoKind(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* kind : {".dem.bz2", ".dem.gz", ".zip", ".dem"}) {
    std::string_view k(kind);
    if (lower.size() >= k.size() && lower.compare(lower.size() - k.size(), k.size(), k) == 0) return kind;
  }
  return {};
}

bool LocalDesktopDirectory(std::string_view path) { return localfs::IsLocalFolderPath(path); }

std::vector<DesktopDemoFolder> DefaultDesktopDemoFolders() {
  std::vector<DesktopDemoFolder> out;
  auto add = [&](const char* source, std::string folder) { out.push_back({source, std::move(folder)}); };
  if (auto appdata = Env("APPDATA"); !appdata.empty()) add("perfect", Join(appdata, {"Wmpvp", "demo"}));
  if (auto dir = Env("KORVANE_5E_DIR"); !dir.empty()) {
    for (const char* sub : {"demo", "demos", "downloads", "replays", "record"}) add("5e", Join(dir, {sub}));
  }
  for (const char* var : {"APPDATA", "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    std::string base = Env(var);
    if (base.empty()) continue;
    for (const char* name : {"5E对战平台", "5EPlay", "5EClient", "5E"}) {
      for (const char* sub : {"demo", "demos", "downloads"}) add("5e", Join(base, {name, sub}));
    }
  }
  if (auto bin = Env("CS2_BIN"); AbsolutePath(bin)) {
    std::string game = localfs::CleanPath(Join(bin, {"..", "..", "..", "csgo"}));  // the file, its folder, two up
    add("steam", localfs::JoinPath(game, "replays"));
    add("steam", game);
  }
  std::string downloads = Env("KORVANE_DOWNLOADS");
  if (downloads.empty() && !localfs::HomeFolder().empty()) downloads = Join(localfs::HomeFolder(), {"Downloads"});
  if (!downloads.empty()) {
    add("perfect", Join(downloads, {"WMPVP"}));
    add("5e", Join(downloads, {"5E"}));
    add("faceit", Join(downloads, {"FACEIT"}));
    add("steam", Join(downloads, {"CS2"}));
    add("downloads", downloads);
  }
  return out;
}

}  // namespace korvane::app

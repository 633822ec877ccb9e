// The data folder on POSIX systems, after the XDG base directory rules.
#ifndef _WIN32

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/data_dir.h"

namespace korvane::platform {

namespace {

std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string HomeDir() {
  std::string home = Setting("HOME");
  if (!home.empty()) return home;
  // A service started without HOME (some init systems) still has an account.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

std::string DefaultDataDir() {
  std::string xdg = Setting("XDG_DATA_HOME");
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (!xdg.empty() && xdg.front() == '/') return (std::filesystem::path(xdg) / "korvane").string();
  std::string home = HomeDir();
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".local" / "share" / "korvane").string();
}

std::string DataDir() {
  std::string set = Setting("DATA_DIR");
  if (set.empty()) return DefaultDataDir();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(set, ec);
  return ec ? set : absolute.lexically_normal().string();
}

}  // namespace korvane::platform

#endif  // !_WIN32

#include "app/exports/render_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/env.h"

namespace korvane::app {

namespace {

bool Executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  std::string path = Env("PATH", "/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

bool RendererAvailable(const std::string& node_bin, const std::string& render_script, const std::string& dist_dir) {
  struct stat st{};
  bool script = ::stat(render_script.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string index = dist_dir + "/index.html";
  bool dist = !dist_dir.empty() && ::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return script && dist && !FindProgram(node_bin).empty() && !FindProgram(Env("CHROMIUM_BIN", "chromium")).empty() &&
         !FindProgram(Env("FFMPEG_BIN", "ffmpeg")).empty();
}

}  // namespace korvane::app

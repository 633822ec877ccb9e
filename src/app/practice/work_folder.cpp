/*
 * Resolves, creates and removes directories for the practice feature; MakeWorkFolder builds on
 * AbsoluteWorkDir, so its result is an absolute path too.
 */
#include "app/practice/work_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/pipeline/work_files.h"
#include "platform/log.h"

namespace korvane::app::practice {

Result<std::string> AbsoluteWorkDir(const std::string& work_dir) {
  std::error_code ec;
  std::string dir = std::filesystem::absolute(work_dir, ec).lexically_normal().string();
  if (ec) return Status::IOError("resolve " + work_dir + ": " + ec.message());
  if (Status st = EnsureWorkDir(dir); !st.ok()) return st;
  return dir;
}

// The folder's parent is ensured first because mkdtemp creates just the last path component. It
// needs the six X at the end of the string and overwrites them in place, so pattern holds the real
// folder name afterwards.
Result<std::string> MakeWorkFolder(const std::string& work_dir, const std::string& prefix) {
  auto dir = AbsoluteWorkDir(work_dir);
  if (!dir.ok()) return dir.status();
  std::string pattern = *dir + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Status::IOError("mkdtemp " + pattern + ": " + std::strerror(errno));
  return pattern;
}

void RemoveWorkFolder(const std::string& folder, const char* what) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) log::Warn(what, {{"path", folder}, {"error", ec.message()}});
}

}  // namespace korvane::app::practice

/*
 * Turns the configured directory into one absolute, normalized path and makes sure it exists.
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
  // Checked before anything is created, because absolute() yields an empty path on failure.
  if (ec) return Status::IOError("resolve " + work_dir + ": " + ec.message());
  if (Status st = EnsureWorkDir(dir); !st.ok()) return st;
  return dir;
}

}  // namespace korvane::app::practice

// Private work folders of the practice feature inside WORK_DIR.
// Thread-safe: no shared state.
#pragma once

#include <string>

#include "platform/result.h"

namespace korvane::app::practice {

// WORK_DIR made absolute and created (mode 0700) when missing.
Result<std::string> AbsoluteWorkDir(const std::string& work_dir);

// A new folder `prefix` + random suffix (mode 0700) in the absolute WORK_DIR.
Result<std::string> MakeWorkFolder(const std::string& work_dir, const std::string& prefix);

// Removes `folder` and its contents; failures are logged as `what`.
void RemoveWorkFolder(const std::string& folder, const char* what);

}  // namespace korvane::app::practice

// The practice feature's WORK_DIR. Its folders in it (the practice script's
// "practice-engine-*") are held WorkEntry objects (app/pipeline/work_files).
// Thread-safe: no shared state.
#pragma once

#include <string>

#include "platform/result.h"

namespace korvane::app::practice {

// WORK_DIR made absolute and created (mode 0700) when missing.
Result<std::string> AbsoluteWorkDir(const std::string& work_dir);

}  // namespace korvane::app::practice

// Scratch files and folders of the work folder (WORK_DIR).
//
// Every kind of scratch entry the service keeps there is held under a lock
// (localfs::ScratchLock: a held ".lock" file beside it) by the object that
// made it, for as long as that object lives, so that an entry nobody holds
// is known to be left over from a process that died (killed, out of memory,
// a deploy) and may be removed by anyone. Demos can be 2 GiB and a tactical
// render's folder holds a large plan and partial videos; such leftovers add
// up quickly. The kinds:
//
//   demo-*.dem              the parse job's copy of a demo
//   local-demo-*.dem        a local import's copy (localfs::ScratchFile)
//   tutorial-upload-*.mp4   an uploaded tutorial video
//   export-*/               a tactical render's folder
//   cs2-original-*/         an in-game playback's folder
//   practice-engine-*/      the practice script's folder
//   tutorial-capture/*.mp4  the local tutorial take (and its FFmpeg log)
//
// Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/localfs/scratch_lock.h"
#include "platform/result.h"

namespace korvane::app {

// Creates the folder and any missing parents with mode 0700. Folders that
// exist already are left as they are (the work folder may be a shared one
// such as /tmp, whose mode is not ours to change).
Status EnsureWorkDir(const std::string& dir);

// The folder of the local tutorial take inside the work folder.
inline constexpr std::string_view kTakeFolder = "tutorial-capture";

// One scratch entry, held while this object lives and removed (with its
// contents, for a folder) when it goes away.
class WorkEntry {
 public:
  // A new empty file `prefix` + random + `suffix` (mode 0600) in `dir`,
  // which is made like EnsureWorkDir when missing.
  static Result<WorkEntry> NewFile(const std::string& dir, std::string_view prefix, std::string_view suffix);
  // A new folder `prefix` + random (mode 0700) in `dir`.
  static Result<WorkEntry> NewFolder(const std::string& dir, std::string_view prefix);
  // The entry at `path`, whose folder exists, before anything is there: a
  // program the service runs makes the file itself.
  static Result<WorkEntry> Reserve(const std::string& path);

  WorkEntry(WorkEntry&& o) noexcept : lock_(std::move(o.lock_)) { o.lock_.reset(); }
  WorkEntry& operator=(WorkEntry&&) = delete;
  ~WorkEntry();
  WorkEntry(const WorkEntry&) = delete;
  WorkEntry& operator=(const WorkEntry&) = delete;

  const std::string& path() const { return lock_->entry(); }
  // Removes the entry now, with its error; the lock is held until the object
  // goes away.
  Status Remove();

 private:
  explicit WorkEntry(localfs::ScratchLock lock) : lock_(std::move(lock)) {}
  std::optional<localfs::ScratchLock> lock_;  // empty once moved from
};

// The parse job's copy of a demo: a WorkEntry "demo-*.dem".
class DemoCopy {
 public:
  // Makes the folder if needed and the file in it, empty and held.
  Status Create(const std::string& dir);
  const std::string& path() const { return entry_->path(); }

 private:
  std::optional<WorkEntry> entry_;
};

// Removes from `dir` (and its take folder) the scratch entries of the kinds
// above that no process holds: those whose lock file can be taken, at once,
// and those without a lock file once last changed at least `orphan_age` ago.
// Anything else in the folder is left alone. Returns how many entries went.
int RemoveStaleWorkFiles(const std::string& dir, std::chrono::seconds orphan_age);

}  // namespace korvane::app

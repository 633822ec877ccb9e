#include "app/pipeline/work_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/log.h"

namespace korvane::app {

namespace fs = std::filesystem;

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Whether `name` is an entry of one of our kinds directly in the work folder
// (`take` false) or in the take folder (`take` true).
bool OurEntry(std::string_view name, bool take) {
  if (take) return EndsWith(name, ".mp4");
  struct Kind {
    std::string_view prefix, suffix;
  };
  static constexpr Kind kKinds[] = {{"demo-", ".dem"}, {"local-demo-", ".dem"}, {"tutorial-upload-", ".mp4"},
                                    {"export-", ""},   {"cs2-original-", ""},  {"practice-engine-", ""}};
  for (const auto& k : kKinds) {
    if (name.size() > k.prefix.size() + k.suffix.size() && StartsWith(name, k.prefix) && EndsWith(name, k.suffix)) {
      return true;
    }
  }
  return false;
}

// The entry a companion such as "{id}.mp4.log" belongs to ("{id}.mp4"), or
// the name itself.
std::string_view OwnerOf(std::string_view name, bool take) {
  if (take && EndsWith(name, ".mp4.log")) return name.substr(0, name.size() - 4);
  return name;
}

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) log::Warn("remove left-over work file", {{"path", p.string()}, {"error", ec.message()}});
}

int Sweep(const fs::path& dir, bool take, std::chrono::seconds orphan_age) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  int removed = 0;
  auto now = fs::file_time_type::clock::now();
  for (const auto& name : names) {
    std::string_view n = name;
    if (EndsWith(n, localfs::kScratchLockSuffix)) {
      std::string_view entry = n.substr(0, n.size() - localfs::kScratchLockSuffix.size());
      if (!OurEntry(entry, take)) continue;
      auto lock = localfs::ScratchLock::TryTake((dir / name).string());
      if (!lock) continue;  // in use
      RemoveQuietly(lock->entry());
      if (take) RemoveQuietly(lock->entry() + ".log");
      ++removed;
      continue;  // the lock file goes with `lock`
    }
    std::string owner(OwnerOf(n, take));
    if (!OurEntry(owner, take)) continue;
    if (fs::exists(dir / (owner + std::string(localfs::kScratchLockSuffix)), ec)) continue;  // held, or swept above
    auto changed = fs::symlink_status(dir / name, ec).type() == fs::file_type::not_found
                       ? now
                       : fs::last_write_time(dir / name, ec);
    if (ec || now - changed < orphan_age) continue;
    RemoveQuietly(dir / name);
    ++removed;
  }
  return removed;
}

}  // namespace

Status EnsureWorkDir(const std::string& dir) {
  if (dir.empty()) return Status::InvalidArgument("empty work folder");
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::IOError("cannot create the work folder " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::IOError(dir + " is not a folder");
  return Status::OK();
}

Result<WorkEntry> WorkEntry::NewFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  Status st = EnsureWorkDir(dir);
  if (!st.ok()) return st;
  auto lock = localfs::ScratchLock::ForNewEntry(dir, prefix, suffix);
  if (!lock.ok()) return lock.status();
  WorkEntry entry(std::move(*lock));
  // A name of ours without a lock belongs to no one alive.
  std::error_code ec;
  fs::remove_all(entry.path(), ec);
  std::ofstream made(entry.path(), std::ios::binary);
  if (!made) return Status::IOError("cannot create " + entry.path());
  made.close();
  fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return Status::IOError("chmod " + entry.path() + ": " + ec.message());
  return entry;
}

Result<WorkEntry> WorkEntry::NewFolder(const std::string& dir, std::string_view prefix) {
  Status st = EnsureWorkDir(dir);
  if (!st.ok()) return st;
  auto lock = localfs::ScratchLock::ForNewEntry(dir, prefix, "");
  if (!lock.ok()) return lock.status();
  WorkEntry entry(std::move(*lock));
  std::error_code ec;
  fs::remove_all(entry.path(), ec);
  if (!fs::create_directory(entry.path(), ec) || ec) {
    return Status::IOError("cannot create " + entry.path() + ": " + ec.message());
  }
  fs::permissions(entry.path(), fs::perms::owner_all, ec);
  if (ec) return Status::IOError("chmod " + entry.path() + ": " + ec.message());
  return entry;
}

Result<WorkEntry> WorkEntry::Reserve(const std::string& path) {
  auto lock = localfs::ScratchLock::ForEntry(path);
  if (!lock.ok()) return lock.status();
  return WorkEntry(std::move(*lock));
}

Status WorkEntry::Remove() {
  std::error_code ec;
  fs::remove_all(lock_->entry(), ec);
  return ec ? Status::IOError("remove " + lock_->entry() + ": " + ec.message()) : Status::OK();
}

WorkEntry::~WorkEntry() {
  if (!lock_) return;
  // The entry goes while its lock is still held; the lock file goes last.
  std::error_code ec;
  fs::remove_all(lock_->entry(), ec);
  if (ec) log::Warn("remove work file", {{"path", lock_->entry()}, {"error", ec.message()}});
}

Status DemoCopy::Create(const std::string& dir) {
  auto entry = WorkEntry::NewFile(dir, "demo-", ".dem");
  if (!entry.ok()) return entry.status();
  entry_.emplace(std::move(*entry));
  return Status::OK();
}

int RemoveStaleWorkFiles(const std::string& dir, std::chrono::seconds orphan_age) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
  int removed = Sweep(dir, false, orphan_age);
  fs::path take = fs::path(dir) / std::string(kTakeFolder);
  if (fs::is_directory(take, ec)) removed += Sweep(take, true, orphan_age);
  return removed;
}

}  // namespace korvane::app

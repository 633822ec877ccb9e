// POST /api/desktop/demos/scan: walks the demo folders within fixed bounds and
// lists the demo files found, newest first, each under a signed token.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "app/http/request_frame.h"
#include "app/library/demos.h"
#include "app/local/desktop_demos.h"
#include "app/local/desktop_gate.h"
#include "app/server.h"
#include "app/site/site.h"
#include "platform/localfs/local_fs.h"

namespace korvane::app {

namespace {

constexpr int kMaxEntries = 25000;
constexpr size_t kMaxFiles = 3000;
constexpr size_t kListed = 200;
constexpr auto kScanTime = std::chrono::seconds(7);
constexpr int kMaxSeparators = 3;  // deepest directory entered: four names below the folder
constexpr size_t kMaxExtraFolders = 10;

struct Found {
  DesktopDemoFile file;
  std::string name;
};

class Walk {
 public:
  Walk() : deadline_(std::chrono::steady_clock::now() + kScanTime) {}

  bool stopped() const { return stopped_; }
  bool complete() const { return complete_; }
  std::vector<Found>& found() { return found_; }
  const std::map<std::string, int>& counts() const { return counts_; }

  // Walks one folder; false when its own listing failed (the folder is unreadable).
  bool Folder(const localfs::Directory& dir, const DesktopDemoFolder& folder) {
    return Directory(dir, folder, "", 0);
  }

 private:
  void Stop() {
    stopped_ = true;
    complete_ = false;
  }

  bool Directory(const localfs::Directory& dir, const DesktopDemoFolder& folder, const std::string& rel,
                 int separators) {
    std::vector<std::string> children;
    Status st = dir.List([&](const Result<localfs::Entry>& entry) {
      if (++visited_ > kMaxEntries || std::chrono::steady_clock::now() >= deadline_) {
        Stop();
        return false;
      }
      if (!entry.ok()) {
        complete_ = false;
        return true;
      }
      // A backslash inside a name cannot be told from a separator in a token.
      if (entry->name.find('\\') != std::string::npos) return true;
      // A name that is not UTF-8 (Linux allows any bytes) cannot go into a
      // token or an answer: an entry this scan cannot read.
      if (!ValidUtf8Text(entry->name)) {
        complete_ = false;
        return true;
      }
      std::string path = rel.empty() ? entry->name : rel + "\\" + entry->name;
      if (entry->type == localfs::EntryType::kDirectory) {
        if (separators + (rel.empty() ? 0 : 1) <= kMaxSeparators) children.push_back(entry->name);
      } else if (entry->type == localfs::EntryType::kFile) {
        Candidate(folder, path, *entry);
        if (found_.size() >= kMaxFiles) {
          Stop();
          return false;
        }
      }
      return true;
    });
    if (!st.ok()) {
      complete_ = false;
      return false;
    }
    for (const auto& name : children) {
      if (stopped_) break;
      auto child = dir.OpenChild(name);
      if (!child.ok() || !Directory(*child, folder, rel.empty() ? name : rel + "\\" + name,
                                    separators + (rel.empty() ? 0 : 1))) {
        complete_ = false;  // an unreadable entry: passed over
      }
    }
    return true;
  }

  void Candidate(const DesktopDemoFolder& folder, const std::string& rel, const localfs::Entry& e) {
    std::string kind = DesktopDemoKind(e.name);
    if (kind.empty()) return;
    if (folder.source == "downloads" && kind == ".zip" && DesktopDemoKind(e.name.substr(0, e.name.size() - 4)) != ".dem") {
      return;
    }
    std::string native = rel;
    std::replace(native.begin(), native.end(), '\\', localfs::Separator());
    if (!seen_.insert(localfs::PathKey(localfs::JoinPath(folder.folder, native))).second) return;
    if (e.bytes < kMinDesktopDemoBytes || e.bytes > kMaxDesktopDemoBytes) return;
    counts_[folder.source]++;
    found_.push_back({{folder.folder, rel, folder.source, e.bytes, e.modified_ns}, e.name});
  }

  const std::chrono::steady_clock::time_point deadline_;
  int visited_ = 0;
  bool stopped_ = false;
  bool complete_ = true;
  std::set<std::string> seen_;
  std::vector<Found> found_;
  std::map<std::string, int> counts_;
};

// Trims white space, then double quotes.
std::string CleanFolderText(std::string_view text) {
  std::string t = Trim(text);
  size_t a = t.find_first_not_of('"'), b = t.find_last_not_of('"');
  return a == std::string::npos ? "" : t.substr(a, b - a + 1);
}

Status ReadScanBody(http::Request& req, std::string* source, std::vector<DesktopDemoFolder>* extra) {
  nlohmann::json body;
  Status st = Decode(req, &body,
                     {{"source", JsonType::kString, kMsgBadDemoSource}, {"folders", JsonType::kArray, kMsgBadDemoFolder}});
  if (!st.ok()) return st;
  *source = body.value("source", "");
  const nlohmann::json folders = body.contains("folders") && body["folders"].is_array() ? body["folders"]
                                                                                         : nlohmann::json::array();
  if ((!source->empty() && DemoSourceLabel(*source).empty()) || folders.size() > kMaxExtraFolders) {
    return ApiError(400, kMsgBadDemoSource);
  }
  // A null member of a folder counts as absent, as it does at the top.
  auto text = [](const nlohmann::json& f, const char* key) {
    auto it = f.find(key);
    return it == f.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  for (const auto& f : folders) {
    if (!CheckFields(f, {{"source", JsonType::kString}, {"folder", JsonType::kString}})) {
      return ApiError(400, kMsgBadDemoFolder);
    }
    DesktopDemoFolder folder{text(f, "source"), CleanFolderText(text(f, "folder"))};
    if (DemoSourceLabel(folder.source).empty() || !LocalDesktopDirectory(folder.folder)) {
      return ApiError(400, kMsgBadDemoFolder);
    }
    extra->push_back(std::move(folder));
  }
  return Status::OK();
}

nlohmann::ordered_json FolderJson(const DesktopDemoFolder& f) {
  return nlohmann::ordered_json{{"source", f.source}, {"folder", f.folder}};
}

}  // namespace

Status ScanDesktopDemos(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  if (!DesktopDemoRequest(s, req)) return ApiError(404, kMsgNotFoundRecord);
  std::string filter;
  std::vector<DesktopDemoFolder> folders = DefaultDesktopDemoFolders();
  std::vector<DesktopDemoFolder> extra;
  Status st = ReadScanBody(req, &filter, &extra);
  if (!st.ok()) return st;
  folders.insert(folders.end(), extra.begin(), extra.end());
  // Downloads last, so files in its platform subfolders count for their platform.
  std::stable_partition(folders.begin(), folders.end(), [](const auto& f) { return f.source != "downloads"; });

  Walk walk;
  std::set<std::string> walked;
  nlohmann::ordered_json walked_json = nlohmann::ordered_json::array();
  nlohmann::ordered_json unavailable = nlohmann::ordered_json::array();
  for (auto folder : folders) {
    if (walk.stopped()) break;
    if (!filter.empty() && folder.source != filter) continue;
    folder.folder = localfs::CleanPath(folder.folder);
    if (!LocalDesktopDirectory(folder.folder)) continue;
    auto dir = localfs::Directory::Open(folder.folder);
    if (!dir.ok()) {
      if (!dir.status().IsNotFound()) unavailable.push_back(FolderJson(folder));
      continue;
    }
    if (!walked.insert(localfs::PathKey(folder.folder)).second) continue;
    if (walk.Folder(*dir, folder)) {
      walked_json.push_back(FolderJson(folder));
    } else {
      unavailable.push_back(FolderJson(folder));
    }
  }

  auto& found = walk.found();
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.file.modified > b.file.modified; });
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (size_t i = 0; i < found.size() && i < kListed; ++i) {
    const auto& f = found[i];
    auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(f.file.modified)));
    files.push_back(nlohmann::ordered_json{{"id", DesktopDemoID(s.desktop_scan_key, owner, f.file)},
                                           {"name", f.name},
                                           {"source", f.file.source},
                                           {"bytes", f.file.bytes},
                                           {"modified", Rfc3339(when)}});
  }
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [k, v] : walk.counts()) counts[k] = v;
  nlohmann::ordered_json answer;
  answer["files"] = std::move(files);
  answer["total"] = found.size();
  answer["counts"] = std::move(counts);
  answer["folders"] = std::move(walked_json);
  answer["unavailable"] = std::move(unavailable);
  answer["complete"] = walk.complete();
  WriteJSON(w, 200, answer);
  return Status::OK();
}

}  // namespace korvane::app

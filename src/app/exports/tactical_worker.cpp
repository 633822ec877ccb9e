#include "app/exports/tactical_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/accounts/quota.h"
#include "app/exports/export_spec.h"
#include "app/exports/export_store.h"
#include "app/exports/render_process.h"
#include "app/library/storage.h"
#include "app/pipeline/work_files.h"
#include "app/pipeline/replay_read.h"
#include "app/server.h"
#include "app/site/map_assets.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "platform/objstore/io.h"
#include "replay/model/json.h"
#include "replay/walkable/walkable.h"

namespace korvane::app {

namespace {

constexpr std::chrono::seconds kCleanupLimit{30};
constexpr int64_t kMinVideoBytes = 32;

Status WritePrivateFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::IOError("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return Status::IOError("write " + path + ": " + err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Status::IOError("close " + path + ": " + std::strerror(errno));
  return Status::OK();
}

struct LoadedExport {
  std::string demo_id;
  std::string demo_name;
  std::string spec_text;
  std::vector<replay::Clip> clips;
  bool merged = false;
  bool multi_demo = false;
};

Result<LoadedExport> LoadExport(Server& s, const ContextPtr& ctx, const std::string& id) {
  auto row = s.db->QueryRow(ctx,
                            "SELECT e.demo_id, d.name, e.spec::text, e.clips::text, coalesce((e.spec->>'merged')::boolean, "
                            "false), (SELECT count(*) FROM export_sources es WHERE es.export_id = e.id) FROM exports e "
                            "JOIN demos d ON d.id = e.demo_id WHERE e.id = $1 AND NOT d.deleted",
                            {id});
  if (!row.ok()) return row.status();
  LoadedExport e;
  e.demo_id = row->Text(0);
  e.demo_name = row->Text(1);
  e.spec_text = row->Text(2);
  e.merged = row->Bool(4);
  e.multi_demo = row->Int64(5) > 1;
  auto clips = nlohmann::json::parse(row->Text(3), nullptr, false);
  if (!clips.is_array()) return Status::Corruption("export clips are not a list");
  for (const auto& c : clips) {
    replay::Clip clip;
    Status st = replay::ReadJson(c, &clip);
    if (!st.ok()) return st;
    e.clips.push_back(std::move(clip));
  }
  return e;
}

// The renderPlan text: the match, the stored spec, each clip with its replay
// and the number of files.
Result<std::string> BuildPlan(Server& s, const ContextPtr& ctx, const LoadedExport& e, size_t files,
                              replay::Match* match_out) {
  auto match = GetMatch(s, ctx, e.demo_id);
  if (!match.ok()) return match.status();
  *match_out = *match;
  std::string plan = "{\"match\":" + replay::ToJson(*match) + ",\"spec\":" + e.spec_text + ",\"clips\":[";
  for (size_t i = 0; i < e.clips.size(); ++i) {
    const replay::Clip& clip = e.clips[i];
    auto data = LoadRound(s, ctx, clip.demo_id.empty() ? e.demo_id : clip.demo_id, clip.round, clip.start, clip.end);
    if (!data.ok()) return data.status();
    std::string clip_json = replay::ToJson(clip);
    clip_json.pop_back();  // the closing brace; the replay joins the clip's keys
    if (i > 0) plan += ",";
    plan += clip_json + (clip_json.size() > 1 ? "," : "") + "\"replay\":" + replay::ToJson(*data) + "}";
  }
  plan += "],\"files\":" + std::to_string(files) + "}";
  return plan;
}

// Every round's living positions as the walkable grid, in radar/walkable.json.
Status StageWalkable(Server& s, const ContextPtr& ctx, const std::string& demo_id, const replay::Match& match,
                     const std::string& dir) {
  std::vector<replay::WalkLevel> levels = replay::WalkLevels(match.map, match.bounds);
  for (const auto& r : match.rounds) {
    auto data = LoadRound(s, ctx, demo_id, r.number, 0, 0);
    if (!data.ok()) return data.status();
    replay::AddWalkFrames(levels, data->frames);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir + "/radar", ec);
  if (ec) return Status::IOError("cannot create " + dir + "/radar");
  return WritePrivateFile(dir + "/radar/walkable.json", replay::WalkLevelsJson(levels));
}

bool IsQuotaError(const Status& st) { return st.IsRefused() && st.message() == kMsgStorageFull; }

Status Upload(Server& s, const ContextPtr& ctx, const std::string& dir, std::vector<OutputFile>* files) {
  for (size_t i = 0; i < files->size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%02zu.mp4", i + 1);
    std::string path = dir + "/" + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMinVideoBytes) {
      return Status::Corruption(kMsgMp4Incomplete);
    }
    auto reader = objstore::FileReader::Open(path);
    if (!reader.ok()) return reader.status();
    Status put = s.s3->Put(ctx, (*files)[i].key, "video/mp4", **reader, st.st_size);
    if (!put.ok()) return put;
    (*files)[i].bytes = st.st_size;
  }
  return Status::OK();
}

// Steps 4 to 12 of an attempt; `finished` tells whether the export was marked ready.
Status Render(Server& s, const ContextPtr& ctx, const std::string& id, const LoadedExport& e,
              const std::string& prefix, bool* finished) {
  std::vector<OutputFile> files = ExportFiles(prefix, e.demo_name, e.merged, e.clips.size(), e.multi_demo);
  replay::Match match;
  auto plan = BuildPlan(s, ctx, e, files.size(), &match);
  if (!plan.ok()) return plan.status();
  std::error_code ec;
  auto folder = WorkEntry::NewFolder(std::filesystem::absolute(s.work_dir, ec).string(), "export-");
  if (!folder.ok()) return folder.status();
  Status st = WritePrivateFile(folder->path() + "/plan.json", *plan);
  if (!st.ok()) return st;
  // The map's radar beside the plan; without one, the walkable area of the
  // whole match (the renderer sees only its clips).
  Status staged = StageRadar({s.shared_maps, s.local_maps}, match.map, folder->path());
  if (staged.ok() && !std::filesystem::exists(folder->path() + "/radar/radar-calibrations.json")) {
    staged = StageWalkable(s, ctx, e.demo_id, match, folder->path());
  }
  if (!staged.ok()) log::Warn("export map not staged", {{"export", id}, {"error", staged.ToString()}});
  RenderRun run;
  run.node_bin = s.node_bin;
  run.script = s.render_script;
  run.work_dir = folder->path();
  run.stall_limit = s.render_stall_limit;
  // The script finds the front end where the service does, not by a default
  // of its own.
  run.env["DIST_DIR"] = std::filesystem::absolute(s.web_dir, ec).string();
  run.on_progress = [&](int v) {
    auto r = s.db->Exec(ctx, "UPDATE exports SET progress = $2 WHERE id = $1 AND status = 'exporting'", {id, v});
    if (!r.ok() && !ctx->Done()) log::Warn("export progress", {{"export", id}, {"error", r.status().ToString()}});
  };
  auto render_start = std::chrono::steady_clock::now();
  st = RunRender(ctx, run);
  if (!st.ok()) return st;
  if (s.metrics) {
    double video_ms = 0;
    for (const auto& clip : e.clips) video_ms += static_cast<double>(std::max<int64_t>(0, clip.end - clip.start));
    s.metrics->Rendered(std::chrono::duration<double>(std::chrono::steady_clock::now() - render_start).count(),
                        video_ms / 1000.0);
  }
  st = Upload(s, ctx, folder->path(), &files);
  if (!st.ok()) return st;
  auto done = FinishExport(ctx, s, id, e.demo_id, files);
  if (!done.ok()) return done.status();
  *finished = *done;
  return Status::OK();
}

// The export's status after a failed attempt. It has a clean-up context of
// its own: a slow removal of staged videos must not leave the export
// `exporting` with no job behind it.
void SetFailure(Server& s, const jobs::Job& job, const std::string& id, const Status& why) {
  ContextPtr ctx = Context::WithTimeout(Context::Background(), kCleanupLimit);
  bool quota = IsQuotaError(why);
  bool last = job.attempt >= job.max_attempts && !jobs::RetriesWithoutCounting(job, why);
  std::string status = (quota || last) ? "failed" : "retrying";
  std::string message = quota ? why.message() : last ? kMsgTacticalFailed : kMsgExportRetrying;
  auto r = s.db->Exec(ctx, "UPDATE exports SET status = $2, error = $3 WHERE id = $1 AND status = 'exporting'",
                      {id, status, message});
  if (!r.ok()) log::Warn("export failure status", {{"export", id}, {"error", r.status().ToString()}});
}

}  // namespace

jobs::JobOutcome ExportTacticalJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  if (!job.args.is_object() || !job.args.contains("id") || !job.args["id"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("export_tactical without an export id"));
  }
  std::string id = job.args["id"].get<std::string>();
  auto claimed = s.db->Exec(ctx,
                            "UPDATE exports e SET status = 'exporting', progress = 1, error = '' FROM demos d WHERE "
                            "e.id = $1 AND d.id = e.demo_id AND NOT d.deleted AND e.status IN ('queued', "
                            "'exporting', 'retrying', 'failed')",
                            {id});
  if (!claimed.ok()) return jobs::JobOutcome::Error(claimed.status());
  if (*claimed == 0) return jobs::JobOutcome::Success();
  auto loaded = LoadExport(s, ctx, id);
  if (!loaded.ok()) {
    if (loaded.status().IsNotFound()) return jobs::JobOutcome::Success();
    SetFailure(s, job, id, loaded.status());
    return jobs::JobOutcome::Error(loaded.status());
  }
  std::string prefix = "demos/" + loaded->demo_id + "/exports/" + id + "/" + crypto::Token() + "/";
  bool finished = false;
  Status outcome = Render(s, ctx, id, *loaded, prefix, &finished);

  // The clean-up outlives a cancelled or timed-out job.
  ContextPtr cleanup = Context::WithTimeout(Context::Background(), kCleanupLimit);
  if (!finished) {
    Status removed = s.s3->RemovePrefix(cleanup, prefix);
    if (!removed.ok()) log::Warn("cleanup staged video", {{"export", id}, {"error", removed.ToString()}});
  }
  if (outcome.ok()) return jobs::JobOutcome::Success();
  SetFailure(s, job, id, outcome);
  if (IsQuotaError(outcome)) return jobs::JobOutcome::Cancel(outcome);
  return jobs::JobOutcome::Error(outcome);
}

jobs::JobOutcome RemoveExportObjectsJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  if (!job.args.is_object() || !job.args.contains("prefix") || !job.args["prefix"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("remove_cancelled_native_export without a prefix"));
  }
  std::string prefix = job.args["prefix"].get<std::string>();
  // Only an export's own folder; never the bucket or a whole demo.
  if (prefix.rfind("demos/", 0) != 0 || prefix.find("/exports/") == std::string::npos || prefix.back() != '/') {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("remove_cancelled_native_export: not an export prefix"));
  }
  Status st = s.s3->RemovePrefix(ctx, prefix);
  if (!st.ok()) return jobs::JobOutcome::Error(st);
  return jobs::JobOutcome::Success();
}

}  // namespace korvane::app

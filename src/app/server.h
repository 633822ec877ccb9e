// Server: the one application object, built by Open and shared by every
// request handler and job worker for the life of the process.
//
// Fields are written only inside Open and read-only afterwards, except the
// request limiter (its own lock) and the local game slots (atomic swaps).
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/http/netaddr.h"
#include "app/accounts/quota_limits.h"
#include "app/http/request_limiter.h"
#include "app/metrics/service_metrics.h"
#include "app/pipeline/segment_cache.h"
#include "app/site/map_watch.h"
#include "app/site/site.h"
#include "platform/context.h"
#include "platform/result.h"

namespace korvane::pg {
class Pool;
}
namespace korvane::jobs {
class JobClient;
}

namespace korvane::app {

namespace practice {
class PracticeSlot;
}

// Decoded replay segments kept by an API process, weighed by their
// decompressed size (a 30-second segment of a full match is about 2 MB).
inline constexpr int64_t kSegmentCacheBytes = 256LL << 20;

// Callers that may wait at once for one of the pool's connections.
inline constexpr int kPoolWaiters = 64;

class Objects;
class RendererPresence;
class TutorialTakes;

class Server {
 public:
  // Builds everything from the environment: settings, pool, store client,
  // schema (under the schema lock) and the job queue's migration, the job
  // client (with workers and queues when `worker`), and in worker modes starts
  // job working and the maintenance loop with `ctx`. A non-empty
  // `database_url` stands in for the DATABASE_URL setting (the installation's
  // own database, see local_database.h).
  static Result<std::unique_ptr<Server>> Open(const ContextPtr& ctx, bool worker,
                                              const std::string& database_url = "");

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Orderly release within one 15-second deadline: maintenance loop, job
  // client (jobs in flight get until the deadline), pool. The deadline is
  // hard: what still runs then is left behind and DeadlineExceeded returned;
  // the process must then end without freeing this Server. Idempotent (later
  // calls return OK).
  Status Close();

  Status PingDatabase(const ContextPtr& ctx);
  // True while the job client works jobs (worker modes, before Close).
  bool JobsRunning() const;

  std::unique_ptr<pg::Pool> db;
  std::unique_ptr<jobs::JobClient> jobs;
  std::unique_ptr<Objects> s3;
  bool secure = true;
  std::string web_dir;
  std::string local_maps;
  std::string recorder_key;
  std::string work_dir;
  int64_t max_upload = 2147483648LL;
  std::string shared_maps;
  bool original_view = false;
  bool desktop_enabled = false;
  std::string desktop_scan_key;
  SiteSettings site;
  std::vector<IpPrefix> trusted_proxies;
  RequestLimiter limiter;
  SegmentCache segments{kSegmentCacheBytes};  // decoded replay segments (its own lock)
  QuotaLimits quota;
  // Jobs of each queue this process works at once (worker modes).
  std::map<std::string, int> queue_concurrency;
  // The process's metrics (GET /metrics) and METRICS_TOKEN, which lets a
  // scraper elsewhere read them.
  std::unique_ptr<ServiceMetrics> metrics;
  std::string metrics_token;
  std::string storage_origin;
  // The tactical renderer: NODE_BIN runs RENDER_SCRIPT; tactical_renderer is
  // true when the script, Node, Chromium, FFmpeg and the built front end were
  // all found at start. `renderers` tells whether any worker can render.
  std::string node_bin = "node";
  std::string render_script = "scripts/render.mjs";
  bool tactical_renderer = false;
  std::unique_ptr<RendererPresence> renderers;
  // A render that prints nothing for this long is taken to hang and killed
  // (tests shorten it).
  std::chrono::milliseconds render_stall_limit{std::chrono::minutes(2)};
  // The one practice session of the process and its background work.
  std::unique_ptr<practice::PracticeSlot> practice;
  // In-game playback: NODE_BIN runs PLAYBACK_SCRIPT with the work folder.
  std::string playback_script = "scripts/play-in-cs2.mjs";
  // The local tutorial take's slot and its recording tasks (FFMPEG_BIN, WORK_DIR).
  std::unique_ptr<TutorialTakes> takes;
  // Local site without LOCAL_MAPS_DIR: the game's radars extracted into the
  // data folder's maps folder, which is then local_maps.
  std::unique_ptr<MapAssetsWatcher> game_maps;

 private:
  Server();
  void StartMaintenance(const ContextPtr& ctx);

  ContextPtr maintenance_ctx_;  // cancels the maintenance loop; null when none runs
  std::thread maintenance_;
  std::future<void> maintenance_done_;  // ready when the loop returned
  std::atomic<bool> closed_{false};
};

// Settings error texts shown at start.
inline constexpr const char* kMsgMissingSettings = "需要设置 DATABASE_URL、S3_ACCESS_KEY 和 S3_SECRET_KEY";
inline constexpr const char* kMsgBadAppMode = "APP_MODE 仅支持 public 或 local";

}  // namespace korvane::app

#include "app/server.h"

#include <filesystem>

#include "app/exports/render_tools.h"
#include "app/exports/renderer_presence.h"

#include <chrono>
#include <filesystem>

#include "app/env.h"
#include "app/game/playback_slot.h"
#include "app/practice/practice_slot.h"
#include "app/job_kinds.h"
#include "app/maintenance.h"
#include "app/pipeline/work_files.h"
#include "app/queue_concurrency.h"
#include "app/schema.h"
#include "app/library/storage.h"
#include "app/http/trusted_proxies.h"
#include "app/tutorials/tutorial_recording.h"
#include "platform/crypto.h"
#include "platform/host/host_system.h"
#include "platform/jobs/client.h"
#include "platform/jobs/migrate.h"
#include "platform/log.h"
#include "platform/pg/connection.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"

namespace korvane::app {

Server::Server() = default;

Server::~Server() { Close(); }

namespace {

// An absolute path by this system's rules (a drive-letter path on Windows).
bool AbsoluteFile(const std::string& path) { return !path.empty() && std::filesystem::path(path).is_absolute(); }

// Applies the schema text and the job queue's migration on a connection of its
// own that holds the schema lock, so processes starting together take turns.
Status ApplySchema(const ContextPtr& ctx, const std::string& url) {
  auto conn = pg::Connection::Open(ctx, url);
  if (!conn.ok()) return conn.status();
  Status s = pg::LockSession(ctx, **conn, kSchemaLock);
  if (!s.ok()) return s;
  s = (*conn)->ExecScript(ctx, SchemaText());
  if (!s.ok()) return s;
  return jobs::MigrateUp(ctx, **conn);
  // Closing the connection releases the lock.
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Open(const ContextPtr& ctx, bool worker, const std::string& database) {
  std::string database_url = database.empty() ? Env("DATABASE_URL") : database;
  std::string access_key = Env("S3_ACCESS_KEY"), secret_key = Env("S3_SECRET_KEY");
  std::string app_mode = Env("APP_MODE", "local");
  // A player's own installation keeps its objects in a folder unless an S3
  // store is named; a public site uses one unless STORAGE_PROVIDER=folder.
  bool folder_store = FolderStoreChosen(app_mode == "local");
  if (database_url.empty() || (!folder_store && (access_key.empty() || secret_key.empty()))) {
    return Status::InvalidArgument(kMsgMissingSettings);
  }
  if (app_mode != "public" && app_mode != "local") return Status::InvalidArgument(kMsgBadAppMode);

  std::unique_ptr<Server> s(new Server());
  s->metrics = std::make_unique<ServiceMetrics>();
  s->metrics_token = Env("METRICS_TOKEN");
  auto quota = LoadQuotaLimits();
  if (!quota.ok()) return quota.status();
  auto proxies = LoadTrustedProxies();
  if (!proxies.ok()) return proxies.status();
  auto queues = QueueConcurrencyFromEnv();
  if (!queues.ok()) return queues.status();

  pg::PoolOptions pool_options;
  // Every request thread that reads the database may wait for a connection
  // (src/main.cpp keeps its thread count above this): a burst of readers on
  // a healthy database queues for a millisecond or two rather than being
  // refused. A stalled database still ends their wait after acquire_timeout.
  pool_options.max_waiters = kPoolWaiters;
  pool_options.on_acquire_wait = [m = s->metrics.get()](double seconds) { m->AcquireWaited(seconds); };
  auto pool = pg::Pool::Create(database_url, pool_options);
  if (!pool.ok()) return pool.status();
  s->db = std::move(*pool);  // closed again by ~Server if anything below fails
  s->metrics->Watch(*s);

  auto store = StoreConfigFromEnv(app_mode == "local");
  if (!store.ok()) return store.status();
  auto objects = ObjectStore(*store, s->metrics.get());
  if (!objects.ok()) return objects.status();
  s->s3 = std::move(*objects);

  s->secure = Env("COOKIE_SECURE") != "false";
  s->web_dir = Env("DIST_DIR", "dist");
  s->local_maps = Env("LOCAL_MAPS_DIR");
  s->recorder_key = Env("RECORDER_TOKEN");
  s->work_dir = Env("WORK_DIR", ".local/work");
  s->shared_maps = Env("SHARED_MAPS_DIR");
  s->site = SiteSettingsFromEnv();
  s->game_maps = WatchGameMapAssets(s->site.is_public, &s->local_maps);
  if (!s->site.is_public) {
    s->desktop_enabled = EnvTrue("KORVANE_DESKTOP");
    if (s->desktop_enabled) s->desktop_scan_key = crypto::Token();
  }
  s->quota = *quota;
  s->queue_concurrency = std::move(*queues);
  s->trusted_proxies = std::move(*proxies);
  s->storage_origin = s->s3->BrowserOrigin();
  s->node_bin = Env("NODE_BIN", "node");
  s->render_script = Env("RENDER_SCRIPT", "scripts/render.mjs");
  s->tactical_renderer = RendererAvailable(s->node_bin, s->render_script, s->web_dir);
  // Only a process that works jobs renders; an API process learns from the
  // workers' reports whether anyone does.
  s->renderers = std::make_unique<RendererPresence>(*s->db, worker && s->tactical_renderer);
  s->playback_script = Env("PLAYBACK_SCRIPT", "scripts/play-in-cs2.mjs");
  {
    std::error_code ec;
    auto work = std::filesystem::absolute(s->work_dir, ec);
    s->takes = std::make_unique<TutorialTakes>(Env("FFMPEG_BIN", "ffmpeg"), ec ? s->work_dir : work.string());
  }
  s->original_view = EnvTrue("LOCAL_CS2_PLAYBACK") && AbsoluteFile(Env("HLAE_BIN")) && AbsoluteFile(Env("CS2_BIN"));
  practice::PracticeOptions practice_options;
  practice_options.work_dir = s->work_dir;
  practice_options.node_bin = s->node_bin;
  practice_options.hlae_bin = Env("HLAE_BIN");
  s->practice = std::make_unique<practice::PracticeSlot>(practice_options, host::CurrentHost());
  // Playback refuses to start while a practice session holds the game.
  game::SetPracticeRunningCheck([slot = s->practice.get()] { return slot->Current() != nullptr; });
  s->takes->practice = PracticeSessionsOf(*s);

  // Scratch files left in the work folder by a process of ours that died
  // (every mode makes some); those of live processes are held.
  RemoveStaleWorkFiles(s->work_dir, std::chrono::seconds(0));

  Status schema = ApplySchema(ctx, database_url);
  if (!schema.ok()) return schema;

  s->jobs = MakeJobClient(*s, worker);
  if (worker) {
    Status started = s->jobs->Start(ctx);
    if (!started.ok()) return started;
    // Later reports come from the maintenance loop.
    Status reported = s->renderers->Report(ctx);
    if (!reported.ok()) log::Warn("tactical renderer report failed", {{"error", reported.ToString()}});
    s->StartMaintenance(ctx);
  }
  return s;
}

void Server::StartMaintenance(const ContextPtr& ctx) {
  maintenance_ctx_ = Context::WithCancel(ctx);
  std::promise<void> done;
  maintenance_done_ = done.get_future();
  maintenance_ = std::thread([this, c = maintenance_ctx_, done = std::move(done)]() mutable {
    RunMaintenance(*this, c);
    done.set_value();
  });
}

Status Server::Close() {
  if (closed_.exchange(true)) return Status::OK();
  // A take's recording task stops (FFmpeg killed) before the practice
  // session it watches goes away.
  if (takes) takes->Shutdown();
  if (practice) {
    game::SetPracticeRunningCheck({});
    practice.reset();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool left = false;
  if (maintenance_ctx_) {
    maintenance_ctx_->Cancel();
    // A cycle in progress ends at its next database or store call, which
    // honours the cancellation; one that does not is waited for no longer.
    if (maintenance_done_.valid() && maintenance_done_.wait_until(deadline) == std::future_status::ready) {
      maintenance_.join();
    } else if (maintenance_.joinable()) {
      log::Warn("maintenance loop still running at the shutdown deadline");
      maintenance_.detach();
      left = true;
    }
  }
  if (jobs && !jobs->Stop(deadline)) left = true;
  if (renderers && db) {
    auto now = std::chrono::steady_clock::now();
    auto rest = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                               : std::chrono::milliseconds(0);
    renderers->Withdraw(Context::WithTimeout(Context::Background(), std::min(rest, std::chrono::milliseconds(2000))));
  }
  if (db) db->Close();
  if (left) return Status::DeadlineExceeded("shutdown: work still running at the 15-second deadline");
  return Status::OK();
}

Status Server::PingDatabase(const ContextPtr& ctx) { return db->Ping(ctx); }

bool Server::JobsRunning() const { return jobs && jobs->Running(); }

}  // namespace korvane::app

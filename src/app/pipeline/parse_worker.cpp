#include "app/pipeline/parse_worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/library/demos.h"
#include "app/pipeline/demo_download.h"
#include "app/pipeline/finding_rows.h"
#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "app/pipeline/review_status.h"
#include "app/pipeline/round_analysis.h"
#include "app/pipeline/segment_encoder.h"
#include "app/pipeline/work_files.h"
#include "app/server.h"
#include "platform/thread_cpu.h"
#include "app/library/storage.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "replay/model/json.h"
#include "replay/parse/parse.h"

namespace korvane::app {

namespace {

constexpr const char* kMsgRetrying = "解析未完成，任务将自动重试";
constexpr const char* kMsgFailed = "解析失败。请检查文件是否为完整的 CS2 Demo 后重试";

struct StagedSegment {
  int64_t from, to;
  std::string key;
  int64_t bytes;
};

// A round staged, with its rows for the publishing transaction already
// written as JSON text (on the staging thread, while the parse goes on).
struct StagedRound {
  replay::Round header;
  std::vector<StagedSegment> segments;
  std::string round_row;   // its replay_rounds row
  std::string event_rows;  // its replay_events rows, comma-separated
  FindingRows finding_rows;
};

// The JSON text of the rows of a round other than its segments'.
void WriteRows(const replay::Round& header, const std::vector<replay::Event>& events, const RoundFindings& findings,
               StagedRound* out) {
  replay::JsonWriter w;
  w.BeginObject();
  w.Key("n");
  w.Int(header.number);
  w.Key("d");
  replay::WriteJson(w, header);
  w.EndObject();
  out->round_row = w.Take();
  for (const auto& e : events) {
    w.Clear();
    w.BeginObject();
    w.Key("n");
    w.Int(header.number);
    w.Key("i");
    w.String(e.id);
    w.Key("m");
    w.Int(e.ms);
    w.Key("k");
    w.String(e.kind);
    w.Key("d");
    replay::WriteJson(w, e);
    w.EndObject();
    AppendRow(&out->event_rows, w.text());
  }
  for (const auto& h : findings.highlights) out->finding_rows.Add(h);
  for (const auto& a : findings.advice) out->finding_rows.Add(a);
}

// Records the hash, or marks the demo a duplicate of an earlier one of the
// same owner (its files still to be removed). Either only while `run` is the
// demo's newest parse run; a superseded run gets Cancelled.
Result<std::string> ClaimHash(Server& s, const ContextPtr& ctx, const std::string& id, const std::string& owner,
                              const std::string& run, const std::string& hex) {
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = pg::LockXact(ctx, *tx, owner + hex, 732);
  if (!st.ok()) return st;
  auto other = tx->QueryRow(ctx,
                            "SELECT id FROM demos WHERE owner = $1 AND sha256 = $2 AND NOT deleted AND id <> $3 "
                            "ORDER BY created_at LIMIT 1",
                            {owner, hex, id});
  std::string earlier;
  Result<int64_t> changed = Status::Internal("unset");
  if (other.ok()) {
    earlier = other->Text(0);
    changed = tx->Exec(ctx,
                       "UPDATE demos SET status = 'duplicate', progress = 100, duplicate_of = $2, purge_pending = true "
                       "WHERE id = $1 AND parse_run = $3",
                       {id, earlier, run});
  } else if (other.status().IsNotFound()) {
    changed = tx->Exec(ctx, "UPDATE demos SET sha256 = $2 WHERE id = $1 AND parse_run = $3", {id, hex, run});
  } else {
    return other.status();
  }
  if (!changed.ok()) return changed.status();
  if (*changed == 0) return Status::Cancelled("a newer parse run of the demo took over");
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  return earlier;
}

// Where the staging threads' time went, for the log: encoding (JSON and gzip)
// by the first thread and by the helping one, waiting for uploads still going
// when the next was ready, and the parse's waiting for room.
// Also the CPU time of the staging threads and of the upload threads.
struct StageTimes {
  std::chrono::steady_clock::duration encode{}, helper_encode{}, upload_wait{}, parse_wait{};
  std::chrono::nanoseconds staging_cpu{}, upload_cpu{};
};

// Stages rounds on threads of their own while the parse goes on. Each round
// is analysed, in the order the rounds came, and cut into windows; each
// window is encoded, compressed and uploaded as a task of its own, so that two
// threads can share one round's windows.
//
// The two cores are what the job runs on, and the parse is the longer road:
// while it runs, one thread stages beside it; the second helps only while the
// parse waits for room (staging fell behind) and once the parse has ended,
// when the windows left are done on both cores. At most kHeld rounds are
// held at once, which bounds the memory. Each thread keeps one upload in
// flight while it encodes the next window (the store's answer takes about a
// tenth of the encoding).
class RoundStager {
 public:
  RoundStager(Server& s, const ContextPtr& ctx, std::string prefix) : s_(s), ctx_(ctx), prefix_(std::move(prefix)) {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this, i] { Work(i); });
  }
  ~RoundStager() { Abandon(); }
  RoundStager(const RoundStager&) = delete;
  RoundStager& operator=(const RoundStager&) = delete;

  // Hands a round over, waiting while kHeld rounds are held. Returns the
  // first staging error instead once there is one.
  Status Add(replay::RoundData&& round) {
    std::unique_lock<std::mutex> lock(mu_);
    if (held_.size() >= kHeld && error_.ok()) {
      auto t = std::chrono::steady_clock::now();
      parse_waiting_ = true;
      work_.notify_all();
      room_.wait(lock, [&] { return held_.size() < kHeld || !error_.ok(); });
      parse_waiting_ = false;
      times_.parse_wait += std::chrono::steady_clock::now() - t;
    }
    if (!error_.ok()) return error_;
    auto held = std::make_unique<Held>();
    held->round = std::move(round);
    held_.push_back(std::move(held));
    work_.notify_all();
    return Status::OK();
  }

  // Stages everything handed over, stops the threads and returns the first error.
  Status Finish() {
    Stop(false);
    return error_;
  }

  // Drops what is not staged yet and stops the threads.
  void Abandon() { Stop(true); }

  // Valid after Finish.
  RoundAnalyzer& analyzer() { return analyzer_; }
  const StageTimes& times() const { return times_; }
  const std::vector<StagedRound>& rounds() const { return rounds_; }

 private:
  static constexpr size_t kHeld = 3;
  static constexpr int kThreads = 2;

  // A round being staged.
  struct Held {
    replay::RoundData round;
    bool analysed = false;
    std::vector<WindowCut> windows;  // set once analysed
    size_t next = 0;                 // the next window to encode
    size_t left = 0;                 // windows not uploaded yet
    StagedRound staged;              // segments by window
  };

  // One thread's upload in flight and the window it belongs to.
  struct Upload {
    std::future<Status> done;
    Held* round = nullptr;
  };

  // What a thread does next: analyse a round, or encode one of its windows.
  struct Task {
    Held* round = nullptr;
    bool analyse = false;
    size_t window = 0;
  };

  void Stop(bool drop) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      if (drop && error_.ok()) error_ = Status::Cancelled("staging abandoned");
      work_.notify_all();
      room_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The next task for thread `me`, or none. Analysis first: it is in order
  // and keeps the windows coming. Called with mu_ held.
  Task Next(int me) {
    if (!error_.ok()) return {};
    if (me > 0 && !parse_waiting_ && !closed_) return {};
    for (auto& h : held_) {
      if (!h->analysed) {
        if (analysing_) break;
        analysing_ = true;
        return {h.get(), true, 0};
      }
    }
    for (auto& h : held_) {
      if (h->analysed && h->next < h->windows.size()) return {h.get(), false, h->next++};
    }
    return {};
  }

  bool NothingLeft() const {
    if (!error_.ok()) return true;
    for (const auto& h : held_) {
      if (!h->analysed || h->next < h->windows.size()) return false;
    }
    return true;
  }

  // Counts a window of `h` as uploaded (or failed) and moves rounds that are
  // done, in order, to rounds_. Called with mu_ held; returns the held rounds
  // let go, to be freed outside the lock.
  std::vector<std::unique_ptr<Held>> Uploaded(Held* h, const Status& st) {
    if (!st.ok() && error_.ok()) error_ = st;
    --h->left;
    std::vector<std::unique_ptr<Held>> gone;
    while (!held_.empty() && held_.front()->analysed && held_.front()->left == 0 &&
           held_.front()->next == held_.front()->windows.size()) {
      if (error_.ok()) rounds_.push_back(std::move(held_.front()->staged));
      gone.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    if (!gone.empty() || !error_.ok()) room_.notify_all();
    return gone;
  }

  void Failed(const Status& st) {
    std::lock_guard<std::mutex> lock(mu_);
    if (error_.ok()) error_ = st;
    room_.notify_all();
    work_.notify_all();
  }

  // Waits for the thread's upload in flight, if any, and counts it.
  void Land(Upload& up) {
    if (!up.done.valid()) return;
    auto t = std::chrono::steady_clock::now();
    Status st = up.done.get();
    auto waited = std::chrono::steady_clock::now() - t;
    std::vector<std::unique_ptr<Held>> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      times_.upload_wait += waited;
      gone = Uploaded(up.round, st);
    }
    up.round = nullptr;
  }

  void Analyse(Held& h) {
    RoundFindings findings = analyzer_.Analyze(h.round);
    analyzer_.Add(h.round);
    h.staged.header = static_cast<const replay::Round&>(h.round);
    WriteRows(h.staged.header, h.round.events, findings, &h.staged);
    h.round.events.clear();
    h.windows = CutWindows(h.round);
    h.staged.segments.resize(h.windows.size());
  }

  void Work(int me) {
    Upload up;  // joined before the thread ends, on every way out
    try {
      SegmentEncoder encoder;
      while (true) {
        Task task;
        {
          std::unique_lock<std::mutex> lock(mu_);
          while (true) {
            task = Next(me);
            if (task.round || up.done.valid()) break;
            if (closed_ && NothingLeft()) break;
            work_.wait(lock);
          }
        }
        if (!task.round && !up.done.valid()) break;  // closed with nothing left
        if (!task.round) {
          Land(up);
          continue;
        }
        Held& h = *task.round;
        if (task.analyse) {
          Analyse(h);  // the round is this thread's alone until marked analysed
          std::lock_guard<std::mutex> lock(mu_);
          h.analysed = true;
          h.left = h.windows.size();
          analysing_ = false;
          std::vector<std::unique_ptr<Held>> gone;
          if (h.windows.empty()) {  // nothing to upload: done as it stands
            ++h.left;
            gone = Uploaded(&h, Status::OK());
          }
          work_.notify_all();
          continue;
        }
        auto t0 = std::chrono::steady_clock::now();
        const WindowCut& win = h.windows[task.window];
        auto gz = std::make_shared<const std::string>(encoder.Encode(win.View(h.round)));
        std::string key = prefix_ + std::to_string(h.round.number) + "/" + std::to_string(win.from) + ".json.gz";
        h.staged.segments[task.window] = {win.from, win.to, key, static_cast<int64_t>(gz->size())};
        {
          std::lock_guard<std::mutex> lock(mu_);
          (me == 0 ? times_.encode : times_.helper_encode) += std::chrono::steady_clock::now() - t0;
        }
        Land(up);
        up.round = &h;
        up.done = std::async(std::launch::async, [this, key, gz] {
          objstore::StringReader body(*gz);
          Status st = s_.s3->Put(ctx_, key, "application/gzip", body, static_cast<int64_t>(gz->size()));
          auto cpu = ThreadCpuTime();  // the thread is this upload's alone
          std::lock_guard<std::mutex> lock(mu_);
          times_.upload_cpu += cpu;
          return st;
        });
      }
    } catch (const std::exception& e) {
      Failed(Status::Internal(std::string("staging a round failed: ") + e.what()));
    }
    try {
      Land(up);
    } catch (const std::exception& e) {
      Failed(Status::Internal(std::string("staging a round failed: ") + e.what()));
    }
    std::lock_guard<std::mutex> lock(mu_);
    times_.staging_cpu += ThreadCpuTime();
  }

  Server& s_;
  const ContextPtr ctx_;
  const std::string prefix_;
  RoundAnalyzer analyzer_;   // used by the analysing thread only (analysing_), until joined
  StageTimes times_;         // guarded by mu_
  std::vector<StagedRound> rounds_;  // guarded by mu_ while the threads run
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::unique_ptr<Held>> held_;  // in the order handed over; guarded by mu_
  bool analysing_ = false;                  // guarded by mu_
  bool parse_waiting_ = false;              // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  Status error_;                            // guarded by mu_; read after join
  std::vector<std::thread> threads_;        // last: start once the rest exists
};

Status InsertRows(const ContextPtr& ctx, pg::Tx& tx, const std::string& id, const std::vector<StagedRound>& rounds) {
  std::string round_rows, segment_rows, event_rows;
  FindingRows findings;
  for (const auto& r : rounds) {
    AppendRow(&round_rows, r.round_row);
    for (const auto& g : r.segments) {
      replay::JsonWriter w;
      w.BeginObject();
      w.Key("n");
      w.Int(r.header.number);
      w.Key("f");
      w.Int(g.from);
      w.Key("t");
      w.Int(g.to);
      w.Key("k");
      w.String(g.key);
      w.EndObject();
      AppendRow(&segment_rows, w.text());
    }
    AppendRow(&event_rows, r.event_rows);
    findings.Add(r.finding_rows);
  }
  const char* statements[] = {
      "INSERT INTO replay_rounds (demo_id, number, meta) SELECT $1, (r->>'n')::int, r->'d' "
      "FROM jsonb_array_elements($2::jsonb) r",
      "INSERT INTO replay_segments (demo_id, round, from_ms, to_ms, object_key) SELECT $1, (r->>'n')::int, "
      "(r->>'f')::bigint, (r->>'t')::bigint, r->>'k' FROM jsonb_array_elements($2::jsonb) r",
      "INSERT INTO replay_events (demo_id, round, id, ms, kind, data) SELECT $1, (r->>'n')::int, r->>'i', "
      "(r->>'m')::bigint, r->>'k', r->'d' FROM jsonb_array_elements($2::jsonb) r",
  };
  const std::string* data[] = {&round_rows, &segment_rows, &event_rows};
  for (int i = 0; i < 3; ++i) {
    if (data[i]->empty()) continue;
    auto r = tx.Exec(ctx, statements[i], {id, "[" + *data[i] + "]"});
    if (!r.ok()) return r.status();
  }
  return findings.Insert(ctx, tx, id);
}

std::mutex publish_hook_mu;
std::function<void(pg::Tx&)> publish_hook;  // guarded by publish_hook_mu

void BeforePublishCommit(pg::Tx& tx) {
  std::function<void(pg::Tx&)> hook;
  {
    std::lock_guard<std::mutex> lock(publish_hook_mu);
    hook = publish_hook;
  }
  if (hook) hook(tx);
}

// The publishing transaction; false without error when the demo was deleted
// meanwhile or a newer parse run of it has started (only the newest publishes).
Result<bool> PublishReplay(Server& s, const ContextPtr& ctx, const std::string& id, const std::string& run,
                           const std::vector<StagedRound>& rounds, const replay::Match& match) {
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto owner = tx->QueryRow(ctx, "SELECT owner FROM demos WHERE id = $1", {id});
  // The delete job may already have removed the row: nothing to publish, nothing to retry.
  if (!owner.ok()) return owner.status().IsNotFound() ? Result<bool>(false) : Result<bool>(owner.status());
  Status st = pg::LockXact(ctx, *tx, owner->Text(0), kAccountLockSeed);
  if (!st.ok()) return st;
  auto row = tx->QueryRow(
      ctx, "SELECT deleted, coalesce(replay_bytes, 0), parse_run IS DISTINCT FROM $2 FROM demos WHERE id = $1 FOR UPDATE",
      {id, run});
  if (!row.ok()) return row.status().IsNotFound() ? Result<bool>(false) : Result<bool>(row.status());
  if (row->Bool(0) || row->Bool(2)) return false;
  int64_t size = 0;
  for (const auto& r : rounds) {
    for (const auto& g : r.segments) size += g.bytes;
  }
  st = EnsureStorage(ctx, s, *tx, owner->Text(0), size - row->Int64(1));
  if (!st.ok()) return st;
  auto gone = tx->Exec(ctx, "DELETE FROM replay_rounds WHERE demo_id = $1", {id});
  if (!gone.ok()) return gone.status();
  st = InsertRows(ctx, *tx, id, rounds);
  if (!st.ok()) return st;
  auto done = tx->Exec(ctx,
                       "UPDATE demos SET match = $2::jsonb, status = 'ready', progress = 100, error = '', "
                       "review_version = $3, replay_bytes = $4 WHERE id = $1",
                       {id, replay::ToJson(match), kReviewVersion, size});
  if (!done.ok()) return done.status();
  BeforePublishCommit(*tx);
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  return true;
}

bool IsQuotaError(const Status& st) { return st.IsRefused() && st.message() == kMsgStorageFull; }

}  // namespace

namespace {

// Removes the staging of parse runs that can no longer publish: every run
// other than this one and the demo's newest, that no published segment uses.
// Such a run died without its clean-up, or is still going but superseded (its
// own clean-up then removes what it stages after this). The store is listed
// before the database is read, so a run that claims meanwhile is either not
// listed yet or already the newest.
Status RemoveOrphanedRuns(Server& s, const ContextPtr& ctx, const std::string& id, const std::string& run) {
  std::string root = "demos/" + id + "/replay/";
  std::set<std::string> runs;
  Status st = s.s3->store().ForEachObject(ctx, root, [&](const objstore::ListedObject& o) {
    auto slash = o.key.find('/', root.size());
    if (slash != std::string::npos) runs.insert(o.key.substr(root.size(), slash - root.size()));
    return Status::OK();
  });
  if (!st.ok() || runs.empty()) return st;
  auto kept = s.db->Query(ctx,
                          "SELECT DISTINCT split_part(object_key, '/', 4) FROM replay_segments WHERE demo_id = $1 "
                          "UNION SELECT coalesce(parse_run, '') FROM demos WHERE id = $1",
                          {id});
  if (!kept.ok()) return kept.status();
  for (const auto& row : *kept) runs.erase(row.Text(0));
  runs.erase(run);
  for (const auto& old : runs) {
    if (!(st = s.s3->RemovePrefix(ctx, root + old + "/")).ok()) return st;
  }
  return Status::OK();
}

// One parse run of a claimed demo.
struct ParseRun {
  std::string id, owner, run, prefix;
  bool published = false;
};

long long MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Everything after the claim: read the row, copy, hash, parse, stage, publish.
Status RunParse(Server& s, const ContextPtr& ctx, ParseRun& r) {
  auto t0 = std::chrono::steady_clock::now();
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(ctx);
    if (!lease.ok()) return lease.status();
    demo = LookupDemo(ctx, **lease, r.id, r.owner, false);
  }
  if (!demo.ok()) return demo.status();
  Status st = RemoveOrphanedRuns(s, ctx, r.id, r.run);
  if (!st.ok()) return st;
  DemoCopy file;
  if (!(st = file.Create(s.work_dir)).ok()) return st;
  // The copy goes on while the parse reads behind it; the hash it yields
  // decides about duplicates as soon as the copy ends (checked between
  // rounds), so a duplicate is dropped without parsing it all.
  DemoDownload copy;
  if (!(st = copy.Start(s, ctx, demo->key, demo->bytes, file.path())).ok()) return st;
  const long long copy_start_ms = MsSince(t0);
  bool claimed = false, duplicate = false;
  long long copied_ms = 0;
  auto claim = [&]() -> Status {
    claimed = true;
    std::string hex;
    Status done = copy.Finish(&hex);
    copied_ms = MsSince(t0);
    if (!done.ok()) return done;
    auto earlier = ClaimHash(s, ctx, r.id, r.owner, r.run, hex);
    if (!earlier.ok()) return earlier.status();
    duplicate = !earlier->empty();
    return Status::OK();
  };

  int last_progress = 0;
  auto progress = [&](int p) {
    int q = p * 8 / 10;
    q = std::clamp(q, 5, 90);
    if (q <= last_progress) return;
    last_progress = q;
    (void)s.db->Exec(ctx, "UPDATE demos SET progress = $2 WHERE id = $1 AND NOT deleted AND parse_run = $3",
                     {r.id, q, r.run});
  };
  RoundStager stager(s, ctx, r.prefix);
  auto parse_cpu = ThreadCpuTime();
  int64_t frames = 0;
  replay::Match match;
  Status claim_status;
  st = replay::Parse(ctx, copy.Source(), demo->source, progress,
                     [&](replay::RoundData&& round) {
                       if (!claimed && copy.Done()) {
                         claim_status = claim();
                         if (!claim_status.ok()) return claim_status;
                         if (duplicate) return Status::Cancelled("the demo is a duplicate");
                       }
                       frames += static_cast<int64_t>(round.frames.size());
                       return stager.Add(std::move(round));
                     },
                     &match);
  // The copy's outcome comes first: a short or unreadable object ends the
  // parse early, and that is the error to report.
  if (!claimed) claim_status = claim();
  if (!claim_status.ok()) return claim_status;
  if (duplicate) {
    stager.Abandon();
    return RemoveDuplicateFiles(s, ctx, r.id);
  }
  if (!st.ok()) return st;
  long long parsed_ms = MsSince(t0);
  parse_cpu = ThreadCpuTime() - parse_cpu;
  if (!(st = stager.Finish()).ok()) return st;
  long long staged_ms = MsSince(t0);
  match.performance = stager.analyzer().Summary(match);
  auto done = PublishReplay(s, ctx, r.id, r.run, stager.rounds(), match);
  if (!done.ok()) return done.status();
  r.published = *done;
  if (s.metrics) {
    s.metrics->Parsed(demo->bytes, static_cast<double>(MsSince(t0)) / 1000.0,
                      static_cast<int64_t>(stager.rounds().size()), frames);
  }
  // Where the run's time went, for tuning: each figure counts from the start.
  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  log::Info("parse run finished", {{"demo", r.id}, {"copyStartMs", copy_start_ms}, {"copiedMs", copied_ms},
                                   {"parsedMs", parsed_ms}, {"stagedMs", staged_ms}, {"publishedMs", MsSince(t0)},
                                   {"encodeMs", ms(stager.times().encode)},
                                   {"helperEncodeMs", ms(stager.times().helper_encode)},
                                   {"uploadWaitMs", ms(stager.times().upload_wait)},
                                   {"parseWaitMs", ms(stager.times().parse_wait)},
                                   {"copyWaitMs", ms(copy.ReaderWait())},
                                   {"parseCpuMs", ms(parse_cpu)},
                                   {"stagingCpuMs", ms(stager.times().staging_cpu)},
                                   {"uploadCpuMs", ms(stager.times().upload_cpu)},
                                   {"copyCpuMs", ms(copy.CopyCpu())}});
  return Status::OK();
}

// Whether rows of this run were published after all: a COMMIT whose answer
// was lost may still have taken effect. Errors count as "maybe".
Result<bool> PublishedAfterAll(Server& s, const ContextPtr& ctx, const ParseRun& r) {
  auto row = s.db->QueryRow(ctx,
                            "SELECT EXISTS (SELECT 1 FROM replay_segments WHERE demo_id = $1 "
                            "AND left(object_key, length($2)) = $2)",
                            {r.id, r.prefix});
  if (!row.ok()) return row.status();
  return row->Bool(0);
}

// The end of every run, however it ended: removes what it staged unless that
// was published, and records a failure on the demo. An attempt that was
// interrupted (shutdown, lost liveness, cancellation) rather than failed
// writes no status: the queue runs it again, or the maintenance loop fails a
// demo left without a job. Returns the job's outcome.
Status FinishParse(Server& s, const ContextPtr& job_ctx, const jobs::Job& job, ParseRun& r, Status outcome) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(45));
  if (!r.published) {
    auto after_all = PublishedAfterAll(s, ctx, r);
    if (!after_all.ok()) {
      log::Warn("cleanup staged replay", {{"demo", r.id}, {"error", after_all.status().ToString()}});
    } else if (*after_all) {
      r.published = true;
      outcome = Status::OK();
    } else if (Status st = s.s3->RemovePrefix(ctx, r.prefix); !st.ok()) {
      log::Warn("cleanup staged replay", {{"demo", r.id}, {"error", st.ToString()}});
    }
  }
  if (outcome.ok() || outcome.IsCancelled()) return outcome;
  bool interrupted = job_ctx->Done() && !job_ctx->Err().IsDeadlineExceeded();
  if (interrupted) return outcome;
  // A lost database connection gives the attempt back (the queue runs it
  // again uncounted), so even the last one is not the last.
  bool quota = IsQuotaError(outcome),
       last = job.attempt >= job.max_attempts && !jobs::RetriesWithoutCounting(job, outcome);
  std::string message = quota ? outcome.message() : last ? kMsgFailed : kMsgRetrying;
  std::string status = (quota || last) ? "failed" : "retrying";
  (void)s.db->Exec(ctx,
                   "UPDATE demos SET status = $2, error = $3 WHERE id = $1 AND NOT deleted AND status = 'parsing' "
                   "AND parse_run = $4",
                   {r.id, status, message, r.run});
  return outcome;
}

}  // namespace

const char* ParseFailedMessage() { return kMsgFailed; }

void SetPublishCommitHookForTesting(std::function<void(pg::Tx&)> hook) {
  std::lock_guard<std::mutex> lock(publish_hook_mu);
  publish_hook = std::move(hook);
}

Status RemoveDuplicateFiles(Server& s, const ContextPtr& ctx, const std::string& id) {
  Status st = s.s3->RemovePrefix(ctx, "demos/" + id + "/");
  if (!st.ok()) return st;
  return s.db->Exec(ctx, "UPDATE demos SET purge_pending = false WHERE id = $1", {id}).status();
}

jobs::JobOutcome ParseDemoJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  if (!job.args.is_object() || !job.args.contains("id") || !job.args["id"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("parse_demo without a demo id"));
  }
  ParseRun r;
  r.id = job.args["id"].get<std::string>();
  // The run's token names its staging prefix and, stored on the demo, makes
  // this the demo's newest run: older runs still going can no longer publish
  // or write its status.
  r.run = crypto::Token();
  r.prefix = "demos/" + r.id + "/replay/" + r.run + "/";
  auto claimed = s.db->QueryRow(ctx,
                                "UPDATE demos SET status = 'parsing', error = '', progress = 1, parse_run = $2 "
                                "WHERE id = $1 AND NOT deleted AND status IN ('queued', 'parsing', 'retrying', "
                                "'failed') RETURNING owner",
                                {r.id, r.run});
  if (!claimed.ok()) {
    if (claimed.status().IsNotFound()) return jobs::JobOutcome::Success();
    return jobs::JobOutcome::Error(claimed.status());
  }
  r.owner = claimed->Text(0);
  Status outcome;
  try {
    outcome = RunParse(s, ctx, r);
  } catch (const std::exception& e) {
    outcome = Status::Internal(std::string("parse job threw: ") + e.what());
  } catch (...) {
    outcome = Status::Internal("parse job threw");
  }
  outcome = FinishParse(s, ctx, job, r, std::move(outcome));
  if (outcome.ok()) return jobs::JobOutcome::Success();
  // Superseded by a newer run of the same demo: that run carries on.
  if (outcome.IsCancelled() && !ctx->Done()) return jobs::JobOutcome::Success();
  if (IsQuotaError(outcome)) return jobs::JobOutcome::Cancel(outcome);
  return jobs::JobOutcome::Error(outcome);
}

}  // namespace korvane::app

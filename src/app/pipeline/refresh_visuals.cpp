// The visual refresh: every segment of a replay that predates the per-player
// visual detail (or the money and equipment of generation 5) is staged again
// from a fresh parse and swapped in at once, with the rounds' economy written
// into the round headers and the assister into kills stored without one.
// Highlights and reviews are left as they are.
#include <set>

#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "app/library/demos.h"
#include "app/library/storage.h"
#include "app/pipeline/refresh_jobs.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/pg/lock.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "replay/model/json.h"
#include "replay/parse/parse.h"

namespace korvane::app {

namespace {

// "demos/{id}/replay/{run}/" of a segment key, or empty.
std::string RunPrefix(const std::string& key) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at = key.find('/', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return key.substr(0, at);
}

// Removes the staged run unless published or referenced, and the runs the
// published swap made unused; under its own deadline, since the job's context
// may be the reason it ends.
void CleanUp(Server& s, const std::string& id, const std::string& prefix, bool published,
             const std::vector<std::string>& replaced) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(45));
  std::set<std::string> runs;
  if (!published) runs.insert(prefix);
  for (const auto& key : replaced) {
    std::string run = RunPrefix(key);
    if (!run.empty() && run != prefix) runs.insert(run);
  }
  for (const auto& run : runs) {
    auto used = s.db->QueryRow(
        ctx, "SELECT EXISTS (SELECT 1 FROM replay_segments WHERE demo_id = $1 AND starts_with(object_key, $2))",
        {id, run});
    // A failed check counts as referenced: better an orphan than a hole in a replay.
    if (!used.ok() || used->Bool(0)) continue;
    Status st = s.s3->RemovePrefix(ctx, run);
    if (!st.ok()) log::Warn("cleanup staged visual replay", {{"demo", id}, {"error", st.ToString()}});
  }
}

}  // namespace

Result<bool> PublishVisuals(Server& s, const ContextPtr& ctx, const std::string& demo_id, const std::string& owner,
                            const replay::Match& fresh, const std::vector<VisualRound>& rounds,
                            std::vector<std::string>* replaced) {
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = pg::LockXact(ctx, *tx, owner, kAccountLockSeed);
  if (!st.ok()) return st;
  auto row = tx->QueryRow(ctx,
                          "SELECT coalesce((match->>'visualVersion')::int, 0), coalesce(replay_bytes, 0) FROM demos "
                          "WHERE id = $1 AND owner = $2 AND NOT deleted AND status = 'ready' AND match IS NOT NULL "
                          "FOR UPDATE",
                          {demo_id, owner});
  if (!row.ok()) return row.status().IsNotFound() ? Result<bool>(false) : Result<bool>(row.status());
  if (row->Int64(0) >= fresh.visual_version) return false;
  auto old = tx->Query(ctx, "SELECT object_key FROM replay_segments WHERE demo_id = $1", {demo_id});
  if (!old.ok()) return old.status();
  int64_t expected = old->size();

  nlohmann::json updates = nlohmann::json::array();
  int64_t size = 0;
  for (const auto& r : rounds) {
    for (const auto& g : r.segments) {
      updates.push_back({{"n", r.number}, {"f", g.from}, {"t", g.to}, {"k", g.key}});
      size += g.bytes;
    }
  }
  if (!(st = EnsureStorage(ctx, s, *tx, owner, size - row->Int64(1))).ok()) return st;
  // One statement for the whole batch: a staged window matching no stored row,
  // or two staged windows on one row, leave the count short of the updates.
  auto changed = tx->Exec(ctx,
                          "UPDATE replay_segments g SET object_key = x->>'k' FROM jsonb_array_elements($2::jsonb) x "
                          "WHERE g.demo_id = $1 AND g.round = (x->>'n')::int AND g.from_ms = (x->>'f')::bigint AND "
                          "g.to_ms = (x->>'t')::bigint",
                          {demo_id, updates});
  if (!changed.ok()) return changed.status();
  int64_t n = static_cast<int64_t>(updates.size());
  if (*changed <= 0 || *changed != expected || *changed != n) return Status::Corruption(kMsgSegmentsMismatch);

  // The rounds' economy, read with the frames: into each round header, and
  // into the match's copy of it.
  nlohmann::json economy = nlohmann::json::object();
  for (const replay::Round& r : fresh.rounds) {
    if (r.economy) economy[std::to_string(r.number)] = nlohmann::json::parse(replay::ToJson(*r.economy));
  }
  if (!economy.empty()) {
    auto rounds = tx->Exec(ctx,
                           "UPDATE replay_rounds SET meta = meta || jsonb_build_object('economy', $2::jsonb -> "
                           "number::text) WHERE demo_id = $1 AND $2::jsonb ? number::text",
                           {demo_id, economy});
    if (!rounds.ok()) return rounds.status();
  }

  // Kills stored before their assister was read get it.
  nlohmann::json assists = nlohmann::json::array();
  for (const auto& r : rounds) {
    for (const KillAssist& a : r.assists) assists.push_back({{"i", a.id}, {"m", a.ms}, {"a", a.assister}});
  }
  if (!assists.empty()) {
    auto patched = tx->Exec(ctx,
                            "UPDATE replay_events e SET data = e.data || jsonb_build_object('assister', x->>'a') FROM "
                            "jsonb_array_elements($2::jsonb) x WHERE e.demo_id = $1 AND e.id = x->>'i' AND e.kind = "
                            "'kill' AND e.ms = (x->>'m')::bigint AND NOT e.data ? 'assister'",
                            {demo_id, assists});
    if (!patched.ok()) return patched.status();
  }

  nlohmann::json coverage(fresh.coverage);
  auto done = tx->Exec(ctx,
                       "UPDATE demos SET match = jsonb_set(jsonb_set(jsonb_set(match, '{visualVersion}', "
                       "to_jsonb($2::int)), '{coverage}', coalesce(CASE WHEN jsonb_typeof(match->'coverage') = "
                       "'object' THEN match->'coverage' END, '{}'::jsonb) || $3::jsonb), '{rounds}', coalesce(("
                       "SELECT jsonb_agg(CASE WHEN $5::jsonb ? (r->>'number') THEN r || jsonb_build_object("
                       "'economy', $5::jsonb -> (r->>'number')) ELSE r END ORDER BY i) FROM "
                       "jsonb_array_elements(CASE WHEN jsonb_typeof(match->'rounds') = 'array' THEN match->'rounds' "
                       "ELSE '[]'::jsonb END) WITH ORDINALITY AS x(r, i)), match->'rounds', '[]'::jsonb)), "
                       "replay_bytes = $4 WHERE id = $1",
                       {demo_id, fresh.visual_version, coverage, size, economy});
  if (!done.ok()) return done.status();
  if (!(st = tx->Commit(ctx)).ok()) return st;
  for (const auto& r : *old) replaced->push_back(r.Text(0));
  return true;
}

jobs::JobOutcome VisualJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  const auto& a = job.args;
  if (!a.is_object() || !a.contains("id") || !a["id"].is_string() || !a.contains("owner") || !a["owner"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("refresh_replay_visuals without ids"));
  }
  std::string id = a["id"].get<std::string>(), owner = a["owner"].get<std::string>();
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(ctx);
    if (!lease.ok()) return jobs::JobOutcome::Error(lease.status());
    demo = LookupDemo(ctx, **lease, id, owner, false);
  }
  if (!demo.ok()) {
    return demo.status().IsNotFound() ? jobs::JobOutcome::Success() : jobs::JobOutcome::Error(demo.status());
  }
  auto stored = s.db->QueryRow(ctx,
                               "SELECT coalesce((match->>'visualVersion')::int, 0) FROM demos WHERE id = $1 AND NOT "
                               "deleted AND status = 'ready' AND match IS NOT NULL",
                               {id});
  if (!stored.ok()) {
    return stored.status().IsNotFound() ? jobs::JobOutcome::Success() : jobs::JobOutcome::Error(stored.status());
  }
  if (stored->Int64(0) >= kVisualVersion) return jobs::JobOutcome::Success();

  auto input = OpenStoredDemo(s, ctx, demo->key, demo->bytes);
  if (!input.ok()) return jobs::JobOutcome::Error(input.status());
  std::string prefix = "demos/" + id + "/replay/" + crypto::Token() + "/";
  std::vector<VisualRound> rounds;
  replay::Match fresh;
  Status st = replay::Parse(
      ctx, std::move(*input), demo->source, {},
      [&](replay::RoundData&& round) {
        auto staged = StageSegments(s, ctx, prefix, round);
        if (!staged.ok()) return staged.status();
        std::vector<KillAssist> assists;
        for (const replay::Event& e : round.events) {
          if (e.kind == "kill" && !e.assister.empty()) assists.push_back({e.id, e.ms, e.assister});
        }
        rounds.push_back({round.number, std::move(*staged), std::move(assists)});
        return Status::OK();
      },
      &fresh);
  bool published = false;
  std::vector<std::string> replaced;
  if (st.ok()) {
    auto done = PublishVisuals(s, ctx, id, owner, fresh, rounds, &replaced);
    if (done.ok()) {
      published = *done;
    } else {
      st = done.status();
    }
  }
  CleanUp(s, id, prefix, published, replaced);
  return st.ok() ? jobs::JobOutcome::Success() : jobs::JobOutcome::Error(st);
}

}  // namespace korvane::app

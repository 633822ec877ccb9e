// The roster refresh: names of players in replays that predate dependable
// names, taken from a fresh parse of the stored demo. Only names change.
#include <map>

#include "app/library/demos.h"
#include "app/pipeline/refresh_jobs.h"
#include "app/pipeline/replay_read.h"
#include "app/server.h"
#include "platform/pg/pool.h"
#include "replay/parse/parse.h"

namespace korvane::app {

namespace {

struct RefreshArgs {
  std::string id, owner;
};

bool ReadArgs(const jobs::Job& job, RefreshArgs* out) {
  const auto& a = job.args;
  if (!a.is_object() || !a.contains("id") || !a["id"].is_string() || !a.contains("owner") || !a["owner"].is_string()) {
    return false;
  }
  out->id = a["id"].get<std::string>();
  out->owner = a["owner"].get<std::string>();
  return true;
}

}  // namespace

jobs::JobOutcome RosterJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  RefreshArgs args;
  if (!ReadArgs(job, &args)) return jobs::JobOutcome::Cancel(Status::InvalidArgument("refresh_roster without ids"));
  Result<Demo> demo = Status::Internal("unset");
  {
    auto lease = s.db->Acquire(ctx);
    if (!lease.ok()) return jobs::JobOutcome::Error(lease.status());
    demo = LookupDemo(ctx, **lease, args.id, args.owner, false);
  }
  if (!demo.ok()) {
    return demo.status().IsNotFound() ? jobs::JobOutcome::Success() : jobs::JobOutcome::Error(demo.status());
  }
  if (demo->status != "ready") return jobs::JobOutcome::Success();
  auto stored = s.db->QueryRow(ctx,
                               "SELECT coalesce((match->>'rosterVersion')::int, 0), coalesce(match->'players', "
                               "'null'::jsonb) FROM demos WHERE id = $1 AND match IS NOT NULL",
                               {args.id});
  if (!stored.ok()) {
    return stored.status().IsNotFound() ? jobs::JobOutcome::Success() : jobs::JobOutcome::Error(stored.status());
  }
  if (stored->Int64(0) > 0) return jobs::JobOutcome::Success();

  auto input = OpenStoredDemo(s, ctx, demo->key, demo->bytes);
  if (!input.ok()) return jobs::JobOutcome::Error(input.status());
  replay::Match fresh;
  Status st = replay::Parse(
      ctx, std::move(*input), demo->source, {}, [](replay::RoundData&&) { return Status::OK(); }, &fresh);
  if (!st.ok()) return jobs::JobOutcome::Error(st);

  std::map<std::string, std::string> names;
  for (const auto& p : fresh.players) {
    if (!p.name.empty()) names[p.id] = p.name;
  }
  // The stored list keeps its order, its players and every other key; only
  // names the fresh parse knows are replaced.
  nlohmann::json players = stored->Json(1);
  if (players.is_array()) {
    for (auto& p : players) {
      if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
      auto found = names.find(p["id"].get<std::string>());
      if (found != names.end()) p["name"] = found->second;
    }
  }
  auto done = s.db->Exec(ctx,
                         "UPDATE demos SET match = jsonb_set(jsonb_set(match, '{players}', $3::jsonb), "
                         "'{rosterVersion}', to_jsonb($4::int)) WHERE id = $1 AND owner = $2 AND NOT deleted AND "
                         "status = 'ready' AND coalesce((match->>'rosterVersion')::int, 0) < $4",
                         {args.id, args.owner, players, kRosterVersion});
  if (!done.ok()) return jobs::JobOutcome::Error(done.status());
  return jobs::JobOutcome::Success();
}

}  // namespace korvane::app

#include "app/pipeline/finding_rows.h"

#include "platform/pg/tx.h"
#include "replay/model/json.h"

namespace korvane::app {

void FindingRows::Add(const replay::Highlight& h) {
  rows_.push_back({{"n", h.round}, {"k", "highlight"}, {"i", h.id}, {"m", h.AnchorMS()},
                   {"d", nlohmann::json::parse(replay::ToJson(h))}});
}

void FindingRows::Add(const replay::Advice& a) {
  rows_.push_back(
      {{"n", a.round}, {"k", "advice"}, {"i", a.id}, {"m", a.ms}, {"d", nlohmann::json::parse(replay::ToJson(a))}});
}

Status FindingRows::Insert(const ContextPtr& ctx, pg::Tx& tx, const std::string& id) const {
  if (rows_.empty()) return Status::OK();
  auto r = tx.Exec(ctx,
                   "INSERT INTO replay_findings (demo_id, round, kind, id, ms, data) SELECT $1, (r->>'n')::int, "
                   "r->>'k', r->>'i', (r->>'m')::bigint, r->'d' FROM jsonb_array_elements($2::jsonb) r",
                   {id, rows_});
  return r.ok() ? Status::OK() : r.status();
}

}  // namespace korvane::app

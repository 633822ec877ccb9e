#include "app/pipeline/finding_rows.h"

#include "platform/pg/tx.h"
#include "replay/model/json.h"

namespace korvane::app {

namespace {

template <typename T>
void AddRow(std::string* rows, const T& finding, const char* kind, int round, int64_t ms) {
  replay::JsonWriter w;
  w.BeginObject();
  w.Key("n");
  w.Int(round);
  w.Key("k");
  w.String(kind);
  w.Key("i");
  w.String(finding.id);
  w.Key("m");
  w.Int(ms);
  w.Key("d");
  replay::WriteJson(w, finding);
  w.EndObject();
  AppendRow(rows, w.text());
}

}  // namespace

void AppendRow(std::string* rows, std::string_view row) {
  if (row.empty()) return;
  if (!rows->empty()) *rows += ',';
  *rows += row;
}

void FindingRows::Add(const replay::Highlight& h) { AddRow(&rows_, h, "highlight", h.round, h.AnchorMS()); }

void FindingRows::Add(const replay::Advice& a) { AddRow(&rows_, a, "advice", a.round, a.ms); }

void FindingRows::Add(const FindingRows& other) { AppendRow(&rows_, other.rows_); }

Status FindingRows::Insert(const ContextPtr& ctx, pg::Tx& tx, const std::string& id) const {
  if (rows_.empty()) return Status::OK();
  auto r = tx.Exec(ctx,
                   "INSERT INTO replay_findings (demo_id, round, kind, id, ms, data) SELECT $1, (r->>'n')::int, "
                   "r->>'k', r->>'i', (r->>'m')::bigint, r->'d' FROM jsonb_array_elements($2::jsonb) r",
                   {id, "[" + rows_ + "]"});
  return r.ok() ? Status::OK() : r.status();
}

}  // namespace korvane::app

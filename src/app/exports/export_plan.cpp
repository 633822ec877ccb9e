#include "app/exports/export_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/http/request_frame.h"
#include "platform/pg/connection.h"
#include "replay/highlights/clips.h"
#include "replay/highlights/clutches.h"
#include "replay/model/json.h"

namespace korvane::app {

namespace {

using nlohmann::json;

constexpr const char* kClutchPrefix = "clutch-";
constexpr int64_t kSmartClutchBefore = 1250;
constexpr int64_t kSmartClutchAfter = 1600;

bool IsClutchId(const std::string& id) { return id.rfind(kClutchPrefix, 0) == 0; }

Result<replay::Match> ReadMatch(const ContextPtr& ctx, pg::Connection& db, const std::string& demo) {
  auto row = db.QueryRow(ctx, "SELECT match::text FROM demos WHERE id = $1 AND match IS NOT NULL", {demo});
  if (!row.ok()) return row.status();
  return replay::FromJson<replay::Match>(row->Text(0));
}

// Events in time order, ties by the id read as a number.
Result<std::vector<replay::Event>> ReadEvents(const ContextPtr& ctx, pg::Connection& db, const std::string& demo,
                                              const std::vector<std::string>& kills, bool smart) {
  std::string sql =
      "SELECT data::text FROM replay_events WHERE demo_id = $1 AND (kind = 'kill'";
  if (smart && !kills.empty()) {
    sql += " OR (kind IN ('shot', 'damage', 'grenade') AND round IN (SELECT round FROM replay_events WHERE "
           "demo_id = $1 AND kind = 'kill' AND id IN (SELECT jsonb_array_elements_text($2::jsonb))))";
  } else {
    sql += " OR $2::jsonb IS NULL";
  }
  sql += ") ORDER BY ms, CASE WHEN id ~ '^[0-9]{1,18}$' THEN id::bigint END, id";
  auto rows = db.Query(ctx, sql, {demo, json(kills)});
  if (!rows.ok()) return rows.status();
  std::vector<replay::Event> events;
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    replay::Event e;
    Status st = replay::ParseJson(row.Text(0), &e);
    if (!st.ok()) return st;
    events.push_back(std::move(e));
  }
  return events;
}

bool InRounds(const std::vector<int>& rounds, int round) {
  return std::find(rounds.begin(), rounds.end(), round) != rounds.end();
}

// The clips of the selected clutches, by highlight id.
Result<std::map<std::string, replay::Clip>> LoadClutchClips(const ContextPtr& ctx, pg::Connection& db,
                                                            const ExportSource& source, const ExportSpec& spec,
                                                            const replay::Match& match,
                                                            const std::vector<std::string>& ids) {
  auto rows = db.Query(ctx,
                       "SELECT data::text FROM replay_findings WHERE demo_id = $1 AND kind = 'highlight' AND "
                       "data->>'type' = 'clutch' AND id IN (SELECT jsonb_array_elements_text($2::jsonb)) ORDER BY id",
                       {source.demo_id, json(ids)});
  if (!rows.ok()) return rows.status();
  int64_t before = spec.smart_padding ? kSmartClutchBefore : spec.before;
  int64_t after = spec.smart_padding ? kSmartClutchAfter : spec.after;
  std::map<std::string, replay::Clip> clips;
  for (const auto& row : *rows) {
    replay::Highlight h;
    Status st = replay::ParseJson(row.Text(0), &h);
    if (!st.ok()) return st;
    bool agrees = source.weapon.empty() && (source.type.empty() || source.type == replay::kClutchType) &&
                  (source.player.empty() || source.player == h.player) &&
                  (source.rounds.empty() || InRounds(source.rounds, h.round));
    if (!agrees) return ApiError(400, kMsgClutchFilter);
    for (const auto& round : match.rounds) {
      auto clip = replay::ClutchClip(round, match.tick_rate, h, before, after);
      if (clip) {
        clips[h.id] = std::move(*clip);
        break;
      }
    }
  }
  for (const auto& id : ids) {
    if (!clips.count(id)) return ApiError(400, kMsgClutchNoClip);
  }
  return clips;
}

Result<std::vector<replay::Clip>> PlanRun(const replay::Match& match, const std::vector<replay::Event>& events,
                                          const std::vector<ExportSelection>& run, const std::string& perspective,
                                          const std::map<std::string, replay::Clip>& clutch_clips,
                                          const ExportSpec& spec) {
  std::vector<std::string> kill_ids;
  for (const auto& sel : run) {
    if (!clutch_clips.count(sel.id)) kill_ids.push_back(sel.id);
  }
  std::vector<replay::Clip> planned;
  if (!kill_ids.empty()) {
    Result<std::vector<replay::Clip>> r = Status::Internal("unplanned");
    if (perspective == "victim") {
      r = replay::PlanVictimHighlightClips(match.rounds, events, kill_ids, match.tick_rate, spec.before, spec.after,
                                           spec.smart_padding);
    } else if (spec.smart_padding) {
      r = replay::PlanSmartHighlightClips(match.rounds, events, kill_ids, match.tick_rate, spec.continuous);
    } else {
      r = replay::PlanHighlightClips(match.rounds, events, kill_ids, match.tick_rate, spec.before, spec.after,
                                     spec.continuous);
    }
    if (!r.ok()) return ApiError(400, r.status().message());
    planned = std::move(*r);
  }
  bool any_clutch = std::any_of(run.begin(), run.end(), [&](const auto& s) { return clutch_clips.count(s.id) > 0; });
  if (!any_clutch) return planned;
  // Rebuilt in selection order; kills merged into one clip appear once.
  std::vector<replay::Clip> out;
  std::set<std::string> first_kills;
  for (const auto& sel : run) {
    auto clutch = clutch_clips.find(sel.id);
    if (clutch != clutch_clips.end()) {
      out.push_back(clutch->second);
      continue;
    }
    for (const auto& clip : planned) {
      if (std::find(clip.kill_ids.begin(), clip.kill_ids.end(), sel.id) == clip.kill_ids.end()) continue;
      std::string first = clip.kill_ids.empty() ? "" : clip.kill_ids.front();
      if (first_kills.insert(first).second) out.push_back(clip);
      break;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<replay::Clip>> PlanExportSelections(const replay::Match& match,
                                                       const std::vector<replay::Event>& events,
                                                       const std::vector<ExportSelection>& selections,
                                                       const std::map<std::string, replay::Clip>& clutch_clips,
                                                       const ExportSpec& spec) {
  std::vector<replay::Clip> clips;
  size_t i = 0;
  while (i < selections.size()) {
    size_t j = i;
    while (j < selections.size() && selections[j].perspective == selections[i].perspective) ++j;
    std::vector<ExportSelection> run(selections.begin() + i, selections.begin() + j);
    auto planned = PlanRun(match, events, run, selections[i].perspective, clutch_clips, spec);
    if (!planned.ok()) return planned.status();
    clips.insert(clips.end(), planned->begin(), planned->end());
    i = j;
  }
  return clips;
}

Result<std::vector<replay::Clip>> PlanExportSource(const ContextPtr& ctx, pg::Connection& db,
                                                   const ExportSource& source, const ExportSpec& spec) {
  if (!spec.perspective.empty() && spec.perspective != "killer" && spec.perspective != "victim") {
    return ApiError(400, kMsgPerspective);
  }
  bool has_kills = source.kill_ids && !source.kill_ids->empty();
  if ((!has_kills && source.selections.empty()) || spec.before < 0 || spec.before > replay::kClipMaxPaddingMs ||
      spec.after < 0 || spec.after > replay::kClipMaxPaddingMs) {
    return ApiError(400, kMsgSelectPadding);
  }
  if (has_kills && !source.selections.empty()) return ApiError(400, kMsgOneFormat);

  std::vector<ExportSelection> selections = source.selections;
  if (has_kills) {
    for (const auto& id : *source.kill_ids) {
      selections.push_back({id, spec.perspective == "victim" ? "victim" : "killer"});
    }
  }
  std::vector<std::string> kills, clutches;
  std::set<std::string> selected;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& sel : selections) {
    if (sel.id.empty() || (sel.perspective != "killer" && sel.perspective != "victim")) {
      return ApiError(400, kMsgSelectionItem);
    }
    if (!seen.insert({sel.id, sel.perspective}).second) return ApiError(400, kMsgSameSelection);
    if (IsClutchId(sel.id)) {
      if (sel.perspective == "victim") return ApiError(400, kMsgVictimClutch);
      if (std::find(clutches.begin(), clutches.end(), sel.id) == clutches.end()) clutches.push_back(sel.id);
    } else if (std::find(kills.begin(), kills.end(), sel.id) == kills.end()) {
      kills.push_back(sel.id);
    }
    selected.insert(sel.id);
  }

  auto match = ReadMatch(ctx, db, source.demo_id);
  if (!match.ok()) return match.status();
  auto events = ReadEvents(ctx, db, source.demo_id, kills, spec.smart_padding);
  if (!events.ok()) return events.status();
  std::map<std::string, replay::Clip> clutch_clips;
  if (!clutches.empty()) {
    auto loaded = LoadClutchClips(ctx, db, source, spec, *match, clutches);
    if (!loaded.ok()) return loaded.status();
    clutch_clips = std::move(*loaded);
  }
  std::set<std::string> allowed;
  if (!source.type.empty()) {
    auto rows = db.Query(ctx,
                         "SELECT k->>'id' FROM replay_findings f, jsonb_array_elements(coalesce(f.data->'kills', "
                         "'[]'::jsonb)) k WHERE f.demo_id = $1 AND f.kind = 'highlight' AND f.data->>'type' = $2",
                         {source.demo_id, source.type});
    if (!rows.ok()) return rows.status();
    for (const auto& row : *rows) allowed.insert(row.Text(0));
  }
  for (const auto& e : *events) {
    if (!selected.count(e.id)) continue;
    if ((!source.player.empty() && e.actor != source.player) || (!source.weapon.empty() && e.weapon != source.weapon) ||
        (!source.rounds.empty() && !InRounds(source.rounds, e.round)) ||
        (!source.type.empty() && !allowed.count(e.id))) {
      return ApiError(400, kMsgFilterMismatch);
    }
  }
  return PlanExportSelections(*match, *events, selections, clutch_clips, spec);
}

}  // namespace korvane::app

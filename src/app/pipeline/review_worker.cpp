#include "app/pipeline/review_worker.h"

#include <istream>
#include <streambuf>

#include "app/pipeline/finding_rows.h"
#include "app/pipeline/replay_read.h"
#include "app/pipeline/review_status.h"
#include "app/pipeline/round_analysis.h"
#include "app/server.h"
#include "app/library/storage.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "replay/highlights/clutches.h"
#include "replay/model/json.h"
#include "replay/parse/parse.h"

namespace korvane::app {

namespace {

// An input stream over an object body, reading at most `limit` bytes.
class ObjectStreamBuf : public std::streambuf {
 public:
  ObjectStreamBuf(objstore::ObjectBody& body, int64_t limit) : body_(body), left_(limit) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ <= 0) return traits_type::eof();
    auto n = body_.Read(buf_, static_cast<size_t>(std::min<int64_t>(left_, sizeof buf_)));
    if (!n.ok() || *n == 0) return traits_type::eof();
    left_ -= static_cast<int64_t>(*n);
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  objstore::ObjectBody& body_;
  int64_t left_;
  char buf_[1 << 16];
};

}  // namespace

Result<std::map<DefuseEventKey, replay::DefuseTiming>> ReadLegacyDefuseTimings(Server& s, const ContextPtr& ctx,
                                                                              const std::string& demo_id) {
  std::map<DefuseEventKey, replay::DefuseTiming> out;
  auto row = s.db->QueryRow(ctx,
                            "SELECT object_key, source, bytes, EXISTS (SELECT 1 FROM replay_events WHERE demo_id = "
                            "d.id AND kind = 'c4_defuse_begin') FROM demos d WHERE id = $1 AND NOT deleted AND "
                            "status = 'ready'",
                            {demo_id});
  if (!row.ok()) return row.status();
  if (!row->Bool(3)) return out;
  auto body = s.s3->Open(ctx, row->Text(0));
  if (!body.ok()) return body.status();
  ObjectStreamBuf buf(**body, row->Int64(2));
  std::istream in(&buf);
  replay::Match match;
  Status st = replay::Parse(
      ctx, in, row->Text(1), {},
      [&](replay::RoundData&& round) {
        for (const auto& e : round.events) {
          if (e.kind == "c4_defuse_begin" && e.defuse_timing) {
            out[{e.round, e.tick, e.ms, e.actor}] = *e.defuse_timing;
          }
        }
        return Status::OK();
      },
      &match);
  if (!st.ok()) return st;
  return out;
}

namespace {

struct Review {
  std::vector<replay::Advice> advice;
  std::vector<replay::Highlight> clutches;
  std::vector<replay::Event> changed;
  std::optional<replay::MatchPerformance> performance;
};

Status PublishReview(Server& s, const ContextPtr& ctx, const std::string& id, const Review& review,
                     bool timings_read) {
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto row = tx->QueryRow(ctx,
                          "SELECT review_version FROM demos WHERE id = $1 AND NOT deleted AND status = 'ready' "
                          "FOR UPDATE",
                          {id});
  if (!row.ok()) return row.status().IsNotFound() ? Status::OK() : row.status();
  if (row->Int32(0) >= kReviewVersion) return Status::OK();
  auto gone = tx->Exec(ctx,
                       "DELETE FROM replay_findings WHERE demo_id = $1 AND (kind = 'advice' OR (kind = 'highlight' "
                       "AND data->>'type' = 'clutch'))",
                       {id});
  if (!gone.ok()) return gone.status();
  FindingRows findings;
  nlohmann::json events = nlohmann::json::array();
  for (const auto& a : review.advice) findings.Add(a);
  for (const auto& h : review.clutches) findings.Add(h);
  for (const auto& e : review.changed) {
    events.push_back({{"i", e.id}, {"t", nlohmann::json::parse(replay::ToJson(*e.defuse_timing))}});
  }
  if (Status st = findings.Insert(ctx, *tx, id); !st.ok()) return st;
  if (!events.empty()) {
    auto r = tx->Exec(ctx,
                      "UPDATE replay_events e SET data = jsonb_set(e.data, '{defuseTiming}', r->'t') FROM "
                      "jsonb_array_elements($2::jsonb) r WHERE e.demo_id = $1 AND e.id = r->>'i' AND "
                      "e.kind = 'c4_defuse_begin'",
                      {id, events});
    if (!r.ok()) return r.status();
  }
  nlohmann::json performance =
      review.performance ? nlohmann::json::parse(replay::ToJson(*review.performance)) : nlohmann::json();
  auto r = tx->Exec(ctx,
                    "UPDATE demos SET review_version = $2, match = jsonb_set(match, '{performance}', $3::jsonb) "
                    "WHERE id = $1",
                    {id, kReviewVersion, performance});
  if (!r.ok()) return r.status();
  if (timings_read) {
    std::string note =
        review.changed.empty() ? "未观测到" : std::to_string(review.changed.size()) + " 条观测";
    r = tx->Exec(ctx,
                 "UPDATE demos SET match = jsonb_set(match, '{coverage}', coalesce(match->'coverage', '{}'::jsonb) "
                 "|| jsonb_build_object('defuseTiming', $2::text)) WHERE id = $1",
                 {id, note});
    if (!r.ok()) return r.status();
  }
  return tx->Commit(ctx);
}

Status RunReview(Server& s, const ContextPtr& ctx, const std::string& id) {
  auto version = ReviewVersion(s, ctx, id);
  if (!version.ok()) return version.status().IsNotFound() ? Status::OK() : version.status();
  if (*version >= kReviewVersion) return Status::OK();
  auto match = GetMatch(s, ctx, id);
  if (!match.ok()) return match.status().IsNotFound() ? Status::OK() : match.status();

  std::map<DefuseEventKey, replay::DefuseTiming> timings;
  bool timings_read = false;
  auto coverage = match->coverage.find("defuseTiming");
  if (coverage == match->coverage.end() || coverage->second.empty()) {
    auto legacy = ReadLegacyDefuseTimings(s, ctx, id);
    if (legacy.ok()) {
      timings = std::move(*legacy);
      timings_read = true;
    } else {
      log::Warn("load legacy defuse timings", {{"demo", id}, {"error", legacy.status().ToString()}});
    }
  }
  Review review;
  RoundAnalyzer analyzer;
  for (const auto& header : match->rounds) {
    auto round = LoadRound(s, ctx, id, header.number, 0, 0);
    if (!round.ok()) return round.status();
    for (auto& e : round->events) {
      if (e.kind != "c4_defuse_begin" || e.defuse_timing) continue;
      auto found = timings.find({e.round, e.tick, e.ms, e.actor});
      if (found == timings.end()) continue;
      e.defuse_timing = found->second;
      review.changed.push_back(e);
    }
    RoundFindings findings = analyzer.Review(*round);
    for (auto& a : findings.advice) review.advice.push_back(std::move(a));
    for (auto& h : findings.highlights) review.clutches.push_back(std::move(h));
    analyzer.Add(*round);
  }
  review.performance = analyzer.Summary(*match);
  return PublishReview(s, ctx, id, review, timings_read);
}

}  // namespace

jobs::JobOutcome ReviewJob(Server& s, const ContextPtr& ctx, const jobs::Job& job) {
  if (!job.args.is_object() || !job.args.contains("id") || !job.args["id"].is_string()) {
    return jobs::JobOutcome::Cancel(Status::InvalidArgument("refresh_review without a demo id"));
  }
  Status st = RunReview(s, ctx, job.args["id"].get<std::string>());
  return st.ok() ? jobs::JobOutcome::Success() : jobs::JobOutcome::Error(st);
}

}  // namespace korvane::app

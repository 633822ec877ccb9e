#include "app/pipeline/replay_read.h"

#include <zlib.h>

#include <charconv>
#include <map>

#include "app/accounts/auth_session.h"
#include "app/http/api_handler.h"
#include "app/library/demos.h"
#include "app/http/request_frame.h"
#include "app/pipeline/review_status.h"
#include "app/pipeline/round_answer.h"
#include "app/http/router.h"
#include "app/server.h"
#include "app/library/storage.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "replay/model/json.h"

namespace korvane::app {

namespace {
constexpr size_t kMaxSegmentBytes = 33554432;

template <typename T>
Result<std::vector<T>> JsonRows(Server& s, const ContextPtr& ctx, const std::string& sql, const pg::Params& params) {
  auto rows = s.db->Query(ctx, sql, params);
  if (!rows.ok()) return rows.status();
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const auto& row : *rows) {
    auto item = replay::FromJson<T>(row.Text(0));
    if (!item.ok()) return item.status();
    out.push_back(std::move(*item));
  }
  return out;
}

bool ParseInt64(const std::string& text, int64_t* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

Result<replay::Match> GetMatch(Server& s, const ContextPtr& ctx, const std::string& demo_id) {
  auto row = s.db->QueryRow(ctx, "SELECT match FROM demos WHERE id = $1 AND NOT deleted AND status = 'ready'",
                            {demo_id});
  if (!row.ok()) return row.status();
  return replay::FromJson<replay::Match>(row->Text(0));
}

namespace {
Result<replay::Segment> ReadSegmentSized(Server& s, const ContextPtr& ctx, const std::string& key, int64_t* size);
}

Result<replay::Segment> ReadSegment(Server& s, const ContextPtr& ctx, const std::string& key) {
  int64_t size = 0;
  return ReadSegmentSized(s, ctx, key, &size);
}

namespace {

Result<replay::Segment> ReadSegmentSized(Server& s, const ContextPtr& ctx, const std::string& key, int64_t* size) {
  auto body = s.s3->Open(ctx, key);
  if (!body.ok()) return body.status();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Status::Internal("gzip reader failed to start");
  std::string out;
  char in[65536];
  char buf[65536];
  int zr = Z_OK;
  Status failure;
  while (zr != Z_STREAM_END && failure.ok()) {
    auto n = (*body)->Read(in, sizeof in);
    if (!n.ok()) {
      failure = n.status();
      break;
    }
    if (*n == 0) {
      failure = Status::Corruption("segment " + key + " ends inside its gzip stream");
      break;
    }
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(*n);
    while (z.avail_in > 0 && zr != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      zr = inflate(&z, Z_NO_FLUSH);
      if (zr != Z_OK && zr != Z_STREAM_END) {
        failure = Status::Corruption("segment " + key + " is not valid gzip");
        break;
      }
      out.append(buf, sizeof buf - z.avail_out);
      if (out.size() > kMaxSegmentBytes) {
        failure = Status::Corruption("segment " + key + " is larger than 32 MiB");
        break;
      }
    }
  }
  inflateEnd(&z);
  if (!failure.ok()) return failure;
  *size = static_cast<int64_t>(out.size());
  return replay::FromJson<replay::Segment>(out);
}

// A segment from the server's cache, read and kept there on a miss.
Result<std::shared_ptr<const replay::Segment>> CachedSegment(Server& s, const ContextPtr& ctx,
                                                              const std::string& key) {
  if (auto hit = s.segments.Find(key)) return hit;
  int64_t size = 0;
  auto seg = ReadSegmentSized(s, ctx, key, &size);
  if (!seg.ok()) return seg.status();
  auto shared = std::make_shared<const replay::Segment>(std::move(*seg));
  // The cache's budget counts what it really holds, not what was read.
  s.segments.Insert(key, shared, MemoryOf(*shared));
  return shared;
}

}  // namespace

void MergeSegment(const replay::Segment& seg, int64_t lower, int64_t upper, replay::Segment* out) {
  for (const auto& f : seg.frames) {
    if (out->frames.empty() || f.ms > out->frames.back().ms) out->frames.push_back(f);
  }
  for (const auto& t : seg.trails) {
    replay::Trail* have = nullptr;
    for (auto& existing : out->trails) {
      if (existing.id == t.id) have = &existing;
    }
    if (!have) {
      out->trails.push_back(t);
      continue;
    }
    for (const auto& p : t.points) {
      if (have->points.empty() || p.ms > have->points.back().ms) have->points.push_back(p);
    }
  }
  for (const auto& e : seg.effects) {
    if (e.start > upper || e.end <= lower) continue;
    bool seen = false;
    for (const auto& existing : out->effects) seen = seen || existing == e;
    if (!seen) out->effects.push_back(e);
  }
}

Result<std::pair<int64_t, int64_t>> WindowInRound(const replay::Round& round, int64_t from, int64_t to) {
  if (to == 0) {
    from = round.start;
    to = round.end;
  }
  int64_t lower = std::max(round.start, from), upper = std::min(round.end, to);
  if (upper < lower) return ApiError(400, "时间区间超出所选回合");
  return std::make_pair(lower, upper);
}

Result<replay::RoundData> LoadRound(Server& s, const ContextPtr& ctx, const std::string& demo_id, int number,
                                    int64_t from, int64_t to) {
  auto meta = s.db->QueryRow(ctx, "SELECT meta FROM replay_rounds WHERE demo_id = $1 AND number = $2",
                             {demo_id, number});
  if (!meta.ok()) return meta.status();
  auto round = replay::FromJson<replay::Round>(meta->Text(0));
  if (!round.ok()) return round.status();
  auto bounds = WindowInRound(*round, from, to);
  if (!bounds.ok()) return bounds.status();
  auto [lower, upper] = *bounds;
  auto keys = s.db->Query(ctx,
                          "SELECT object_key FROM replay_segments WHERE demo_id = $1 AND round = $2 AND from_ms < $3 "
                          "AND to_ms > $4 ORDER BY from_ms",
                          {demo_id, number, upper, lower});
  if (!keys.ok()) return keys.status();
  replay::RoundData out;
  static_cast<replay::Round&>(out) = *round;
  for (const auto& row : *keys) {
    auto seg = CachedSegment(s, ctx, row.Text(0));
    if (!seg.ok()) return seg.status();
    MergeSegment(**seg, lower, upper, &out);
  }
  auto events = JsonRows<replay::Event>(s, ctx,
                                        "SELECT data FROM replay_events WHERE demo_id = $1 AND round = $2 AND ms "
                                        "BETWEEN $3 AND $4 ORDER BY ms, id::bigint",
                                        {demo_id, number, lower, upper});
  if (!events.ok()) return events.status();
  out.events = std::move(*events);
  return out;
}

namespace {

Result<Demo> OwnDemo(Server& s, http::Request& req, const std::string& owner) {
  auto lease = s.db->Acquire(req.context());
  if (!lease.ok()) return lease.status();
  return LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
}

Status MatchRoute(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto demo = OwnDemo(s, req, owner);
  if (!demo.ok()) return demo.status();
  if (demo->status != "ready") return ApiError(409, "解析完成后可以打开比赛");
  auto match = GetMatch(s, req.context(), demo->id);
  if (!match.ok()) return match.status();
  WriteJSONText(w, 200, replay::ToJson(*match));
  return Status::OK();
}

// The round route's answer once the request is known to be well formed and
// to ask for a window: its checks and reads are one statement.
Status RoundWindow(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& session_token,
                   int number, int64_t from, int64_t to) {
  // Browsers ask for gzip; the answer is the same JSON either way.
  std::string accept;
  for (const auto& v : req.HeaderValues("Accept-Encoding")) accept += v + ",";
  bool gzip = AcceptsGzip(accept);
  auto answer = RoundWindowAnswer(s, req.context(), crypto::Sha256(session_token), std::string(req.Param("id")),
                                  number, from, to, gzip);
  if (!answer.ok()) return answer.status();
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Vary", "Accept-Encoding");
  if (gzip) w.SetHeader("Content-Encoding", "gzip");
  w.SetHeader("Content-Length", std::to_string(answer->length));
  w.WriteHeader(200);
  if (!w.Stream(std::move(answer->body), answer->length)) log::Debug("http write failed", {{"error", "client gone"}});
  return Status::OK();
}

// The round route step by step, for requests that are refused or ask for the
// events only: session, demo, status, round number, then the query, each
// answering its own error.
Status RoundSteps(Server& s, http::Request& req, http::ResponseWriter& w) {
  auto owner = SessionUser(s, req);
  if (!owner.ok()) return owner.status();
  auto found = s.db->QueryRow(req.context(), "SELECT id, status FROM demos WHERE id = $1 AND owner = $2 AND NOT deleted",
                              {std::string(req.Param("id")), *owner});
  if (!found.ok()) return found.status();
  const std::string demo_id = found->Text(0);
  if (found->Text(1) != "ready") return ApiError(409, "解析尚未完成");
  auto number = ParsePositive(std::string(req.Param("round")), "回合");
  if (!number.ok()) return number.status();
  if (number.value() > 1000000) return Status::NotFound("no such round");
  int n = static_cast<int>(*number);
  if (req.Query("eventsOnly") == "1") {
    auto events = JsonRows<replay::Event>(s, req.context(),
                                          "SELECT data FROM replay_events WHERE demo_id = $1 AND round = $2 "
                                          "ORDER BY ms, id::bigint",
                                          {demo_id, n});
    if (!events.ok()) return events.status();
    replay::JsonWriter out;
    out.BeginArray();
    for (const auto& e : *events) replay::WriteJson(out, e);
    out.EndArray();
    WriteJSONText(w, 200, out.Take());
    return Status::OK();
  }
  int64_t from = 0, to = 0;
  if (req.HasQuery("from") || req.HasQuery("to")) {
    if (!ParseInt64(req.Query("from"), &from) || !ParseInt64(req.Query("to"), &to) || from < 0 || from >= to) {
      return ApiError(400, "时间区间无效");
    }
  }
  return RoundWindow(s, req, w, *req.Cookie(kSessionCookie), n, from, to);
}

// GET /api/demos/{id}/rounds/{round}: read many times a second while a
// replay plays, so a well-formed window request is checked and read in one
// round trip to the database (see RoundWindowAnswer); anything else goes
// step by step with the same answers.
Status RoundRoute(Server& s, http::Request& req, http::ResponseWriter& w) {
  auto token = req.Cookie(kSessionCookie);
  auto number = ParsePositive(std::string(req.Param("round")), "回合");
  int64_t from = 0, to = 0;
  bool window = true;
  if (req.HasQuery("from") || req.HasQuery("to")) {
    window = ParseInt64(req.Query("from"), &from) && ParseInt64(req.Query("to"), &to) && from >= 0 && from < to;
  }
  if (!token || token->size() != 48 || !number.ok() || *number > 1000000 || req.Query("eventsOnly") == "1" ||
      !window) {
    return RoundSteps(s, req, w);
  }
  return RoundWindow(s, req, w, *token, static_cast<int>(*number), from, to);
}

Status FindingsRoute(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto demo = OwnDemo(s, req, owner);
  if (!demo.ok()) return demo.status();
  if (demo->status != "ready") return ApiError(409, "解析尚未完成");
  auto review = ReviewFindings(s, req.context(), demo->id);
  if (!review.ok()) return review.status();
  auto highlights = JsonRows<replay::Highlight>(s, req.context(),
                                                "SELECT data FROM replay_findings WHERE demo_id = $1 AND kind = "
                                                "'highlight' ORDER BY round, ms, id",
                                                {demo->id});
  if (!highlights.ok()) return highlights.status();
  std::optional<replay::MatchPerformance> performance;
  if (review->status == "ready") {
    auto match = GetMatch(s, req.context(), demo->id);
    if (!match.ok()) return match.status();
    performance = match->performance;
  }
  replay::JsonWriter out;
  out.BeginObject();
  out.Key("advice");
  out.BeginArray();
  for (const auto& a : review->advice) replay::WriteJson(out, a);
  out.EndArray();
  out.Key("highlights");
  out.BeginArray();
  for (const auto& h : *highlights) replay::WriteJson(out, h);
  out.EndArray();
  out.Key("performance");
  if (performance) {
    replay::WriteJson(out, *performance);
  } else {
    out.Null();
  }
  out.Key("reviewStatus");
  out.String(review->status);
  out.EndObject();
  WriteJSONText(w, 200, out.Take());
  return Status::OK();
}

}  // namespace

void RegisterReplayRoutes(Server& s, Router& r) {
  auto add = [&](const char* pattern, OwnedEndpoint fn) { HandleOwned(s, r, pattern, fn); };
  add("GET /api/demos/{id}/match", MatchRoute);
  // The round route checks the session itself, in the statement that reads
  // the window.
  const char* round = "GET /api/demos/{id}/rounds/{round}";
  r.Handle(round, Wrap(s, round, Auth::kNone, [&s](http::Request& req, http::ResponseWriter& w, const std::string&) {
             return RoundRoute(s, req, w);
           }));
  add("GET /api/demos/{id}/findings", FindingsRoute);
  RegisterReviewRoutes(s, r);
}

}  // namespace korvane::app

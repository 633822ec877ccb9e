#include "app/pipeline/round_answer.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "app/accounts/auth_session.h"
#include "app/http/api_handler.h"
#include "app/http/json_body.h"
#include "app/pipeline/replay_read.h"
#include "app/server.h"
#include "platform/pg/pool.h"
#include "platform/pg/rows.h"
#include "replay/model/json.h"

namespace korvane::app {

namespace {

// Compression of the request's own text: small, written per request, so the
// fastest level; the cached frames carry the default level's ratio.
constexpr int kRequestLevel = 1;
// Text written per request up to this size goes uncompressed (stored).
constexpr size_t kStoredMax = 1024;
// Kept answers of at least this size go into memory files, at most this many
// at once: smaller ones gain little by sendfile, and each file holds a
// descriptor of the process, which connections need too.
constexpr uint64_t kFileMinBytes = 32 << 10;
constexpr int kMaxKeptFiles = 256;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Hands the answer to the connection, which sends its memory file with
// sendfile or writes the pieces from where they are (the cached segments'
// bytes are not copied); either can also be read in order.
class PiecesStream : public http::BodyStream {
 public:
  explicit PiecesStream(BuiltAnswer answer) : answer_(std::move(answer)) {
    if (answer_.file) span_ = {answer_.file->fd(), 0, answer_.file->size()};
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (answer_.file) {
      if (offset_ >= span_.length) return size_t{0};
      ssize_t got = pread(span_.fd, buf, std::min<uint64_t>(n, span_.length - offset_), static_cast<off_t>(offset_));
      if (got < 0) return Status::IOError("reading a kept answer failed");
      offset_ += static_cast<size_t>(got);
      return static_cast<size_t>(got);
    }
    const auto& pieces = answer_.bytes->pieces;
    size_t done = 0;
    while (done < n && next_ < pieces.size()) {
      std::string_view p = pieces[next_].substr(offset_);
      size_t take = std::min(p.size(), n - done);
      std::memcpy(buf + done, p.data(), take);
      done += take;
      offset_ += take;
      if (offset_ == pieces[next_].size()) ++next_, offset_ = 0;
    }
    return done;
  }

  const std::vector<std::string_view>* Pieces() const override {
    return answer_.bytes ? &answer_.bytes->pieces : nullptr;
  }
  const http::FileSpan* File() const override { return answer_.file ? &span_ : nullptr; }

 private:
  BuiltAnswer answer_;
  http::FileSpan span_;
  size_t next_ = 0, offset_ = 0;
};

// Escaped answer text without the newline EncodeJsonText ends it with.
std::string Escaped(std::string text) {
  text = EncodeJsonText(std::move(text));
  text.pop_back();
  return text;
}

template <typename T>
void ListText(std::string* out, std::string_view key, const std::vector<T>& list) {
  replay::JsonWriter w;
  w.BeginArray();
  for (const auto& item : list) replay::WriteJson(w, item);
  w.EndArray();
  *out += key;
  *out += w.text();
}

// A segment's sendable form from the server's cache, made and kept on a miss.
Result<std::shared_ptr<const SegmentText>> CachedText(Server& s, const ContextPtr& ctx, const std::string& key) {
  return s.segments.Text(key, [&]() -> Result<std::shared_ptr<const SegmentText>> {
    auto seg = ReadSegment(s, ctx, key);
    if (!seg.ok()) return seg.status();
    return std::make_shared<const SegmentText>(MakeSegmentText(*seg));
  });
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = TrimBlanks(item.substr(0, semi));
    if (!EqualsNoCase(name, "gzip") && !EqualsNoCase(name, "x-gzip")) continue;
    bool refused = false;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = TrimBlanks(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = TrimBlanks(param.substr(2));
        // q=0, 0., 0.0, 0.00, 0.000 refuse the coding.
        refused = !q.empty() && q[0] == '0' &&
                  q.find_first_not_of('0', q.size() > 1 && q[1] == '.' ? 2 : 1) == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

void AnswerBuilder::Add(std::string_view bytes) {
  out_->pieces.push_back(bytes);
  out_->length += bytes.size();
}

void AnswerBuilder::Own(std::string bytes) {
  out_->owned.push_back(std::move(bytes));
  Add(out_->owned.back());
}

void AnswerBuilder::Text(std::string_view text) {
  if (text.empty()) return;
  if (gzip_) {
    pending_ += text;
    return;
  }
  Own(std::string(text));
}

void AnswerBuilder::Piece(const DeflatePiece& p) {
  Compress(false);
  Add(p.bytes);
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.length)));
  plain_length_ += p.length;
}

void AnswerBuilder::Compress(bool final) {
  if (pending_.empty() && !final) return;
  DeflatePiece p;
  if (final) {
    // The last piece is a whole deflate stream of its own, final block
    // included. One compressor per thread: setting one up costs more than
    // compressing the few kilobytes of an answer's end.
    thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(
        libdeflate_alloc_compressor(kRequestLevel), libdeflate_free_compressor);
    if (!z) throw std::bad_alloc();
    p.bytes.resize(libdeflate_deflate_compress_bound(z.get(), pending_.size()));
    p.bytes.resize(libdeflate_deflate_compress(z.get(), pending_.data(), pending_.size(), p.bytes.data(),
                                               p.bytes.size()));
    if (p.bytes.empty()) throw std::bad_alloc();  // within the bound it always fits
    p.length = pending_.size();
    p.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(pending_.data()), pending_.size()));
  } else if (pending_.size() <= kStoredMax) {
    // A few bytes (the round's header) go as a stored block: no compressor
    // for them. Header bits 000 (not final, stored) padded to the byte, then
    // the length and its complement, little-endian.
    uint16_t n = static_cast<uint16_t>(pending_.size());
    p.bytes = {'\0', static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
               static_cast<char>((~n >> 8) & 0xff)};
    p.bytes += pending_;
    p.length = pending_.size();
    p.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(pending_.data()), pending_.size()));
  } else {
    p = DeflateFlushed(pending_, kRequestLevel);
  }
  pending_.clear();
  Own(std::move(p.bytes));
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.length)));
  plain_length_ += p.length;
}

void AnswerBuilder::FirstFrames(const std::shared_ptr<const SegmentText>& seg) {
  segments_.push_back(seg);
  if (!gzip_) {
    Add(seg->frames);
    return;
  }
  Piece(seg->first);
  if (seg->at.size() > 1) Frames(seg, 1);
}

void AnswerBuilder::Frames(const std::shared_ptr<const SegmentText>& seg, size_t first) {
  segments_.push_back(seg);
  if (!gzip_) {
    if (first == 0) {
      Text(",");
      Add(seg->frames);
    } else {
      Add(seg->CommaTail(first));
    }
    return;
  }
  if (first >= seg->lead.size()) {  // past the pieces kept: compress these here
    Text(seg->CommaTail(first));
    return;
  }
  for (size_t i = first; i < seg->lead.size(); ++i) Piece(seg->lead[i]);
  if (seg->at.size() > seg->lead.size()) Piece(seg->body);
}

BuiltAnswer AnswerBuilder::Finish() {
  if (gzip_) {
    Compress(true);
    // The member header (no name, time or extra fields) and its trailer:
    // CRC-32 and length of the uncompressed bytes, little-endian.
    static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    std::string trailer(8, '\0');
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
      trailer[4 + i] = static_cast<char>((plain_length_ >> (8 * i)) & 0xff);
    }
    out_->pieces.insert(out_->pieces.begin(), std::string_view(kHeader, sizeof kHeader));
    out_->length += sizeof kHeader;
    Own(std::move(trailer));
  }
  return {std::move(out_), std::move(segments_), nullptr};
}

WindowAnswer SendAnswer(BuiltAnswer answer) {
  WindowAnswer out;
  out.length = answer.file ? answer.file->size() : answer.bytes->length;
  out.body = std::make_unique<PiecesStream>(std::move(answer));
  return out;
}

namespace {

// The request's whole check and the window's rows in one round trip: the
// session ($5, its token's digest: unexpired), the demo (by id, of that
// session's account, not deleted) with its status and replay version, and
// only when it is "ready" the round's header, the window the database derives
// from it, and the segment keys and events of that window. The answer always
// has one row: a missing session, demo or round shows as NULLs. Being one
// statement it reads one snapshot, so a logout, an expiry, a password change
// (which ends the account's sessions) or a deletion committed before it is
// always seen; nothing of these checks is kept between requests. The window
// is also worked out from the parsed header; the two agree unless the stored
// header lacks its start or end (one whose values are not whole numbers fails
// to read either way).
constexpr const char* kWindowSql = R"(
SELECT u.user_id IS NOT NULL, d.status, w.meta, w.lo, w.hi,
       (SELECT coalesce(json_agg(object_key ORDER BY from_ms), '[]') FROM replay_segments
         WHERE demo_id = w.demo_id AND round = $2 AND from_ms < w.hi AND to_ms > w.lo),
       (SELECT coalesce(json_agg(data ORDER BY ms, id::bigint), '[]') FROM replay_events
         WHERE demo_id = w.demo_id AND round = $2 AND ms BETWEEN w.lo AND w.hi),
       d.replay_version
FROM (SELECT (SELECT user_id FROM app_sessions WHERE token_hash = $5::bytea AND expires_at > now()) AS user_id) u
LEFT JOIN demos d ON d.id = $1 AND d.owner = u.user_id AND NOT d.deleted
LEFT JOIN LATERAL (
  SELECT demo_id, meta,
         CASE WHEN $4::bigint = 0 THEN s ELSE greatest(s, $3::bigint) END AS lo,
         CASE WHEN $4::bigint = 0 THEN e ELSE least(e, $4::bigint) END AS hi
  FROM (SELECT demo_id, meta, (meta->>'start')::bigint AS s, (meta->>'end')::bigint AS e
        FROM replay_rounds WHERE demo_id = d.id AND number = $2 AND d.status = 'ready') r) w ON true)";

// The same check alone, with the demo's replay version, for a window whose
// answer is kept: while the version is the one the answer was made at, the
// window's rows are as they were, and the one small statement is all a
// request reads.
constexpr const char* kCheckSql = R"(
SELECT u.user_id IS NOT NULL, d.status, d.replay_version
FROM (SELECT (SELECT user_id FROM app_sessions WHERE token_hash = $2::bytea AND expires_at > now()) AS user_id) u
LEFT JOIN demos d ON d.id = $1 AND d.owner = u.user_id AND NOT d.deleted)";

// The checks' answers, in the order the separate checks answer: session,
// demo, status. OK when the demo is ready.
Status CheckedDemo(const pg::Row& row) {
  if (!row.Bool(0)) return ApiError(401, kMsgLoginExpired);
  if (row.IsNull(1)) return Status::NotFound("no such demo");
  if (row.Text(1) != "ready") return ApiError(409, "解析尚未完成");
  return Status::OK();
}

struct WindowRows {
  std::vector<std::string> keys;
  std::vector<replay::Event> events;
  bool from_statement = false;  // read from the statement's own columns
};

Result<WindowRows> ReadWindowRows(Server& s, const ContextPtr& ctx, const pg::Row& row, const std::string& demo_id,
                                  int number, int64_t lower, int64_t upper) {
  WindowRows out;
  if (row.OptInt64(3) == lower && row.OptInt64(4) == upper) {
    auto keys = nlohmann::json::parse(row.Text(5), nullptr, false);
    auto events = nlohmann::json::parse(row.Text(6), nullptr, false);
    if (!keys.is_array() || !events.is_array()) return Status::Internal("window rows are not JSON arrays");
    for (const auto& k : keys) {
      if (!k.is_string()) return Status::Internal("a segment key is not text");
      out.keys.push_back(k.get<std::string>());
    }
    for (const auto& e : events) {
      replay::Event event;
      Status st = replay::ReadJson(e, &event);
      if (!st.ok()) return st;
      out.events.push_back(std::move(event));
    }
    out.from_statement = true;
    return out;
  }
  auto keys = s.db->Query(ctx,
                          "SELECT object_key FROM replay_segments WHERE demo_id = $1 AND round = $2 AND from_ms < $3 "
                          "AND to_ms > $4 ORDER BY from_ms",
                          {demo_id, number, upper, lower});
  if (!keys.ok()) return keys.status();
  for (const auto& k : *keys) out.keys.push_back(k.Text(0));
  auto rows = s.db->Query(ctx,
                          "SELECT data FROM replay_events WHERE demo_id = $1 AND round = $2 AND ms BETWEEN $3 AND $4 "
                          "ORDER BY ms, id::bigint",
                          {demo_id, number, lower, upper});
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) {
    auto e = replay::FromJson<replay::Event>(r.Text(0));
    if (!e.ok()) return e.status();
    out.events.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Result<WindowAnswer> RoundWindowAnswer(Server& s, const ContextPtr& ctx, const std::string& session_digest,
                                       const std::string& demo_id, int number, int64_t from, int64_t to, bool gzip) {
  const std::string window_key = demo_id + '/' + std::to_string(number) + '/' + std::to_string(from) + '/' +
                                 std::to_string(to) + (gzip ? "/gzip" : "/plain");
  // An answer kept for this window, in its memory file or as pieces whose
  // segments are all still alive; the check then says whether it is still
  // exact.
  std::shared_ptr<const KeptWindow> kept = s.segments.FindWindow(window_key);
  BuiltAnswer again;
  if (kept && kept->file) {
    again.file = kept->file;
  } else if (kept) {
    again.bytes = kept->bytes;
    for (const auto& weak : kept->segments) {
      if (auto seg = weak.lock()) again.segments.push_back(std::move(seg));
    }
    if (again.segments.size() != kept->segments.size()) kept.reset();
  }
  if (kept) {
    auto check = s.db->QueryRowPrepared(ctx, kCheckSql, {demo_id, pg::Param::Bytes(session_digest)});
    if (!check.ok()) return check.status();
    if (Status st = CheckedDemo(*check); !st.ok()) return st;
    if (check->Int64(2) == kept->version) return SendAnswer(std::move(again));
  }
  auto row = s.db->QueryRowPrepared(ctx, kWindowSql, {demo_id, number, from, to, pg::Param::Bytes(session_digest)});
  if (!row.ok()) return row.status();
  if (Status st = CheckedDemo(*row); !st.ok()) return st;
  if (row->IsNull(2)) return Status::NotFound("no such round");
  const int64_t replay_version = row->Int64(7);
  std::string_view header = row->View(2);
  auto round = replay::FromJson<replay::Round>(std::string(header));
  if (!round.ok()) return round.status();
  auto bounds = WindowInRound(*round, from, to);
  if (!bounds.ok()) return bounds.status();
  auto [lower, upper] = *bounds;
  auto window = ReadWindowRows(s, ctx, *row, demo_id, number, lower, upper);
  if (!window.ok()) return window.status();
  std::vector<std::shared_ptr<const SegmentText>> segs;
  bool ordered = true;
  for (const auto& key : window->keys) {
    auto seg = CachedText(s, ctx, key);
    if (!seg.ok()) return seg.status();
    ordered = ordered && (*seg)->ordered;
    segs.push_back(std::move(*seg));
  }
  std::vector<replay::Event>& events = window->events;
  const bool keep = window->from_statement;
  auto finish = [&](AnswerBuilder& b) {
    BuiltAnswer built = b.Finish();
    if (keep) {
      auto kept = std::make_shared<KeptWindow>();
      kept->version = replay_version;
      Result<std::shared_ptr<const MemoryFile>> file = Status::Unavailable("kept as pieces");
      if (built.bytes->length >= kFileMinBytes && MemoryFile::Live() < kMaxKeptFiles) {
        file = MemoryFile::Make(built.bytes->pieces);
      }
      if (file.ok()) {
        // Sent from the file from now on, this time too.
        kept->file = *file;
        built = BuiltAnswer{nullptr, {}, *file};
      } else {
        kept->bytes = built.bytes;
        kept->segment_keys = window->keys;
        kept->segments.assign(built.segments.begin(), built.segments.end());
      }
      int64_t weight = MemoryOf(*kept);
      s.segments.InsertWindow(window_key, std::move(kept), weight);
    }
    return SendAnswer(std::move(built));
  };

  AnswerBuilder b(gzip);
  if (!ordered) {
    // Frames out of time order within a segment (none are written so) are
    // merged frame by frame, as LoadRound does.
    replay::RoundData whole;
    static_cast<replay::Round&>(whole) = *round;
    for (const auto& key : window->keys) {
      auto seg = ReadSegment(s, ctx, key);
      if (!seg.ok()) return seg.status();
      MergeSegment(*seg, lower, upper, &whole);
    }
    whole.events = std::move(events);
    b.Text(EncodeJsonText(replay::ToJson(whole)));
    return finish(b);
  }

  // The round's own keys, then the frames array left open.
  std::string head = replay::ToJson(static_cast<const replay::Round&>(*round));
  head.pop_back();  // the closing brace: the frames and the rest follow
  head += ",\"frames\":[";
  b.Text(Escaped(std::move(head)));
  // Frames: each segment's frames later than the last one taken; segments
  // are in time order and their frames too, so that is a tail of each.
  bool any = false;
  int64_t last = 0;
  replay::Segment rest;
  for (const auto& seg : segs) {
    size_t first = 0, n = seg->at.size();
    if (any) {
      while (first < n && seg->at[first].ms <= last) ++first;
    }
    if (first < n) {
      if (any) {
        b.Frames(seg, first);
      } else {
        b.FirstFrames(seg);
        any = true;
      }
      last = seg->at.back().ms;
    }
    MergeSegment(seg->rest, lower, upper, &rest);
  }
  std::string tail = "]";
  ListText(&tail, ",\"trails\":", rest.trails);
  if (!rest.effects.empty()) ListText(&tail, ",\"effects\":", rest.effects);
  ListText(&tail, ",\"events\":", events);
  tail += '}';
  b.Text(EncodeJsonText(std::move(tail)));
  return finish(b);
}

}  // namespace korvane::app

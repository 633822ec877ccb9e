// The answer to a round window request (the round's header, the merged
// frames, trails and effects of the segments it touches, and its events),
// assembled from the segments' sendable forms rather than re-written per
// request: the frames of each segment go out as the bytes kept for them, and
// a compressed answer splices their deflated pieces, so only the small parts
// that depend on the window are written and compressed per request. The
// bytes are the same as the JSON of LoadRound's result with the usual answer
// escaping and newline. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/pipeline/answer_bytes.h"
#include "app/pipeline/segment_text.h"
#include "platform/context.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace korvane::app {

class Server;

// True when an Accept-Encoding value lets the answer be gzip-compressed
// ("gzip" or "x-gzip" listed without q=0).
bool AcceptsGzip(std::string_view accept_encoding);

// Collects an answer's bytes: text written for this request, and the frames
// of cached segments by reference. With `gzip` the result is one gzip stream
// whose deflate data is the cached pieces with the request's own text
// compressed between them.
class AnswerBuilder {
 public:
  explicit AnswerBuilder(bool gzip) : gzip_(gzip), out_(std::make_shared<AnswerBytes>()) {}

  // Appends bytes of the answer.
  void Text(std::string_view text);
  // Appends all the frames of `seg` (at least one), as the first frames of
  // the answer's list.
  void FirstFrames(const std::shared_ptr<const SegmentText>& seg);
  // Appends "," and the frames of `seg` from index `first` (< its count) on.
  void Frames(const std::shared_ptr<const SegmentText>& seg, size_t first);

  // Ends the answer; the builder is spent.
  BuiltAnswer Finish();

 private:
  void Add(std::string_view bytes);   // a piece of the body as it goes out
  void Own(std::string bytes);        // the same for bytes made here
  void Piece(const DeflatePiece& p);  // gzip: a cached deflated piece
  void Compress(bool final);          // gzip: the pending text as a piece

  const bool gzip_;
  std::shared_ptr<AnswerBytes> out_;
  std::vector<std::shared_ptr<const SegmentText>> segments_;  // owners of the other pieces
  std::string pending_;            // gzip: text not yet compressed
  uint32_t crc_ = 0;               // gzip: of the uncompressed bytes so far
  uint64_t plain_length_ = 0;      // gzip: uncompressed bytes so far
};

struct WindowAnswer {
  std::unique_ptr<http::BodyStream> body;
  uint64_t length = 0;  // bytes on the wire
};

// A stream over a finished answer, which it shares.
WindowAnswer SendAnswer(BuiltAnswer answer);

// The window [from, to] (to = 0: the whole round) of round `number` of demo
// `demo_id`, as the round route answers it, for the session whose token has
// the SHA-256 digest `session_digest`. The session, the demo's owner,
// deletion and status and the window's rows are read in one statement, and
// fail in that order as the separate checks do: 401 "登录已过期" without an
// unexpired session, not found for a demo missing, deleted or of another
// account, 409 "解析尚未完成" before it is ready; then see LoadRound for the
// window's rules and errors. An answer built once is kept (see
// answer_bytes.h) and sent again while the demo's replay version is the one
// it was made at; the statement then reads none of the window's rows.
Result<WindowAnswer> RoundWindowAnswer(Server& s, const ContextPtr& ctx, const std::string& session_digest,
                                       const std::string& demo_id, int number, int64_t from, int64_t to, bool gzip);

}  // namespace korvane::app

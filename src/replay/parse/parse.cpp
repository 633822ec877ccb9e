// Parse: the signature check, the parser and its handlers, the
// parse loop (defuse watch, hand-over of the pending round, trailing start,
// kill frames and the 90 ms grid) and the end of the parse.
#include "replay/parse/parse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "replay/parse/defuse_timing.h"
#include "replay/parse/run.h"

namespace korvane::replay {
namespace {

// Reading starts by pulling eight bytes off the input and comparing them with this signature;
// PeekedSource then puts them back in front, so the parser sees the demo from its first byte. Run
// alternates one parser step, whose handlers change ParseRun, with one AfterStep, which hands over
// finished rounds and samples frames. Finish closes the last round and fills in the summary.
// Failures travel as a Status or as an exception, and Parse turns the exceptions into the parser
// failure.
constexpr char kSignature[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};

// Replays the peeked signature bytes, then reads on from the input; notes a
// read error of the input so that it can be reported as such.
class PeekedSource final : public demo::ByteSource {
 public:
  PeekedSource(std::string head, std::unique_ptr<demo::ByteSource> inner)
      : head_(std::move(head)), inner_(std::move(inner)) {}

  // One call serves either the saved head or the input, never both, so the first read returns at
  // most 8 bytes even when 4096 are asked for.
  int64_t Read(uint8_t* out, size_t n) override {
    if (pos_ < head_.size()) {
      size_t take = std::min(n, head_.size() - pos_);
      std::memcpy(out, head_.data() + pos_, take);
      pos_ += take;
      return static_cast<int64_t>(take);
    }
    int64_t got = inner_->Read(out, n);
    // Stays set once raised, so Run can still tell an input error from corrupt data after the
    // parser has reported its own failure.
    if (got < 0) read_failed_ = true;
    return got;
  }
  int64_t TotalSize() const override { return inner_->TotalSize(); }
  bool read_failed() const { return read_failed_; }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<demo::ByteSource> inner_;
  bool read_failed_ = false;
};

Status ParserFailure(std::string_view what) {
  return Status::Corruption(std::string(kParserFailurePrefix) + std::string(what));
}

}  // namespace

namespace parse_internal {

ParseRun::ParseRun(game::GameParser& game, const std::string& source) : game_(game), state_(game.state()) {
  match_.schema = kReplaySchema;
  match_.roster_version = 1;
  match_.visual_version = 5;
  match_.parser = kParserName;
  match_.source = source;
}

void ParseRun::OnFileHeader(const demo::FileHeader& h) {
  match_.map = h.map_name;
  // Cleared first so that a repeated header replaces the text instead of adding to it. Build 10231
  // with patch 14021 gives "build 10231 / patch 14021"; a number that is zero or negative is left
  // out.
  match_.game_version.clear();
  if (h.build_num > 0) match_.game_version = "build " + std::to_string(h.build_num);
  if (h.patch_version > 0) {
    if (!match_.game_version.empty()) match_.game_version += " / ";
    match_.game_version += "patch " + std::to_string(h.patch_version);
  }
}

void ParseRun::OnParserWarning(const game::ParserWarning& w) {
  // The set drops repeats, so the cap counts distinct texts. Finish inserts its last-round warning
  // without this check.
  if (warnings_.size() > kMaxParserWarnings - 1) return;
  warnings_.insert(std::to_string(static_cast<int>(w.type)) + ": " + w.message);
}

// Called before an item is added: with 40000 frames held the next one throws, while the 40000th
// was still accepted.
void ParseRun::CheckLimit(size_t have, size_t limit, const char* what) const {
  if (have < limit) return;
  throw std::runtime_error("round " + std::to_string(current_ ? current_->number : 0) + " holds more than " +
                           std::to_string(limit) + " " + what);
}

Status ParseRun::AfterStep(const std::function<Status(RoundData&&)>& consume) {
  std::int64_t ms = Now();
  std::int64_t tick = Tick();
  last_ms_ = ms;
  WatchDefuse(ms);
  if (pending_) {
    RoundData round = std::move(*pending_);
    // A moved-from optional still counts as engaged; without the reset CanStartRound would refuse
    // every later round.
    pending_.reset();
    Status s = consume(std::move(round));
    if (!s.ok()) return s;
  }
  // The finished round has just been handed over, so the start it held back can now create its
  // round in the same step. If the game is in warm-up by now, the start is dropped.
  if (trailing_start_) {
    trailing_start_ = false;
    std::int64_t now = Now();
    if (CanStartRound()) {
      if (current_) FinishRound(now);
      // Finishing the current round may have filled the pending slot again; the start then waits
      // for the next step.
      if (pending_) trailing_start_ = true;
      else CreateRound(now);
    }
  }
  // The marker must come from this very step and round, and the last frame must be older, so no
  // second frame is added for the same time.
  bool kill_frame = current_ && kill_marker_.set && kill_marker_.round == current_->number &&
                    kill_marker_.ms == ms && !current_->frames.empty() && current_->frames.back().ms < ms;
  kill_marker_ = KillMarker{};
  if (!current_) return Status::OK();
  bool regular = ms - last_sample_ >= kFrameIntervalMs;
  if (!regular && !kill_frame) return Status::OK();
  // Kill frames leave the sampling clock alone: after a regular frame at 1000 ms and a kill frame
  // at 1040, the next regular one is due from 1090.
  if (regular) last_sample_ = ms;
  if (kill_frame) Count(kObsKillFrame);
  CheckLimit(current_->frames.size(), kMaxRoundFrames, "frames");
  Frame f = RecordFrame(ms, tick, kill_frame);
  current_->frames.push_back(std::move(f));
  return Status::OK();
}

Status ParseRun::Finish(const std::function<Status(RoundData&&)>& consume) {
  // Must precede FinishRound, which empties current_.
  if (current_ && current_->winner.empty()) warnings_.insert(kLastRoundWarning);
  FinishRound(last_ms_);
  // Holds the round just closed, or one that the last AfterStep finished after its own hand-over.
  if (pending_) {
    RoundData round = std::move(*pending_);
    pending_.reset();
    Status s = consume(std::move(round));
    if (!s.ok()) return s;
  }
  if (match_.rounds.empty()) return Status::InvalidArgument(kNoRoundsError);
  match_.players = roster_.Players();
  double rate = game_.tick_rate();
  // An infinite, NaN or negative rate is stored as 0.
  match_.tick_rate = std::isfinite(rate) && rate >= 0 ? rate : 0;
  // Set before BuildCoverage reads the counters.
  if (!match_.game_version.empty()) counters_[kObsGameVersion] = 1;
  match_.coverage = BuildCoverage(counters_);
  match_.warnings.assign(warnings_.begin(), warnings_.end());
  return Status::OK();
}

}  // namespace parse_internal

namespace {

Status Run(const ContextPtr& ctx, game::GameParser& game, const PeekedSource& input,
           parse_internal::ParseRun& run, const ParseProgress& progress, const RoundConsumer& consume) {
  for (std::int64_t i = 0;; ++i) {
    if (i % 64 == 0 && ctx && ctx->Done()) return ctx->Err();
    if (progress && i % 512 == 0) {
      progress(static_cast<int>(static_cast<float>(game.progress()) * 100.0f));
    }
    Result<bool> more = game.ParseNextFrame();
    if (!more.ok()) {
      // Checked first, because a failed read also surfaces as a parser error.
      if (input.read_failed()) return Status::IOError("reading the demo failed: " + more.status().message());
      return ParserFailure(more.status().message());
    }
    // Runs even when the parser reports no more frames, so what the final step changed is still
    // processed.
    Status s = run.AfterStep(consume);
    if (!s.ok()) return s;
    if (!*more) break;
  }
  return run.Finish(consume);
}

}  // namespace

Status Parse(const ContextPtr& ctx, std::unique_ptr<demo::ByteSource> input, const std::string& source,
             const ParseProgress& progress, const RoundConsumer& consume, Match* match_out) {
  Match scratch;
  Match& out = match_out ? *match_out : scratch;
  // Emptied before the first return, so an early error leaves no data from a previous call.
  out = Match{};
  if (!input) return Status::InvalidArgument("Parse: no input");
  if (!consume) return Status::InvalidArgument("Parse: no round consumer");
  std::string head(sizeof kSignature, '\0');
  size_t have = 0;
  // A source may return fewer bytes than asked, so reading goes on until 8 are held or the input
  // ends.
  while (have < head.size()) {
    int64_t got = input->Read(reinterpret_cast<uint8_t*>(head.data() + have), head.size() - have);
    if (got < 0) return Status::IOError("reading the demo failed");
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  head.resize(have);
  if (have != sizeof kSignature || std::memcmp(head.data(), kSignature, sizeof kSignature) != 0) {
    return Status::InvalidArgument(kSignatureError);
  }
  auto peeked = std::make_unique<PeekedSource>(std::move(head), std::move(input));
  // Ownership moves into the parser below; this pointer is used only while game is alive.
  PeekedSource* reader = peeked.get();
  Status result;
  try {
    game::GameParser game(std::move(peeked));
    parse_internal::ParseRun run(game, source);
    game.AddHandler(&run);
    try {
      result = Run(ctx, game, *reader, run, progress, consume);
    } catch (const std::exception& e) {
      // Caught inside the parser's scope so that the partly built match is still moved out below;
      // the outer catch also covers a failure to construct the parser or the run.
      result = ParserFailure(e.what());
    }
    out = std::move(run.match());
  } catch (const std::exception& e) {
    result = ParserFailure(e.what());
  }
  return result;
}

Status Parse(const ContextPtr& ctx, std::istream& input, const std::string& source, const ParseProgress& progress,
             const RoundConsumer& consume, Match* match_out) {
  return Parse(ctx, demo::StreamSource(input), source, progress, consume, match_out);
}

}  // namespace korvane::replay

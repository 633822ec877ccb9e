// Parse: one CS2 demo becomes a replay — the Match
// summary, and for each round a RoundData with its sampled frames (one per
// 90 ms of demo time plus one at each kill), grenade trails, utility
// effects and events.
//
// Each finished round is handed to `consume` from the parse loop as soon as
// the next parser step begins (never from inside a parser event handler),
// in round order, and then leaves the parser: memory stays bounded by one
// round. The returned Match holds only the round headers.
//
// Errors (Status::message() is the text shown to users):
//   - the first 8 bytes are not "PBDEMS2\0": InvalidArgument kSignatureError,
//     before any parser exists;
//   - a failure inside the parser, a handler or the frame code (corrupt or
//     cut-short data, a required property missing or of an unexpected type):
//     Corruption "解析器无法读取该 Demo：" followed by the failure's text;
//   - a read error of the input: that error unchanged;
//   - the context done (checked every 64 steps): the context's error;
//   - `consume` fails: its error unchanged;
//   - no round kept: InvalidArgument kNoRoundsError.
// On error *match_out holds the partly built match; callers ignore it.
//
// One call runs on the calling thread; calls share nothing, so several
// parses may run at once.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "demo/byte_source.h"
#include "platform/context.h"
#include "platform/status.h"
#include "replay/model/model.h"

namespace korvane::replay {

inline constexpr const char* kSignatureError = "文件头不是 CS2 Source 2 Demo（PBDEMS2）";
inline constexpr const char* kParserFailurePrefix = "解析器无法读取该 Demo：";
inline constexpr const char* kNoRoundsError = "未解析到正式比赛回合。请上传包含比赛状态的 CS2 Demo";
inline constexpr const char* kLastRoundWarning = "最后一回合缺少结束事件，比分仅覆盖已结束回合";
inline constexpr const char* kVisibilityCoverage = "仅使用 Demo 的标记证据，无法重建完整感知";
// The fixed `parser` text of every Match written by this code.
inline constexpr const char* kParserName = "korvane-demo 1";

// Integer percent 0..100, called before the first step and every 512 steps.
using ParseProgress = std::function<void(int percent)>;
// Receives each kept round; an error stops the parse and is returned.
using RoundConsumer = std::function<Status(RoundData&& round)>;

// Parses the demo read once from `input` (from its start). `ctx` may be null
// (never cancelled); `progress` may be empty; `consume` is required.
Status Parse(const ContextPtr& ctx, std::unique_ptr<demo::ByteSource> input, const std::string& source,
             const ParseProgress& progress, const RoundConsumer& consume, Match* match_out);

// The same over a stream that must outlive the call.
Status Parse(const ContextPtr& ctx, std::istream& input, const std::string& source, const ParseProgress& progress,
             const RoundConsumer& consume, Match* match_out);

}  // namespace korvane::replay

// GameParser: a CS2 demo read frame by frame as a game — the decoder
// (DemoParser) underneath, the GameState kept current on top, and the game
// events (events.h) delivered to registered handlers.
//
// Usage:
//   std::ifstream in(path, std::ios::binary);
//   GameParser game(StreamSource(in));
//   game.AddHandler(&my_handler);
//   for (;;) {
//     Result<bool> more = game.ParseNextFrame();
//     if (!more.ok()) return more.status();
//     if (!*more) break;
//     ... read game.state(), game.current_time_ms() ...
//   }
//
// Each step reads one frame of the recording; the state is updated and every
// handler for what the frame held has run, synchronously and one at a time,
// before the step returns. Inside a handler the state and the clock already
// reflect the frame being handled. Errors are the decoder's (corrupt input:
// Corruption naming tick and offset; a throwing handler: Internal); after an
// error every call returns it. No exception leaves this class.
// Not thread-safe: one parser per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "demo/byte_source.h"
#include "demo/demo_parser.h"
#include "game/events.h"
#include "game/state.h"
#include "platform/result.h"
#include "platform/status.h"

namespace korvane::game {

class GameParser {
 public:
  explicit GameParser(std::unique_ptr<demo::ByteSource> source, demo::DemoParserOptions options = {});
  ~GameParser();
  GameParser(const GameParser&) = delete;
  GameParser& operator=(const GameParser&) = delete;

  // Adds a handler (borrowed; it must outlive the parser). Handlers run in
  // the order added.
  void AddHandler(GameHandler* handler);

  // Reads and handles the next frame. True when a frame was handled (more
  // may follow), false at the end after the stop frame, or the error.
  Result<bool> ParseNextFrame();
  Status ParseToEnd();

  // The demo clock: whole milliseconds since the start of the recording
  // (the frame's tick times the tick interval, truncated); 0 before the
  // first game tick.
  int64_t current_time_ms() const;
  // The frame's tick, counting from the start of the recording (-1 before
  // the first game tick).
  int32_t frame_tick() const { return decoder_.frame_tick(); }
  // The in-game tick of the frame being handled (see DemoParser::ingame_tick).
  uint32_t ingame_tick() const { return decoder_.ingame_tick(); }
  // Ticks per second; 0 while unknown.
  double tick_rate() const { return decoder_.tick_rate(); }
  // Fraction of the input consumed, 0 to 1.
  double progress() const { return decoder_.progress(); }

  const GameState& state() const { return state_; }
  const demo::DemoParser& decoder() const { return decoder_; }

 private:
  class Bridge;

  demo::DemoParser decoder_;
  GameState state_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace korvane::game

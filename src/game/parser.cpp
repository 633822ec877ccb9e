#include "game/parser.h"

#include "game/event_translator.h"

namespace korvane::game {

// Receives the decoder's callbacks, keeps the state current and hands the
// derived events to the game handlers at the end of each frame, in the
// order the frame held them, once the state shows the whole frame.
class GameParser::Bridge : public demo::DemoHandler {
 public:
  explicit Bridge(GameState& state) : state_(state), translator_(state, handlers_) {}

  std::vector<GameHandler*>& handlers() { return handlers_; }

  void OnFileHeader(const demo::FileHeader& h) override {
    for (GameHandler* g : handlers_) g->OnFileHeader(h);
  }
  void OnPlayerInfo(int slot, const demo::PlayerInfo&) override { state_.PlayerInfoChanged(slot); }
  void OnGameEvent(const demo::GameEvent& e) override { translator_.Translate(e); }

  void OnEntity(uint8_t ops, const demo::Entity& e, std::span<const demo::FieldPath> changed) override {
    if (ops & demo::kEntityDeleted) {
      // Handlers see the projectile one last time, then it is forgotten.
      if (const GrenadeProjectile* g = state_.projectile(e.index())) translator_.KeepProjectile(*g, false);
      state_.Forget(e);
      return;
    }
    if (const GrenadeProjectile* g = state_.Apply(ops, e, changed)) translator_.KeepProjectile(*g, true);
  }

  void OnEntitiesApplied() override { state_.Settle(); }
  void OnFrameEnd(uint32_t, int32_t) override {
    translator_.Flush();
    state_.FrameBoundary();  // what readers kept may name entities freed now
  }

 private:
  GameState& state_;
  std::vector<GameHandler*> handlers_;
  GameEventTranslator translator_;
};

GameParser::GameParser(std::unique_ptr<demo::ByteSource> source, demo::DemoParserOptions options)
    : decoder_(std::move(source), options), state_(decoder_), bridge_(std::make_unique<Bridge>(state_)) {
  decoder_.AddHandler(bridge_.get());
}

GameParser::~GameParser() = default;

void GameParser::AddHandler(GameHandler* handler) { bridge_->handlers().push_back(handler); }

// The state moves on around every step, also one that failed half-way
// through its frame.
Result<bool> GameParser::ParseNextFrame() {
  state_.FrameBoundary();
  Result<bool> more = decoder_.ParseNextFrame();
  state_.FrameBoundary();
  return more;
}

Status GameParser::ParseToEnd() {
  state_.FrameBoundary();
  Status s = decoder_.ParseToEnd();
  state_.FrameBoundary();
  return s;
}

int64_t GameParser::current_time_ms() const {
  int32_t tick = decoder_.frame_tick();
  if (tick <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(tick) * static_cast<double>(decoder_.tick_interval()) * 1000.0);
}

}  // namespace korvane::game

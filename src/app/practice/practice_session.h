// One practice session: the player's CS2 on an offline map, started by the
// service (through Steam, or through the practice script that also drives the
// game), followed through its console log, and ended when the game exits.
//
// A PracticeSession is shared (std::shared_ptr) between the slot that holds
// it, its watcher, the practice script's reader and request handlers; every
// member is safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/practice/console_log.h"
#include "app/practice/lineups.h"
#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app::practice {

// The practice script's last acknowledgement: a word and the command id.
struct EngineAck {
  std::string action;
  std::string id;
};

// "kv_" and 24 random hex digits: session nonces and command ids.
std::string NewPracticeId();

class PracticeSession {
 public:
  PracticeSession(std::string map, std::string nonce, std::string console_log);
  ~PracticeSession();
  PracticeSession(const PracticeSession&) = delete;
  PracticeSession& operator=(const PracticeSession&) = delete;

  const std::string& map() const { return map_; }
  const std::string& nonce() const { return nonce_; }
  // The game's console.log path.
  const std::string& console_log() const { return console_log_; }

  // A throw or view reset runs (one at a time).
  std::atomic<bool> throwing{false};
  // The game was seen on the map, connected to its own loopback server.
  std::atomic<bool> ready{false};
  // The practice script reported it controls the game / has exited.
  std::atomic<bool> engine_ready{false};
  std::atomic<bool> engine_exited{false};

  // Closed once when the session ends; waiters may block on it.
  const ContextPtr& done() const { return done_; }
  bool ended() const { return done_->Done(); }
  void End() { done_->Cancel(); }

  // The script's last acknowledgement (null before the first).
  std::shared_ptr<const EngineAck> Ack() const { return ack_.load(); }
  void SetAck(EngineAck ack) { ack_.store(std::make_shared<const EngineAck>(std::move(ack))); }
  bool Acknowledged(std::string_view action, std::string_view id) const;

  // The session's marked console log, its phase (which may set `ready`) and
  // whether the player flies.
  ConsoleLog Log() const;
  Phase CurrentPhase();
  bool Flying();

  // The practice script's standard input; the session owns `fd` from here
  // until DetachEngine closes it.
  void AttachEngine(int fd);
  void DetachEngine();
  // Writes one command line to the script (sendEngine): the action, the
  // command id, "exitFlight" when true and, with `plan`, the plan's keys. 409
  // while no script is connected; the write's error when it fails.
  Status SendEngine(const std::string& action, const std::string& id, bool exit_flight, const ThrowPlan* plan);

 private:
  const std::string map_;
  const std::string nonce_;
  const std::string console_log_;
  const ContextPtr done_;
  std::atomic<std::shared_ptr<const EngineAck>> ack_;
  std::mutex commands_;
  int engine_input_ = -1;  // guarded by commands_
};

// Session phase names as the status route shows them.
inline const char* PhaseOf(PracticeSession& s) { return PhaseName(s.CurrentPhase()); }

}  // namespace korvane::app::practice

// Child processes: start a program with arguments and extra environment
// settings, send it signals, wait for it with a deadline. The process is killed
// and reaped if the owning object goes away while it still runs.
// A Process is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace korvane {

struct ProcessOptions {
  std::vector<std::string> argv;             // argv[0] is the program (searched in PATH)
  std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;        // removed from the inherited environment
  std::string stdout_path;                   // empty: inherit; otherwise truncated and written
  std::string stderr_path;                   // empty: inherit; may equal stdout_path
  std::string working_dir;                   // empty: inherit
};

class Process {
 public:
  static Result<Process> Start(const ProcessOptions& options);

  Process(Process&& other) noexcept : pid_(other.pid_), exit_(other.exit_) { other.pid_ = -1; }
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Waits until the process ends or `timeout` passes. Returns the exit code
  // (128 + signal number when killed by a signal), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // True while the process has not been reaped.
  bool Running();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

}  // namespace korvane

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
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane {

// A system account a child process can run as (POSIX ids).
struct ProcessAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The account called `name` with its groups, read from the system's user
// database; NotFound when there is none.
Result<ProcessAccount> LookupAccount(const std::string& name);

struct ProcessOptions {
  std::vector<std::string> argv;             // argv[0] is the program (searched in PATH)
  std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;        // removed from the inherited environment
  std::string stdout_path;                   // empty: inherit; otherwise truncated and written
  std::string stderr_path;                   // empty: inherit; may equal stdout_path
  std::string working_dir;                   // empty: inherit
  // Standard input and output as pipes held by the parent (see stdin_fd and
  // stdout_fd) instead of inherited.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  // The child leads a process group of its own; Signal and the kill on
  // destruction then reach everything it started (a browser, an encoder).
  bool own_group = false;
  // Run the child as this account (groups, then group, then user are set in
  // the child before the program starts). Needs a privileged parent; a child
  // that cannot drop to it ends with status 126 before running anything.
  std::optional<ProcessAccount> run_as;
};

class Process {
 public:
  static Result<Process> Start(const ProcessOptions& options);

  Process(Process&& other) noexcept
      : pid_(other.pid_), group_(other.group_), exit_(other.exit_), in_(other.in_), out_(other.out_) {
    other.pid_ = -1;
    other.in_ = other.out_ = -1;
  }
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child (to its whole group when started with own_group).
  void Signal(int sig) const;

  // The write end of the child's standard input, or -1 (no pipe, or closed).
  int stdin_fd() const { return in_; }
  // The read end of the child's standard output, or -1. Owned by the Process.
  int stdout_fd() const { return out_; }
  // Closes the child's standard input (it reads end of input). Idempotent.
  void CloseStdin();

  // Waits until the process ends or `timeout` passes. Returns the exit code
  // (128 + signal number when killed by a signal), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // True while the process has not been reaped.
  bool Running();

 private:
  explicit Process(pid_t pid, bool group, int in, int out) : pid_(pid), group_(group), in_(in), out_(out) {}
  void CloseFds();
  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<int> exit_;
  int in_ = -1;
  int out_ = -1;
};

// Writes all of `text` to a pipe into a child (EINTR retried). A child that
// has died makes this fail with EPIPE; SIGPIPE is blocked on the calling
// thread for the write and a signal it raised is consumed, so the embedding
// process is not ended by it whether or not it ignores the signal.
Status WriteToChild(int fd, std::string_view text);

}  // namespace korvane

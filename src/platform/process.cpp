#include "platform/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvane {

namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : o.unset_env) merged.erase(name);
  for (const auto& [k, v] : o.env) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<ProcessAccount> LookupAccount(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Status::IOError("looking up account " + name + ": " + std::strerror(rc));
  if (found == nullptr) return Status::NotFound("no account named " + name);
  ProcessAccount account{name, pw.pw_uid, pw.pw_gid, {}};
  // Read here, in the parent: initgroups in the child would read the group
  // database between fork and exec, which is not async-signal-safe.
  int n = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.resize(static_cast<size_t>(n));
    int want = n;
    if (getgrouplist(name.c_str(), pw.pw_gid, account.groups.data(), &want) >= 0) {
      account.groups.resize(static_cast<size_t>(want));
      return account;
    }
    n = want > n ? want : n * 2;
  }
  account.groups = {pw.pw_gid};
  return account;
}

Result<Process> Process::Start(const ProcessOptions& o) {
  if (o.argv.empty()) return Status::InvalidArgument("no program to start");
  std::vector<std::string> env = BuildEnv(o);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out_fd = -1, err_fd = -1;
  if (!o.stdout_path.empty()) {
    out_fd = ::open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) return Status::IOError("open " + o.stdout_path + ": " + std::strerror(errno));
  }
  if (!o.stderr_path.empty()) {
    if (o.stderr_path == o.stdout_path) {
      err_fd = out_fd;
    } else {
      err_fd = ::open(o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err_fd < 0) {
        if (out_fd >= 0) ::close(out_fd);
        return Status::IOError("open " + o.stderr_path + ": " + std::strerror(errno));
      }
    }
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0 && err_fd != out_fd) ::close(err_fd);
  };
  if ((o.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (o.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    std::string err = std::strerror(errno);
    close_all();
    return Status::IOError("pipe: " + err);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string err = std::strerror(errno);
    close_all();
    return Status::IOError("fork: " + err);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (o.own_group) setpgid(0, 0);
    if (in_pipe[0] >= 0) dup2(in_pipe[0], STDIN_FILENO);
    if (out_pipe[1] >= 0) dup2(out_pipe[1], STDOUT_FILENO);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    if (o.run_as) {
      const ProcessAccount& a = *o.run_as;
      if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) _exit(126);
    }
    // Only the three standard streams pass on: a descriptor some other thread
    // opened without close-on-exec (a client's connection, another child's
    // pipe) must not live on in a child that may outlast it.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (!o.working_dir.empty() && chdir(o.working_dir.c_str()) != 0) _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Also in the parent, so a signal sent at once reaches the group.
  if (o.own_group) setpgid(pid, pid);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0 && err_fd != out_fd) ::close(err_fd);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  return Process(pid, o.own_group, in_pipe[1], out_pipe[0]);
}

void Process::CloseFds() {
  CloseStdin();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    pid_ = other.pid_;
    group_ = other.group_;
    exit_ = other.exit_;
    in_ = other.in_;
    out_ = other.out_;
    other.pid_ = -1;
    other.in_ = other.out_ = -1;
  }
  return *this;
}

Process::~Process() {
  CloseFds();
  if (pid_ > 0 && !exit_) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Whatever the group leader left running goes with it.
  if (pid_ > 0 && group_) ::kill(-pid_, SIGKILL);
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !exit_) ::kill(group_ ? -pid_ : pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = DecodeStatus(status);
      return exit_;
    }
    if (r < 0 && errno != EINTR) {
      exit_ = -1;
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

namespace {
// Blocks SIGPIPE on this thread while alive; on the way out it consumes a
// SIGPIPE a failed write left pending (unless one was pending before).
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigset_t pipe = PipeSet();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  ~PipeSignalBlock() {
    if (!pending_before_) {
      sigset_t pipe = PipeSet();
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  static sigset_t PipeSet() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
  }
  sigset_t old_;
  bool pending_before_ = false;
};
}  // namespace

Status WriteToChild(int fd, std::string_view text) {
  PipeSignalBlock no_sigpipe;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::IOError(n < 0 ? std::strerror(errno) : "short write");
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

}  // namespace korvane

#include "app/exports/render_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/process.h"

namespace korvane::app {

int RenderProgress(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  bool negative = false;
  if (!line.empty() && (line.front() == '-' || line.front() == '+')) {
    negative = line.front() == '-';
    line.remove_prefix(1);
  }
  if (line.empty() || line.size() > 18) return -1;
  int64_t v = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  return static_cast<int>(std::clamp<int64_t>(v, 3, 91));
}

Status RunRender(const ContextPtr& ctx, const RenderRun& run) {
  ProcessOptions options;
  options.argv = {run.node_bin, run.script, run.work_dir, "--cancel-on-eof"};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.own_group = true;
  options.env = run.env;
  auto started = Process::Start(options);
  if (!started.ok()) return started.status().WithContext("render process");
  Process& p = *started;

  std::string line;
  bool overlong = false;  // dropping the rest of a line past the limit
  int last = 0;
  auto consume = [&](const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (data[i] != '\n') {
        if (line.size() < kRenderLineLimit) {
          line.push_back(data[i]);
        } else {
          overlong = true;
        }
        continue;
      }
      if (!overlong) {
        int v = RenderProgress(line);
        if (v > last) {
          last = v;
          if (run.on_progress) run.on_progress(v);
        }
      }
      line.clear();
      overlong = false;
    }
  };

  bool open = true;
  bool stalled = false;
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  std::optional<int> code;
  auto heard = std::chrono::steady_clock::now();  // the script's last output
  char buf[8192];
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (!kill_at && ctx->Done()) {
      p.CloseStdin();
      kill_at = now + run.stop_grace;
    }
    if (!kill_at && !code && now - heard >= run.stall_limit) {
      stalled = true;
      p.CloseStdin();
      kill_at = now;
    }
    if (kill_at && now >= *kill_at) p.Signal(SIGKILL);
    code = p.Wait(std::chrono::milliseconds(0));
    if (open) {
      pollfd pfd{p.stdout_fd(), POLLIN, 0};
      int r = ::poll(&pfd, 1, code ? 0 : 100);
      if (r > 0) {
        ssize_t n = ::read(p.stdout_fd(), buf, sizeof buf);
        if (n > 0) {
          heard = std::chrono::steady_clock::now();
          consume(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
      }
      // After the script exited, what it left in the pipe has been read;
      // a descendant holding the pipe open must not keep us here.
      if (code && r == 0) open = false;
    } else if (!code) {
      code = p.Wait(std::chrono::milliseconds(100));
    }
    if (code && !open) break;
  }
  if (ctx->Done()) return ctx->Err().WithContext("render process");
  if (stalled) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.stall_limit).count();
    return Status::Internal("render process: no output for " + std::to_string(ms / 1000) + "." +
                            std::to_string(ms % 1000 / 100) + " s, killed");
  }
  if (*code != 0) {
    return Status::Internal(*code > 128 ? "render process: killed by signal " + std::to_string(*code - 128)
                                        : "render process: exit status " + std::to_string(*code));
  }
  return Status::OK();
}

}  // namespace korvane::app

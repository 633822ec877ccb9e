/*
 * Records one tutorial take by running FFmpeg on the game window and watching both until the take
 * ends. Run first has FindWindow obtain the window handle, then starts FFmpeg with its progress
 * output on a pipe that a second thread reads. That thread and Run share a Progress under its
 * mutex: the reader reports the first frame and the end of output, while Run checks time limits,
 * the session and stop requests. A graceful stop writes "q" to FFmpeg; the other endings that Run
 * forces kill it. Only after the reader is joined and the process waited for is the file judged.
 */
#include "app/tutorials/take_capture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/http/request_frame.h"
#include "platform/process.h"

namespace korvane::app {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What FFmpeg's progress output has told so far.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  bool first_frame = false;  // guarded by mu: a "frame=" line above 0
  bool done = false;         // guarded by mu: the output ended
};

// Reads FFmpeg's -progress lines until the output ends.
void ReadProgress(int fd, Progress& p) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read without the pipe having ended; other errors and end of file
    // both finish the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        // Bytes beyond 4096 in a line are dropped, which bounds memory while the line end is still
        // recognised.
        if (line.size() < 4096) line.push_back(buf[i]);
        continue;
      }
      // FFmpeg may report "frame=0" before it has encoded a picture, so the number has to be above
      // zero.
      if (line.rfind("frame=", 0) == 0 && std::atoll(line.c_str() + 6) > 0) {
        std::lock_guard lock(p.mu);
        if (!p.first_frame) {
          p.first_frame = true;
          p.cv.notify_all();
        }
      }
      line.clear();
    }
  }
  std::lock_guard lock(p.mu);
  // Set however the loop ended, because Run waits for this flag to learn that FFmpeg has no more
  // to say.
  p.done = true;
  p.cv.notify_all();
}

// The first 4096 bytes FFmpeg wrote to its standard error, trimmed.
std::string Diagnostics(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Shrinks the text to what was read; a log that could not be opened gives 0 bytes and so an
  // empty result.
  text.resize(static_cast<size_t>(in.gcount()));
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// Parses "WINDOW <handle>" with a positive decimal handle; 0 otherwise.
uint64_t WindowHandle(const std::string& output) {
  const std::string prefix = "WINDOW ";
  // The largest 64-bit value has 20 digits, so longer text is refused before parsing.
  if (output.rfind(prefix, 0) != 0 || output.size() == prefix.size() || output.size() > prefix.size() + 20) return 0;
  uint64_t h = 0;
  for (size_t i = prefix.size(); i < output.size(); i++) {
    char c = output[i];
    if (c < '0' || c > '9') return 0;
    uint64_t next = h * 10 + static_cast<uint64_t>(c - '0');
    // Detects overflow: for 18446744073709551616 the last step wraps to 0, and 0 / 10 differs from
    // the previous h.
    if (next / 10 != h) return 0;
    h = next;
  }
  return h;
}

// Step 1: the window, searched until found, the probe limit, a stop or the
// session's end.
Result<uint64_t> FindWindow(TutorialRecording& take, PracticeSessionView& session, const TakeLimits& limits,
                            const ContextPtr& stopping) {
  // Derived from the stopping context, so the probe ends on service shutdown as well as at its
  // time limit.
  ContextPtr probe_ctx = Context::WithTimeout(stopping, limits.probe);
  // ProbeWindow blocks this thread, so a second one polls every 100 ms for a stop or the session's
  // end and turns either into a cancelled context.
  std::thread watch([&] {
    while (!probe_ctx->WaitFor(milliseconds(100))) {
      if (take.StopAsked() || session.Ended()) probe_ctx->Cancel();
    }
  });
  auto output = session.ProbeWindow(probe_ctx);
  // Lets the watcher leave its loop; otherwise the join could last until the probe limit even
  // though the window was found.
  probe_ctx->Cancel();
  watch.join();
  // Checked before the probe's result, so a stop wins even when a window was found.
  if (take.StopAsked()) return ApiError(409, kMsgTakeStoppedEarly);
  // A probe cut short because the game exited is that, not a helper failure.
  if (!output.ok() && session.Ended()) return ApiError(409, kMsgTakeGameExited);
  if (!output.ok()) return output.status();
  uint64_t handle = WindowHandle(*output);
  if (handle == 0) return ApiError(409, kMsgTakeNoWindow);
  return handle;
}

}  // namespace

std::vector<std::string> TakeFfmpegArgs(const std::string& ffmpeg_bin, const std::vector<std::string>& input,
                                        const std::string& path) {
  // The progress lines go to standard output, where ReadProgress parses them, and the 0.25 second
  // period makes the first frame known soon. Further down, "-t 90" caps the recording at 90
  // seconds and "-n" makes FFmpeg refuse to overwrite an existing file.
  std::vector<std::string> args = {ffmpeg_bin, "-hide_banner", "-loglevel", "error", "-stats_period", "0.25",
                                   "-progress", "pipe:1"};
  args.insert(args.end(), input.begin(), input.end());
  for (const char* a : {"-t", "90", "-an", "-c:v", "libx264", "-threads", "2", "-preset", "ultrafast", "-crf", "22",
                        "-maxrate", "4500k", "-bufsize", "6000k", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                        "-n"}) {
    args.emplace_back(a);
  }
  args.push_back(path);
  return args;
}

Status TakeCapture::Run(TutorialRecording& take, PracticeSessionView& session) {
  auto handle = FindWindow(take, session, limits, stopping);
  if (!handle.ok()) return handle.status();
  auto input = host.CaptureInput({*handle, 1280, 720, 30});
  if (!input.ok()) return input.status();

  std::string log_path = take.path() + ".log";
  ProcessOptions options;
  options.argv = TakeFfmpegArgs(ffmpeg_bin, *input, take.path());
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.stderr_path = log_path;
  options.own_group = true;
  Clock::time_point start = Clock::now();
  Clock::time_point run_end = start + limits.run;
  auto started = Process::Start(options);
  if (!started.ok()) {
    ::unlink(log_path.c_str());
    return started.status();
  }
  Process ffmpeg = std::move(*started);
  Progress progress;
  // The thread refers to ffmpeg and progress by reference, so it must be joined before either goes
  // away.
  std::thread reader([&] { ReadProgress(ffmpeg.stdout_fd(), progress); });

  Status failure;
  // Notes the reason before killing. The kill also closes FFmpeg's end of the pipe, which lets the
  // reader finish.
  auto fail = [&](const char* msg) {
    failure = ApiError(409, msg);
    ffmpeg.Signal(SIGKILL);
  };
  bool recording = false;
  Clock::time_point next_check = start + limits.phase_check;
  {
    std::unique_lock lock(progress.mu);
    for (;;) {
      // first_frame stays true, so without the recording test the wait would return at once on
      // each round and the loop would spin. The 50 ms timeout paces the checks below.
      progress.cv.wait_for(lock, milliseconds(50), [&] { return progress.done || (progress.first_frame && !recording); });
      // Also reached when FFmpeg ends by itself, for example at its 90 second cap; no failure is
      // set then and the exit code decides.
      if (progress.done) break;
      if (progress.first_frame && !recording) {
        recording = true;
        take.Set(TutorialRecording::Phase::kRecording);
      }
      // The checks call into the session and the take, so the lock is released to keep the reader
      // from being held up meanwhile.
      lock.unlock();
      Clock::time_point now = Clock::now();
      bool stop = false;
      // The first matching case names the cause, so a game that has ended is reported as such and
      // not as having left the map.
      if (now >= run_end) {
        fail(kMsgTakeNoEnd);
      } else if (!recording && now >= start + limits.first_frame) {
        fail(kMsgTakeNoPicture);
      } else if (session.Ended()) {
        fail(kMsgTakeGameExited);
      } else if (now >= next_check && (next_check += limits.phase_check, session.Phase() == "disconnected")) {
        fail(kMsgTakeLeftMap);
      } else if (stopping->Done()) {
        failure = Status::Cancelled("the service is stopping");
        ffmpeg.Signal(SIGKILL);
      } else if (take.StopAsked()) {
        take.Set(TutorialRecording::Phase::kFinishing);
        // FFmpeg ends the file properly on "q"; a failed write shows up below
        // as frames that never finish.
        (void)!::write(ffmpeg.stdin_fd(), "q\n", 2);
        stop = true;
      }
      lock.lock();
      if (!failure.ok() || stop) break;
    }
    // Step 5: the frames get a few seconds to finish, within the run limit.
    Clock::time_point finish_end = std::min(Clock::now() + limits.finish, run_end);
    // This wait also follows a failure, giving the killed process time to close its output. If 4
    // seconds of the run remain and the finish limit were 10, it would last 4.
    if (!progress.cv.wait_until(lock, finish_end, [&] { return progress.done; })) {
      // An earlier cause is kept. If just the finish limit has passed, failure stays OK and the
      // exit check below decides.
      if (failure.ok() && Clock::now() >= run_end) failure = ApiError(409, kMsgTakeNoEnd);
      ffmpeg.Signal(SIGKILL);
    }
  }
  reader.join();
  std::optional<int> code = ffmpeg.Wait(milliseconds(10000));
  if (!code) {
    ffmpeg.Signal(SIGKILL);
    code = ffmpeg.Wait(milliseconds(5000));
  }
  // The log is read only after the waits for FFmpeg, and before it is deleted, so that its last
  // messages are included.
  std::string diagnostics = Diagnostics(log_path);
  ::unlink(log_path.c_str());
  // Comes before the exit check because a deliberate kill would otherwise be reported as an FFmpeg
  // error.
  if (!failure.ok()) return failure;
  if (!code || *code != 0) {
    std::string why = code ? "exit status " + std::to_string(*code) : "did not exit";
    return Status::Internal("ffmpeg: " + why + ": " + diagnostics);
  }
  struct stat st {};
  // A clean exit does not prove that pictures were written; a file below 1024 bytes counts as
  // empty.
  if (::stat(take.path().c_str(), &st) != 0 || st.st_size < 1024) return ApiError(409, kMsgTakeEmpty);
  return Status::OK();
}

}  // namespace korvane::app

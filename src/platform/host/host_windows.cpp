// The Windows host: tasklist for processes, a PowerShell probe for the
// practice game's window, the window calls to bring it to the front, and
// FFmpeg's gfxcapture input. Child programs run without a console window.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/host/host_system.h"

namespace korvane::host {
namespace {

using Clock = std::chrono::steady_clock;

// The probe: finds the practice game started with the session's nonce, waits
// for its window and for the console log to show the practice map loaded on
// the local server, and prints the window handle or a named result.
constexpr const char* kProbeScript = R"PS(param([Parameter(Mandatory = $true)][string]$PlanFile)
$ErrorActionPreference = 'Stop'
try {
  $plan = Get-Content -LiteralPath $PlanFile -Raw -Encoding UTF8 | ConvertFrom-Json
  $nonce = [string]$plan.token
  $map = [string]$plan.map
  $logPath = [string]$plan.log
  if ($nonce -cnotmatch '^kv_[a-f0-9]{24}$' -or $map -cnotmatch '^[a-z0-9_]+$') {
    Write-Output 'INVALID'
    exit 1
  }
  $escapedNonce = [regex]::Escape($nonce)
  $mapPattern = '\[Client\] Map: "([^"\r\n]+)"'
  $connectionPattern = "\[Client\] (?:CL:  Connected to '([^'\r\n]+)'|Disconnected from server:)"
  $deadline = (Get-Date).AddSeconds(70)
  $gamePid = $null

  function Read-Tail([string]$path) {
    if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { return '' }
    $stream = [System.IO.File]::Open($path, 'Open', 'Read', 'ReadWrite, Delete')
    try {
      $start = [Math]::Max([int64]0, $stream.Length - 1048576)
      [void]$stream.Seek($start, 'Begin')
      $buffer = New-Object byte[] ([int]($stream.Length - $start))
      $read = 0
      while ($read -lt $buffer.Length) {
        $n = $stream.Read($buffer, $read, $buffer.Length - $read)
        if ($n -le 0) { break }
        $read += $n
      }
      $text = [System.Text.Encoding]::UTF8.GetString($buffer, 0, $read)
    } finally {
      $stream.Dispose()
    }
    $at = $text.LastIndexOf('+echo ' + $nonce, [System.StringComparison]::Ordinal)
    if ($at -ge 0) { return $text.Substring($at) }
    return $text
  }

  while ((Get-Date) -lt $deadline) {
    if ($null -eq $gamePid) {
      foreach ($p in @(Get-CimInstance Win32_Process -Filter "Name = 'cs2.exe'")) {
        $line = [string]$p.CommandLine
        if ($line -match '(^|\s)-insecure(\s|$)' -and
            $line -match '(^|\s)-ip\s+"?127\.0\.0\.1"?(\s|$)' -and
            $line -match ('(^|\s)\+echo\s+"?' + $escapedNonce + '"?(\s|$)')) {
          $gamePid = [int]$p.ProcessId
          break
        }
      }
    }
    if ($null -ne $gamePid) {
      $proc = Get-Process -Id $gamePid -ErrorAction SilentlyContinue
      if ($null -eq $proc) {
        Write-Output 'GAME_CLOSED'
        exit 1
      }
      $proc.Refresh()
      $handle = [int64]$proc.MainWindowHandle
      $log = Read-Tail $logPath
      $maps = [regex]::Matches($log, $mapPattern)
      $connections = [regex]::Matches($log, $connectionPattern)
      if ($handle -ne 0 -and
          $log -match '(^|\W)execing\s+korvane_practice\.cfg' -and
          $log -match '(?i)VAC secure mode disabled' -and
          $maps.Count -gt 0 -and $connections.Count -gt 0) {
        $lastMap = $maps[$maps.Count - 1].Groups[1].Value
        $address = $connections[$connections.Count - 1].Groups[1].Value
        if ($lastMap -cne $map -or $address -notmatch '^loopback:[0-9]+$') {
          Write-Output 'LEFT_MAP'
          exit 1
        }
        Write-Output ('WINDOW ' + $handle)
        exit 0
      }
    }
    Start-Sleep -Milliseconds 400
  }
  Write-Output 'OFFLINE_SESSION'
  exit 1
} catch {
  Write-Output 'ERROR'
  [Console]::Error.WriteLine($_.Exception.Message)
  exit 1
}
)PS";

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument by the rules CommandLineToArgvW undoes.
std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::string Trim(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

struct Captured {
  std::string out;
  std::string err;
  DWORD exit_code = 0;
};

void Drain(HANDLE pipe, std::string* into) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
}

// Runs a program without a console window, collecting its output, ended by
// `ctx` or `limit`. `env` entries replace those inherited.
Result<Captured> RunCaptured(const Context& ctx, const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return Status::IOError("CreatePipe failed");
  Handle or_(out_r), ow(out_w);
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) return Status::IOError("CreatePipe failed");
  Handle er(err_r), ew(err_w);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

  std::wstring cmd;
  for (const std::string& a : argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += QuoteArg(Wide(a));
  }
  std::wstring block;
  if (!env.empty()) {
    LPWCH current = GetEnvironmentStringsW();
    for (LPWCH p = current; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      bool replaced = false;
      for (const auto& [k, v] : env) {
        std::wstring key = Wide(k) + L"=";
        if (_wcsnicmp(entry.c_str(), key.c_str(), key.size()) == 0) replaced = true;
      }
      if (!replaced) block += entry + L'\0';
    }
    if (current != nullptr) FreeEnvironmentStringsW(current);
    for (const auto& [k, v] : env) block += Wide(k) + L"=" + Wide(v) + L'\0';
    block.push_back(L'\0');
  }

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.h;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | (block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, block.empty() ? nullptr : block.data(),
                      nullptr, &si, &pi)) {
    return Status::Unavailable("cannot start " + argv[0] + ": error " + std::to_string(GetLastError()));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  ow.Close();
  ew.Close();
  Captured result;
  std::thread out_reader(Drain, out_r, &result.out);
  std::thread err_reader(Drain, err_r, &result.err);
  const auto deadline = Clock::now() + limit;
  Status failure;
  while (WaitForSingleObject(process.h, 100) == WAIT_TIMEOUT) {
    if (ctx.Done()) failure = ctx.Err();
    else if (Clock::now() >= deadline) failure = Status::DeadlineExceeded(argv[0] + " took too long");
    if (!failure.ok()) {
      TerminateProcess(process.h, 1);
      WaitForSingleObject(process.h, INFINITE);
      break;
    }
  }
  out_reader.join();
  err_reader.join();
  GetExitCodeProcess(process.h, &result.exit_code);
  if (!failure.ok()) return failure;
  return result;
}

class WindowsHost final : public HostSystem {
 public:
  Result<bool> ImageRunning(const Context& ctx, std::string_view image) override {
    std::string name(image);
    Result<Captured> run = RunCaptured(ctx, {"tasklist.exe", "/NH", "/FO", "CSV", "/FI", "IMAGENAME eq " + name}, {},
                                       std::chrono::seconds(4));
    if (!run.ok()) return run.status();
    if (run->exit_code != 0) return Status::Unavailable("tasklist failed with exit code " + std::to_string(run->exit_code));
    std::string out = run->out, needle = "\"" + name + "\"";
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
    return out.find(needle) != std::string::npos;
  }

  WindowProbeResult ProbePracticeWindow(const Context& ctx, const WindowProbeRequest& request) override {
    namespace fs = std::filesystem;
    WindowProbeResult result;
    std::error_code ec;
    fs::path root(request.work_dir);
    fs::create_directories(root, ec);
    fs::path dir = root / ("practice-window-" + Token().substr(0, 16));
    if (!fs::create_directory(dir, ec)) {
      result.output = "ERROR";
      result.status = Status::IOError("cannot make the probe folder");
      return result;
    }
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    } cleanup{dir};
    nlohmann::json plan = {{"map", request.map}, {"token", request.nonce}, {"log", request.console_log}};
    fs::path plan_path = dir / "plan.json", script_path = dir / "probe.ps1";
    {
      std::ofstream(plan_path, std::ios::binary) << plan.dump();
      std::ofstream(script_path, std::ios::binary) << kProbeScript;
    }
    Result<Captured> run = RunCaptured(
        ctx,
        {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
         script_path.string(), "-PlanFile", plan_path.string()},
        {{"TEMP", dir.string()}, {"TMP", dir.string()}}, std::chrono::seconds(80));
    if (!run.ok()) {
      result.output = "ERROR";
      result.status = run.status();
      return result;
    }
    result.output = Trim(run->out);
    if (run->exit_code != 0) {
      result.detail = Trim(run->err).substr(0, 1800);
      result.status = Status::Unavailable("window probe exited with code " + std::to_string(run->exit_code));
    }
    return result;
  }

  Status RaiseWindow(uint64_t handle) override {
    if (handle == 0) return Status::InvalidArgument("no window to raise");
    // The input calls below act for the calling thread; a thread of our own
    // keeps them off the service's pooled threads.
    bool front = false;
    std::thread pinned([&] {
      HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
      if (GetForegroundWindow() == window) {
        front = true;
        return;
      }
      if (IsIconic(window)) ShowWindowAsync(window, 9);
      SetForegroundWindow(window);
      if (GetForegroundWindow() != window) {
        DWORD front_thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
        DWORD self = GetCurrentThreadId();
        if (front_thread != 0 && front_thread != self) {
          MSG msg;
          PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
          AttachThreadInput(self, front_thread, TRUE);
          BringWindowToTop(window);
          SetForegroundWindow(window);
          AttachThreadInput(self, front_thread, FALSE);
        }
      }
      for (int i = 0; i < 6; ++i) {
        if (GetForegroundWindow() == window) {
          front = true;
          return;
        }
        Sleep(40);
      }
    });
    pinned.join();
    return front ? Status::OK() : Status::Unavailable("Windows kept the game window in the background");
  }

  Result<std::vector<std::string>> CaptureInput(const CaptureTarget& target) override {
    int rate = target.frame_rate > 0 ? target.frame_rate : 24;
    std::string r = std::to_string(rate);
    std::string filter;
    if (target.window == 0) {
      filter = "gfxcapture=window_title=^Counter-Strike 2$:window_exe='(?i)^cs2[.]exe$'";
    } else {
      filter = "gfxcapture=hwnd=" + std::to_string(target.window);
    }
    if (target.width > 0 && target.height > 0) {
      filter += ":width=" + std::to_string(target.width) + ":height=" + std::to_string(target.height) +
                ":resize_mode=scale_aspect";
    }
    filter += ":capture_cursor=0:max_framerate=" + r + ",hwdownload,format=bgra,";
    filter += target.window == 0 ? "setpts=N/(" + r + "*TB)" : "fps=" + r;
    return std::vector<std::string>{"-f", "lavfi", "-i", filter};
  }
};

}  // namespace

HostSystem& NativeHost() {
  static WindowsHost host;
  return host;
}

}  // namespace korvane::host

#endif  // _WIN32

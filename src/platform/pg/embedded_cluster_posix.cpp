// The embedded cluster on POSIX systems: the server programs run as child
// processes (as the server account when we are root), the server listens on a
// Unix socket in the cluster's folder, and pg_ctl detaches the server into a
// session of its own, so it outlives a crash of this process and is taken
// over by the next start.
#ifndef _WIN32

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/pg/connection.h"
#include "platform/pg/embedded_cluster.h"
#include "platform/pg/embedded_config.h"
#include "platform/pg/embedded_folder_posix.h"
#include "platform/process.h"

namespace korvane::pg {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string DefaultPostgresBinDir() { return "/usr/lib/postgresql/15/bin"; }

namespace {

// The server's log is set aside at a start once it has grown past this.
constexpr std::uintmax_t kLogRotateBytes = 16u << 20;

using embedded_posix::CreateCluster;
using embedded_posix::LastLine;
using embedded_posix::Password;
using embedded_posix::PrepareFolder;
using embedded_posix::ReadAll;
using embedded_posix::Runner;
using embedded_posix::ServerAccount;

// True when `pid` still runs and, where /proc tells, is a PostgreSQL server
// rather than an unrelated process that was given a recycled id.
bool ProcessExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool ServerProcessAlive(long pid) {
  if (!ProcessExists(pid)) return false;
  std::string comm = ReadAll("/proc/" + std::to_string(pid) + "/comm");
  if (comm.empty()) return true;  // no /proc: trust the signal test
  return comm.rfind("postgres", 0) == 0 || comm.rfind("postmaster", 0) == 0;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::optional<embedded::PostmasterPid> RunningServer(const std::string& data) {
  auto pid = embedded::ParsePostmasterPid(ReadAll(data + "/postmaster.pid"));
  if (!pid || !ServerProcessAlive(pid->pid)) return std::nullopt;
  return pid;
}

// One `pg_ctl start`. Ok(true) when the server runs; Ok(false) when it failed
// for a passing reason (the previous server's processes still leaving, the
// chosen port taken meanwhile) and a new try may succeed.
Result<bool> StartServer(const Runner& r, const EmbeddedClusterOptions& o, Clock::time_point deadline,
                         std::string* complaint) {
  std::string data = r.dir + "/data", log = r.dir + "/postgres.log";
  std::error_code ec;
  // The server itself sets aside a postmaster.pid whose process is gone, but
  // refuses one whose id now belongs to another program (after a reboot):
  // that one only stands in the way.
  if (auto stale = embedded::ParsePostmasterPid(ReadAll(data + "/postmaster.pid"));
      stale && ProcessExists(stale->pid) && !ServerProcessAlive(stale->pid)) {
    fs::remove(data + "/postmaster.pid", ec);
  }
  embedded::Listen listen{r.dir, 5432};
  if (!embedded::SocketPathFits(r.dir, listen.port)) listen = {"", o.port ? o.port : FreeLoopbackPort()};
  Status s = r.WriteFile(data + "/korvane.conf", embedded::ListenConfText(listen));
  if (!s.ok()) return s;
  if (fs::file_size(log, ec) > kLogRotateBytes) fs::rename(log, log + ".1", ec);
  std::uintmax_t log_start = fs::file_size(log, ec);
  if (ec) log_start = 0;

  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  long wait_s = std::max<long>(1, left.count());
  std::string ctl_log = r.dir + "/pg_ctl.log";
  // Not cut short by the caller: a server pg_ctl has launched but not yet
  // seen ready may have no postmaster.pid yet, and nothing could stop it.
  // The wait is bounded by the deadline.
  Runner whole = r;
  whole.ctx = nullptr;
  auto code = whole.Run("pg_ctl", {"-D", data, "-l", log, "-w", "-t", std::to_string(wait_s), "start"}, ctl_log,
                    std::chrono::seconds(wait_s + 10));
  if (!code.ok()) return code.status();
  if (*code == 0) return true;
  std::string text = ReadAll(log);
  *complaint = embedded::LastComplaint(text.substr(std::min<size_t>(log_start, text.size())));
  if (complaint->empty()) *complaint = LastLine(ReadAll(ctl_log));
  bool passing = complaint->find("postmaster.pid\" already exists") != std::string::npos ||
                 complaint->find("pre-existing shared memory block") != std::string::npos ||
                 (listen.socket_dir.empty() && o.port == 0 &&
                  complaint->find("could not bind") != std::string::npos);
  return passing && Clock::now() < deadline ? Result<bool>(false)
                                            : Result<bool>(Status::Unavailable(
                                                  "PostgreSQL did not start: " + *complaint + " (see " + log + ")"));
}

// True when the server answered a login with a refusal rather than "not
// yet": no such role or database, a wrong password, no rule admitting it.
bool LoginRefused(const std::string& message) {
  for (const char* refusal : {"authentication failed", "does not exist", "no pg_hba.conf entry"}) {
    if (message.find(refusal) != std::string::npos) return true;
  }
  return false;
}

// A cluster made by the development scripts (scripts/lib/postgres.sh) keeps
// the application role's password in korvane.password: take it on as ours.
Status AdoptScriptPassword(const Runner& r) {
  std::string ours = r.dir + "/app.password", theirs = r.dir + "/korvane.password";
  if (fs::exists(ours) || !fs::exists(theirs)) return Status::OK();
  return r.WriteFile(ours, ReadAll(theirs));
}

// Makes the application's role (with `password`) and database when missing,
// on a superuser session; an existing role is given `password`.
Status Bootstrap(const ContextPtr& ctx, Connection& c, const EmbeddedClusterOptions& o, const std::string& password) {
  auto role = c.Query(ctx, "SELECT 1 FROM pg_roles WHERE rolname = $1", {o.app_role});
  if (!role.ok()) return role.status();
  const char* verb = role->size() == 0 ? "CREATE" : "ALTER";
  {
    // DDL takes no parameters: the server quotes the name and password itself.
    auto sql = c.QueryRow(ctx, std::string("SELECT format('") + verb + " ROLE %I LOGIN PASSWORD %L', $1::text, $2::text)",
                          {o.app_role, password});
    if (!sql.ok()) return sql.status();
    auto done = c.Exec(ctx, sql->Text(0));
    if (!done.ok()) return done.status();
  }
  auto db = c.Query(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", {o.database});
  if (!db.ok()) return db.status();
  if (db->size() == 0) {
    auto sql = c.QueryRow(ctx, "SELECT format('CREATE DATABASE %I OWNER %I', $1::text, $2::text)",
                          {o.database, o.app_role});
    if (!sql.ok()) return sql.status();
    auto done = c.Exec(ctx, sql->Text(0));
    if (!done.ok()) return done.status();
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<EmbeddedCluster>> EmbeddedCluster::Start(const ContextPtr& ctx,
                                                                 const EmbeddedClusterOptions& options) {
  if (options.dir.empty() || options.lock_path.empty()) {
    return Status::InvalidArgument("embedded cluster: a folder and a lock file are required");
  }
  std::unique_ptr<EmbeddedCluster> c(new EmbeddedCluster());
  c->options_ = options;
  c->options_.dir = fs::absolute(options.dir).lexically_normal().string();
  while (c->options_.dir.size() > 1 && c->options_.dir.back() == '/') c->options_.dir.pop_back();
  const EmbeddedClusterOptions& o = c->options_;

  std::error_code ec;
  fs::create_directories(fs::path(o.lock_path).parent_path(), ec);
  auto lock = platform::FileLock::TryAcquire(o.lock_path);
  if (!lock.ok()) {
    if (lock.status().code() != Status::Code::kUnavailable) return lock.status();
    return Status::Unavailable("another process already runs the database in " + o.dir + " (it holds " +
                               o.lock_path + ")");
  }
  c->lock_ = std::move(*lock);

  c->bin_dir_ = o.bin_dir.empty() ? DefaultPostgresBinDir() : o.bin_dir;
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    if (::access((c->bin_dir_ + "/" + program).c_str(), X_OK) != 0) {
      return Status::NotFound("PostgreSQL programs not found: no " + std::string(program) + " in " + c->bin_dir_);
    }
  }
  auto account = ServerAccount(o);
  if (!account.ok()) return account.status();
  c->run_as_account_ = account->has_value();
  Runner r{c->bin_dir_, o.dir, *account, ctx};
  Status s = PrepareFolder(r);
  if (!s.ok()) return s;
  std::string data = o.dir + "/data";
  c->log_path_ = o.dir + "/postgres.log";
  if (!fs::exists(data + "/PG_VERSION")) {
    s = CreateCluster(r, o);
    if (!s.ok()) return s;
    c->how_ = How::kCreated;
  }
  bool new_password = false;
  s = AdoptScriptPassword(r);
  if (!s.ok()) return s;
  auto app_pw = Password(r, o.dir + "/app.password", &new_password);
  if (!app_pw.ok()) return app_pw.status();
  auto super_pw = Password(r, o.dir + "/superuser.password");
  if (!super_pw.ok()) return super_pw.status();

  // Start the server, or take over the one running here, until a session is
  // open on it: the application's own, or (a new cluster, a new password, a
  // role or database missing) the superuser's to make them.
  bool bootstrap = c->how_ == How::kCreated || new_password;
  auto deadline = Clock::now() + o.start_timeout;
  std::string complaint = "no answer";
  while (true) {
    if (ctx->Done()) return ctx->Err();
    auto running = RunningServer(data);
    if (running) {
      c->server_pid_ = running->pid;
      c->running_ = true;  // ours to stop from here on, even if it never answers
      if (auto listen = embedded::ListenOf(*running)) {
        auto attempt = Context::WithTimeout(ctx, 2s);
        auto conn = bootstrap ? Connection::Open(attempt, embedded::Url(*listen, embedded::kSuperuser, *super_pw,
                                                                        "postgres"))
                              : Connection::Open(attempt, embedded::Url(*listen, o.app_role, *app_pw, o.database));
        if (conn.ok()) {
          if (bootstrap) {
            s = Bootstrap(ctx, **conn, o, *app_pw);
            if (!s.ok()) return s;
          }
          c->url_ = embedded::Url(*listen, o.app_role, *app_pw, o.database);
          if (c->how_ != How::kCreated && !c->started_here_) c->how_ = How::kTakenOver;
          return c;
        }
        complaint = conn.status().message();
        if (LoginRefused(complaint)) {
          if (bootstrap) return Status::Unavailable("PostgreSQL in " + o.dir + " refused korvane: " + LastLine(complaint));
          bootstrap = true;  // the role or the database is missing, or has another password
          continue;
        }
      }
    } else {
      // From here a server may run (a start that fails late, or `ctx`
      // ending right after it): Stop ends it, or finds nothing to end.
      c->running_ = true;
      auto started = StartServer(r, o, deadline, &complaint);
      if (!started.ok()) return started.status();
      if (*started) {
        c->started_here_ = true;
        continue;  // connect to it through its postmaster.pid
      }
    }
    if (Clock::now() >= deadline) {
      return Status::Unavailable("PostgreSQL in " + o.dir + " did not answer within " +
                                 std::to_string(o.start_timeout.count()) + " s: " + LastLine(complaint));
    }
    std::this_thread::sleep_for(200ms);
  }
}

EmbeddedCluster::~EmbeddedCluster() { Stop(); }

Status EmbeddedCluster::Stop(std::chrono::milliseconds timeout) {
  if (!lock_) return Status::OK();
  Status result;
  if (running_) {
    auto account = run_as_account_ ? LookupAccount(options_.server_account) : Result<ProcessAccount>(ProcessAccount{});
    Runner r{bin_dir_, options_.dir, {}, nullptr};
    if (run_as_account_ && account.ok()) r.account = *account;
    auto until = Clock::now() + timeout;
    std::string data = options_.dir + "/data", out = options_.dir + "/pg_ctl.log";
    long fast_s = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count() * 2 / 3);
    auto code = r.Run("pg_ctl", {"-D", data, "-m", "fast", "-w", "-t", std::to_string(fast_s), "stop"}, out,
                      std::chrono::seconds(fast_s) + 500ms);
    if (!code.ok() || *code != 0) {
      // Sessions that ignore the fast shutdown: end the server without a
      // checkpoint (the next start recovers from its log).
      auto left = std::max<std::chrono::milliseconds>(
          1s, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      code = r.Run("pg_ctl", {"-D", data, "-m", "immediate", "-w", "-t", "1", "stop"}, out, left);
    }
    if ((!code.ok() || *code != 0) && RunningServer(data)) {
      result = Status::Unavailable("PostgreSQL in " + options_.dir + " did not stop: " +
                                   (code.ok() ? LastLine(ReadAll(out)) : code.status().message()));
    }
    running_ = false;
  }
  lock_.reset();
  return result;
}

Result<std::string> RunningEmbeddedClusterUrl(const EmbeddedClusterOptions& options) {
  std::string dir = fs::absolute(options.dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto running = RunningServer(dir + "/data");
  std::optional<embedded::Listen> listen;
  if (running) listen = embedded::ListenOf(*running);
  if (!listen) return Status::Unavailable("no PostgreSQL server runs in " + dir);
  std::string pw = ReadAll(dir + "/app.password");
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  if (pw.empty()) return Status::Unavailable("cannot read the database password in " + dir);
  return embedded::Url(*listen, options.app_role, pw, options.database);
}

}  // namespace korvane::pg

#endif  // !_WIN32

// The embedded cluster on POSIX systems: the server programs run as child
// processes (as the server account when we are root), the server listens on a
// Unix socket in the cluster's folder, and pg_ctl detaches the server into a
// session of its own, so it outlives a crash of this process and is taken
// over by the next start.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/crypto.h"
#include "platform/pg/connection.h"
#include "platform/pg/embedded_cluster.h"
#include "platform/pg/embedded_config.h"
#include "platform/process.h"

namespace korvane::pg {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string DefaultPostgresBinDir() { return "/usr/lib/postgresql/15/bin"; }

namespace {

// The server's log is set aside at a start once it has grown past this.
constexpr std::uintmax_t kLogRotateBytes = 16u << 20;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LastLine(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  return last;
}

std::string Errno(int err) { return std::strerror(err); }

// What the server commands need to know about who runs them.
struct Runner {
  std::string bin_dir;
  std::string dir;                         // working folder of every command
  std::optional<ProcessAccount> account;   // set when we are root
  ContextPtr ctx;                          // ends a running command early; null: never

  // Writes `text` to `path` (mode 0600) owned by the server's account.
  Status WriteFile(const std::string& path, const std::string& text, bool append = false) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return Status::IOError("cannot write " + path + ": " + Errno(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    if (account && ::fchown(fd, account->uid, account->gid) != 0) {
      ok = false;
      err = errno;
    }
    ::close(fd);
    return ok ? Status::OK() : Status::IOError("cannot write " + path + ": " + Errno(err));
  }

  // Runs bin_dir/`program` with `args`, its output into `output`, waiting at
  // most `timeout` or until `ctx` ends (killed then). Returns the exit code.
  Result<int> Run(const std::string& program, std::vector<std::string> args, const std::string& output,
                  std::chrono::milliseconds timeout) const {
    ProcessOptions o;
    o.argv = {bin_dir + "/" + program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.working_dir = dir;
    o.stdout_path = o.stderr_path = output;
    o.run_as = account;
    // The server must not pick up a client's settings meant for another one.
    o.unset_env = {"PGDATA", "PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGOPTIONS"};
    o.env = {{"LC_ALL", "C.UTF-8"}};
    auto p = Process::Start(o);
    if (!p.ok()) return p.status();
    auto until = Clock::now() + timeout;
    std::optional<int> code;
    while (!(code = p->Wait(50ms)) && Clock::now() < until) {
      if (ctx && ctx->Done()) return ctx->Err();
    }
    if (!code) return Status::DeadlineExceeded(program + " did not finish within " +
                                               std::to_string(timeout.count() / 1000) + " s");
    if (*code == 126 && account) return Status::IOError("cannot switch to the account " + account->name);
    return *code;
  }
};

// A password file's content, made (48 hexadecimal digits) when missing.
Result<std::string> Password(const Runner& r, const std::string& path, bool* made = nullptr) {
  std::string text = ReadAll(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) return text;
  text = crypto::Token();
  Status s = r.WriteFile(path, text);
  if (!s.ok()) return s;
  if (made) *made = true;
  return text;
}

// True when `pid` still runs and, where /proc tells, is a PostgreSQL server
// rather than an unrelated process that was given a recycled id.
bool ServerProcessAlive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::string comm = ReadAll("/proc/" + std::to_string(pid) + "/comm");
  if (comm.empty()) return true;  // no /proc: trust the signal test
  return comm.rfind("postgres", 0) == 0 || comm.rfind("postmaster", 0) == 0;
}

// Every folder above `dir` must be searchable by the server's account, or
// the server cannot reach its data. Names the first one that is not.
Status CheckReachable(const std::string& dir, const ProcessAccount& a) {
  for (fs::path p = fs::path(dir).parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Status::IOError("cannot inspect " + p.string() + ": " + Errno(errno));
    bool in_group = std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end();
    bool ok = st.st_uid == a.uid ? (st.st_mode & S_IXUSR) : in_group ? (st.st_mode & S_IXGRP) : (st.st_mode & S_IXOTH);
    if (!ok) {
      return Status::IOError("the " + a.name + " account cannot reach the database folder " + dir + ": " +
                             p.string() + " is not searchable by it (chmod o+x " + p.string() + ")");
    }
    if (p == p.root_path()) break;
  }
  return Status::OK();
}

// Creates the cluster's folder, owned by the server's account, private.
Status PrepareFolder(const Runner& r) {
  std::error_code ec;
  fs::create_directories(r.dir, ec);
  if (ec) return Status::IOError("cannot create the database folder " + r.dir + ": " + ec.message());
  if (r.account) {
    if (::chown(r.dir.c_str(), r.account->uid, r.account->gid) != 0) {
      return Status::IOError("cannot give the database folder " + r.dir + " to the " + r.account->name +
                             " account: " + Errno(errno));
    }
    Status s = CheckReachable(r.dir, *r.account);
    if (!s.ok()) return s;
  } else if (::access(r.dir.c_str(), W_OK | X_OK) != 0) {
    return Status::IOError("the database folder " + r.dir + " is not writable: " + Errno(errno));
  }
  if (::chmod(r.dir.c_str(), 0700) != 0) {
    return Status::IOError("cannot make the database folder " + r.dir + " private: " + Errno(errno));
  }
  return Status::OK();
}

// initdb into a fresh folder beside data/, then our own rules and settings,
// then the rename: a cluster interrupted half-way is never mistaken for one.
Status CreateCluster(const Runner& r, const EmbeddedClusterOptions& o) {
  std::string fresh = r.dir + "/data.new", data = r.dir + "/data";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (ec) return Status::IOError("cannot remove the unfinished cluster " + fresh + ": " + ec.message());
  std::string pwfile = r.dir + "/superuser.password";
  auto super_pw = Password(r, pwfile);
  if (!super_pw.ok()) return super_pw.status();
  std::vector<std::string> args = {"-D", fresh, "-U", embedded::kSuperuser, "--pwfile=" + pwfile,
                                   "--auth-local=peer", "--auth-host=scram-sha-256", "--encoding=UTF8",
                                   "--locale=C.UTF-8"};
  if (o.no_sync) args.push_back("--no-sync");
  std::string log = r.dir + "/initdb.log";
  auto code = r.Run("initdb", args, log, 120s);
  if (!code.ok()) return code.status();
  if (*code != 0) return Status::IOError("initdb failed: " + LastLine(ReadAll(log)) + " (see " + log + ")");

  std::vector<std::string> owners = {r.account ? r.account->name : ""};
  if (const passwd* me = ::getpwuid(::geteuid()); me && me->pw_name) owners.push_back(me->pw_name);
  owners.erase(std::remove(owners.begin(), owners.end(), ""), owners.end());
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (const auto& [file, text, append] :
       {std::tuple{fresh + "/pg_hba.conf", embedded::HbaText(), false},
        std::tuple{fresh + "/pg_ident.conf", embedded::IdentText(owners), false},
        std::tuple{fresh + "/postgresql.conf", embedded::BaseConfText(o.no_sync), true}}) {
    Status s = r.WriteFile(file, text, append);
    if (!s.ok()) return s;
  }
  fs::rename(fresh, data, ec);
  if (ec) return Status::IOError("cannot move the new cluster into place: " + ec.message());
  return Status::OK();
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
  // A postmaster.pid whose process is gone (or is now something else) only
  // stands in the way; the server checks the same, but refuses a live id.
  if (fs::exists(data + "/postmaster.pid") && !RunningServer(data)) fs::remove(data + "/postmaster.pid");
  embedded::Listen listen{r.dir, 5432};
  if (!embedded::SocketPathFits(r.dir, listen.port)) listen = {"", o.port ? o.port : FreeLoopbackPort()};
  Status s = r.WriteFile(data + "/korvane.conf", embedded::ListenConfText(listen));
  if (!s.ok()) return s;
  std::error_code ec;
  if (fs::file_size(log, ec) > kLogRotateBytes) fs::rename(log, log + ".1", ec);
  std::uintmax_t log_start = fs::file_size(log, ec);
  if (ec) log_start = 0;

  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  long wait_s = std::max<long>(1, left.count());
  std::string ctl_log = r.dir + "/pg_ctl.log";
  auto code = r.Run("pg_ctl", {"-D", data, "-l", log, "-w", "-t", std::to_string(wait_s), "start"}, ctl_log,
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

// Makes the application's role and database when missing, on a superuser
// session; gives the role `password` when it is new or was just generated.
Status Bootstrap(const ContextPtr& ctx, Connection& c, const EmbeddedClusterOptions& o, const std::string& password,
                 bool new_password) {
  auto role = c.Query(ctx, "SELECT 1 FROM pg_roles WHERE rolname = $1", {o.app_role});
  if (!role.ok()) return role.status();
  const char* verb = role->size() == 0 ? "CREATE" : new_password ? "ALTER" : nullptr;
  if (verb) {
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

Result<std::optional<ProcessAccount>> ServerAccount(const EmbeddedClusterOptions& o) {
  if (::geteuid() != 0) return std::optional<ProcessAccount>();
  auto a = LookupAccount(o.server_account);
  if (a.status().IsNotFound()) {
    return Status::NotFound("PostgreSQL refuses to run as root and there is no " + o.server_account +
                            " account to run it as (the postgresql-15 package creates one)");
  }
  if (!a.ok()) return a.status();
  return std::optional<ProcessAccount>(*a);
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
  auto app_pw = Password(r, o.dir + "/app.password", &new_password);
  if (!app_pw.ok()) return app_pw.status();
  auto super_pw = Password(r, o.dir + "/superuser.password");
  if (!super_pw.ok()) return super_pw.status();

  // Start the server, or take over the one running here, until a superuser
  // session is open on it.
  auto deadline = Clock::now() + o.start_timeout;
  std::unique_ptr<Connection> super;
  std::string complaint = "no answer";
  while (!super) {
    if (ctx->Done()) return ctx->Err();
    auto running = RunningServer(data);
    if (running) {
      c->server_pid_ = running->pid;
      c->running_ = true;  // ours to stop from here on, even if it never answers
      if (auto listen = embedded::ListenOf(*running)) {
        auto attempt = Context::WithTimeout(ctx, 2s);
        auto conn = Connection::Open(attempt, embedded::Url(*listen, embedded::kSuperuser, *super_pw, "postgres"));
        if (conn.ok()) {
          super = std::move(*conn);
          c->url_ = embedded::Url(*listen, o.app_role, *app_pw, o.database);
          if (c->how_ != How::kCreated && !c->started_here_) c->how_ = How::kTakenOver;
          break;
        }
        complaint = conn.status().message();
      }
    } else {
      // From here a server may run (pg_ctl can be cut short by `ctx` after
      // it started one): Stop ends it, or finds nothing to end.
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
  s = Bootstrap(ctx, *super, o, *app_pw, new_password);
  if (!s.ok()) return s;
  return c;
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
                      std::chrono::seconds(fast_s + 2));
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

// The POSIX embedded cluster's folder and the server programs run in it.
#ifndef _WIN32

#include "platform/pg/embedded_folder_posix.h"

#include <fcntl.h>
#include <pwd.h>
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
#include "platform/pg/embedded_config.h"

namespace korvane::pg::embedded_posix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string Errno(int err) { return std::strerror(err); }

// Every folder above `dir` must be searchable by the server's account, or
// the server cannot reach its data. Names the first one that is not.
Status CheckReachable(const std::string& dir, const ProcessAccount& a) {
  // The walk starts at the parent: PrepareFolder has already given `dir` itself to the account.
  for (fs::path p = fs::path(dir).parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Status::IOError("cannot inspect " + p.string() + ": " + Errno(errno));
    bool in_group = std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end();
    // As in the kernel, exactly one permission class counts: owner first, then group, then others.
    // A root-owned 0750 folder whose group the account is not in fails on the missing others bit.
    bool ok = st.st_uid == a.uid ? (st.st_mode & S_IXUSR) : in_group ? (st.st_mode & S_IXGRP) : (st.st_mode & S_IXOTH);
    if (!ok) {
      return Status::IOError("the " + a.name + " account cannot reach the database folder " + dir + ": " + p.string() +
                             " is not searchable by it (chmod o+x " + p.string() + ")");
    }
    // The parent of the root is the root itself, so without this break an absolute path would loop
    // forever. A relative path ends when its parent becomes empty.
    if (p == p.root_path()) break;
  }
  return Status::OK();
}

}  // namespace

// A file that is missing or cannot be opened yields "", which Password takes as "no password yet".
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

Status Runner::WriteFile(const std::string& path, const std::string& text, bool append) const {
  // The mode applies only when the file is created; an existing one, such as initdb's
  // postgresql.conf, keeps its own. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return Status::IOError("cannot write " + path + ": " + Errno(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, because the fchown and close below may overwrite errno before the message is
  // built.
  int err = errno;
  if (account && ::fchown(fd, account->uid, account->gid) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  return ok ? Status::OK() : Status::IOError("cannot write " + path + ": " + Errno(err));
}

Result<int> Runner::Run(const std::string& program, std::vector<std::string> args, const std::string& output,
                        std::chrono::milliseconds timeout) const {
  ProcessOptions o;
  o.argv = {bin_dir + "/" + program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.working_dir = dir;
  o.stdout_path = o.stderr_path = output;
  o.run_as = account;
  // A command cut short takes what it started with it (initdb's bootstrap
  // server); pg_ctl's server leaves the group for a session of its own.
  o.own_group = true;
  // The server must not pick up a client's settings meant for another one.
  o.unset_env = {"PGDATA", "PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGOPTIONS"};
  // LC_ALL outranks LANG and the other LC_ variables, so the caller's locale does not reach the
  // server programs.
  o.env = {{"LC_ALL", "C.UTF-8"}};
  auto p = Process::Start(o);
  if (!p.ok()) return p.status();
  auto until = Clock::now() + timeout;
  std::optional<int> code;
  // Waiting in 50 ms slices lets a cancelled context be noticed soon without a second thread.
  // Neither early exit kills the command explicitly; that is left to the destruction of `p`.
  while (!(code = p->Wait(50ms)) && Clock::now() < until) {
    if (ctx && ctx->Done()) return ctx->Err();
  }
  if (!code) {
    return Status::DeadlineExceeded(program + " did not finish within " + std::to_string(timeout.count() / 1000) +
                                    " s");
  }
  // 126 is read as a failed account switch only when a switch was asked for; otherwise it goes
  // back to the caller like any other exit code.
  if (*code == 126 && account) return Status::IOError("cannot switch to the account " + account->name);
  return *code;
}

Result<std::string> Password(const Runner& r, const std::string& path, bool* made) {
  std::string text = ReadAll(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A file holding nothing but line ends counts as missing and is replaced. `*made` is left
  // untouched when a password is found, so the caller must initialise it to false.
  if (!text.empty()) return text;
  text = crypto::Token();
  Status s = r.WriteFile(path, text);
  if (!s.ok()) return s;
  if (made) *made = true;
  return text;
}

// With an account set, ownership is handed over before CheckReachable, which looks only at the
// folders above. Parents created here are not handed over; they stay with the calling user and
// must be searchable by the account.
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
  // Only the owner or root may change the mode, so a folder that is writable but belongs to
  // someone else is refused here.
  if (::chmod(r.dir.c_str(), 0700) != 0) {
    return Status::IOError("cannot make the database folder " + r.dir + " private: " + Errno(errno));
  }
  return Status::OK();
}

Status CreateCluster(const Runner& r, const EmbeddedClusterOptions& o) {
  // `data` appears only through the final rename, so its existence means that every step before it
  // succeeded. Any failure leaves at most data.new, which the next call removes.
  std::string fresh = r.dir + "/data.new", data = r.dir + "/data";
  std::error_code ec;
  // What an interrupted initdb left. Its programs may still be ending (a
  // file they remove vanishes under the walk): a few tries.
  for (int attempt = 0; attempt < 10 && fs::exists(fresh); ++attempt) {
    // The first try runs at once; the nine possible retries add at most about 0.9 s of sleep.
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    fs::remove_all(fresh, ec);
  }
  if (fs::exists(fresh)) {
    return Status::IOError("cannot remove the unfinished cluster " + fresh + ": " + ec.message());
  }
  // Kept outside data.new, so clearing an unfinished cluster does not lose the password and a
  // retry uses the same one. It must exist before initdb, which reads it through --pwfile.
  std::string pwfile = r.dir + "/superuser.password";
  auto super_pw = Password(r, pwfile);
  if (!super_pw.ok()) return super_pw.status();
  std::vector<std::string> args = {"-D",
                                   fresh,
                                   "-U",
                                   embedded::kSuperuser,
                                   "--pwfile=" + pwfile,
                                   "--auth-local=peer",
                                   "--auth-host=scram-sha-256",
                                   "--encoding=UTF8",
                                   "--locale=C.UTF-8"};
  if (o.no_sync) args.push_back("--no-sync");
  std::string log = r.dir + "/initdb.log";
  auto code = r.Run("initdb", args, log, 120s);
  if (!code.ok()) return code.status();
  if (*code != 0) return Status::IOError("initdb failed: " + LastLine(ReadAll(log)) + " (see " + log + ")");

  // Without an account the entry is an empty name, which is erased below. Sorting brings
  // duplicates together for unique: root running the server as postgres gives {postgres, root},
  // while an ordinary user gives just that user.
  std::vector<std::string> owners = {r.account ? r.account->name : ""};
  if (const passwd* me = ::getpwuid(::geteuid()); me && me->pw_name) owners.push_back(me->pw_name);
  owners.erase(std::remove(owners.begin(), owners.end(), ""), owners.end());
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  // This must follow initdb, which generates all three files. The two access files are replaced
  // whole, while postgresql.conf is appended to so that initdb's settings survive.
  for (const auto& [file, text, append] :
       {std::tuple{fresh + "/pg_hba.conf", embedded::HbaText(), false},
        std::tuple{fresh + "/pg_ident.conf", embedded::IdentText(owners), false},
        std::tuple{fresh + "/postgresql.conf", embedded::BaseConfText(o.no_sync), true}}) {
    Status s = r.WriteFile(file, text, append);
    if (!s.ok()) return s;
  }
  // Both names share one parent folder, so the move is a single step. A non-empty `data` already
  // in place makes it fail instead of being overwritten.
  fs::rename(fresh, data, ec);
  if (ec) return Status::IOError("cannot move the new cluster into place: " + ec.message());
  return Status::OK();
}

Result<std::optional<ProcessAccount>> ServerAccount(const EmbeddedClusterOptions& o) {
  // An empty optional is a success here: it tells Runner to run the programs as the current user
  // and leave file ownership alone.
  if (::geteuid() != 0) return std::optional<ProcessAccount>();
  auto a = LookupAccount(o.server_account);
  if (a.status().IsNotFound()) {
    return Status::NotFound("PostgreSQL refuses to run as root and there is no " + o.server_account +
                            " account to run it as (the postgresql-15 package creates one)");
  }
  if (!a.ok()) return a.status();
  return std::optional<ProcessAccount>(*a);
}

}  // namespace korvane::pg::embedded_posix

#endif  // !_WIN32

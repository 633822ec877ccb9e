// The files and texts of an embedded cluster that do not depend on the
// system: its authentication rules, its listening settings, the connection
// URL, and what the server wrote into postmaster.pid and its log. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::pg::embedded {

// The superuser the cluster is created with.
inline constexpr const char* kSuperuser = "postgres";

// Where the server listens: a Unix socket in `socket_dir`, or 127.0.0.1 when
// that is empty. `port` also names the socket file.
struct Listen {
  std::string socket_dir;
  int port = 5432;
};

// pg_hba.conf: the superuser by peer (through the map of IdentText) on the
// socket, everyone else by scram password, TCP only from 127.0.0.1.
std::string HbaText();
// pg_ident.conf: the map "owner" lets each of `os_accounts` log in as the
// superuser by peer (the server's account and the one that runs korvane).
std::string IdentText(const std::vector<std::string>& os_accounts);
// The settings file included from postgresql.conf, rewritten at every start.
std::string ListenConfText(const Listen& listen);
// The lines appended once to the generated postgresql.conf.
std::string BaseConfText(bool no_sync);

// Whether a socket for `port` in `dir` fits the system's limit on socket path
// length (107 bytes on Linux).
bool SocketPathFits(const std::string& dir, int port);

// A postgresql:// URL for `role` with `password` on `database`.
std::string Url(const Listen& listen, const std::string& role, const std::string& password,
                const std::string& database);

// What postmaster.pid says about a running (or crashed) server.
struct PostmasterPid {
  long pid = 0;
  int port = 0;
  std::string socket_dir;   // empty when it has no socket
  std::string listen_addr;  // first listen address, empty when none
  std::string status;       // "starting", "ready", "stopping", ... (may be empty)
};
std::optional<PostmasterPid> ParsePostmasterPid(const std::string& text);
// Where to connect to the server postmaster.pid describes.
std::optional<Listen> ListenOf(const PostmasterPid& pid);

// The server's last complaint in `log` (the last FATAL or PANIC line, else
// the last ERROR line, without the time prefix, and with the address that
// could not be bound when that was the cause), or "".
std::string LastComplaint(const std::string& log);

}  // namespace korvane::pg::embedded

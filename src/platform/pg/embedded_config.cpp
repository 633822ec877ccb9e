#include "platform/pg/embedded_config.h"

#include <cctype>
#include <sstream>

namespace korvane::pg::embedded {

namespace {

// A value in single quotes for postgresql.conf (a quote is doubled).
std::string ConfQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // The folder /tmp/o'k comes out as '/tmp/o''k'; a single quote would end the value early.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Percent-encodes all but the URL's unreserved characters and '/'.
std::string UrlEscape(const std::string& value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is outside what isalnum accepts and would index kHex out of
  // range. The UTF-8 bytes C3 A9 become %C3%A9.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? "" : s.substr(start);
}

}  // namespace

// PostgreSQL applies the first line that matches, so the superuser's peer line must stay above the
// general socket line. Over TCP the superuser needs its password too.
std::string HbaText() {
  std::string super = kSuperuser;
  return "# Written by korvane when it created this cluster. Nothing is trusted;\n"
         "# the network rule admits loopback only (the one address ever listened on).\n"
         "# TYPE  DATABASE  USER      ADDRESS        METHOD\n"
         "local   all       " + super + "                   peer map=owner\n"
         "local   all       all                      scram-sha-256\n"
         "host    all       all       127.0.0.1/32   scram-sha-256\n";
}

std::string IdentText(const std::vector<std::string>& os_accounts) {
  std::string out = "# MAPNAME  SYSTEM-USERNAME  PG-USERNAME\n";
  for (const auto& a : os_accounts) out += "owner      " + a + "  " + kSuperuser + "\n";
  return out;
}

std::string ListenConfText(const Listen& listen) {
  std::string out = "# Rewritten by korvane at every start.\n";
  // Both settings are written in either case, so the unused way of listening is switched off
  // rather than left at the server's default.
  if (listen.socket_dir.empty()) {
    out += "listen_addresses = '127.0.0.1'\nunix_socket_directories = ''\n";
  } else {
    out += "listen_addresses = ''\nunix_socket_directories = " + ConfQuote(listen.socket_dir) + "\n";
  }
  out += "port = " + std::to_string(listen.port) + "\n";
  return out;
}

// Meant for the end of postgresql.conf, where a later setting overrides an earlier one. With
// include_if_exists the server still starts when korvane.conf is absent.
std::string BaseConfText(bool no_sync) {
  std::string out =
      "\n# Added by korvane.\n"
      "include_if_exists = 'korvane.conf'\n"
      "password_encryption = 'scram-sha-256'\n";
  // Commits still reach the system's cache before they return, so a crash
  // of the server (not of the machine) loses nothing even then.
  if (no_sync) out += "fsync = off\nfull_page_writes = off\n";
  return out;
}

bool SocketPathFits(const std::string& dir, int port) {
  // sockaddr_un.sun_path holds 108 bytes on Linux, the last one the NUL.
  std::string path = dir + "/.s.PGSQL." + std::to_string(port);
  // With port 5432 the suffix takes 14 bytes, so a folder path of 93 bytes fits and one of 94 does
  // not.
  return path.size() <= 107;
}

std::string Url(const Listen& listen, const std::string& role, const std::string& password,
                const std::string& database) {
  std::string auth = UrlEscape(role) + ":" + UrlEscape(password) + "@";
  if (listen.socket_dir.empty()) {
    return "postgresql://" + auth + "127.0.0.1:" + std::to_string(listen.port) + "/" + UrlEscape(database);
  }
  // The host before the path stays empty; libpq takes a host parameter that begins with a slash as
  // a socket folder.
  return "postgresql://" + auth + "/" + UrlEscape(database) + "?host=" + UrlEscape(listen.socket_dir) +
         "&port=" + std::to_string(listen.port);
}

std::optional<PostmasterPid> ParsePostmasterPid(const std::string& text) {
  // Lines: pid, data folder, start time, port, first socket folder, first
  // listen address, shared memory key, status.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 4) return std::nullopt;
  PostmasterPid out;
  try {
    out.pid = std::stol(lines[0]);
    out.port = std::stoi(lines[3]);
  } catch (...) {
    return std::nullopt;
  }
  // PostgreSQL writes a negated pid for a single-user backend, which accepts no connections, so
  // that file is rejected as well.
  if (out.pid <= 0 || out.port <= 0) return std::nullopt;
  if (lines.size() > 4) out.socket_dir = Trim(lines[4]);
  if (lines.size() > 5) out.listen_addr = Trim(lines[5]);
  if (lines.size() > 7) out.status = Trim(lines[7]);
  return out;
}

std::optional<Listen> ListenOf(const PostmasterPid& pid) {
  if (!pid.socket_dir.empty()) return Listen{pid.socket_dir, pid.port};
  if (pid.listen_addr == "127.0.0.1") return Listen{"", pid.port};
  return std::nullopt;
}

std::string LastComplaint(const std::string& log) {
  std::string fatal, error, bind;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The reason a listen socket failed is logged before the fatal line.
    if (size_t at = line.find("could not bind"); at != std::string::npos) bind = Trim(line.substr(at));
    for (const char* level : {"FATAL:", "PANIC:", "ERROR:"}) {
      size_t at = line.find(level);
      if (at == std::string::npos) continue;
      std::string text = Trim(line.substr(at));
      // "FATAL:  message" -> "FATAL: message"
      size_t colon = text.find(':');
      // The text starts at the level name, so the first colon is the level's own and is always
      // found.
      text = text.substr(0, colon + 1) + " " + Trim(text.substr(colon + 1));
      (level[0] == 'E' ? error : fatal) = text;
      break;
    }
  }
  // The bind reason is added only to the fatal line it explains; after any other fatal error it is
  // dropped.
  if (!bind.empty() && fatal.find("could not create any TCP/IP sockets") != std::string::npos) {
    return fatal + " (" + bind + ")";
  }
  return fatal.empty() ? error : fatal;
}

}  // namespace korvane::pg::embedded

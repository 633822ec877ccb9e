// Internal to the POSIX embedded cluster: running the server's programs as
// the server's account, and preparing the cluster's folder (ownership,
// reachability, passwords, initdb). Used by embedded_cluster_posix.cpp only.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/pg/embedded_cluster.h"
#include "platform/process.h"

namespace korvane::pg::embedded_posix {

std::string ReadAll(const std::string& path);
// The last line of `text` that is not blank.
std::string LastLine(const std::string& text);

// What the server commands need to know about who runs them.
struct Runner {
  std::string bin_dir;
  std::string dir;                        // working folder of every command
  std::optional<ProcessAccount> account;  // set when we are root
  ContextPtr ctx;                         // ends a running command early; null: never

  // Writes `text` to `path` (mode 0600) owned by the server's account.
  Status WriteFile(const std::string& path, const std::string& text, bool append = false) const;
  // Runs bin_dir/`program` with `args`, its output into `output`, waiting at
  // most `timeout` or until `ctx` ends (killed then). Returns the exit code.
  Result<int> Run(const std::string& program, std::vector<std::string> args, const std::string& output,
                  std::chrono::milliseconds timeout) const;
};

// The account the server runs as: none unless we are root, else
// `o.server_account` (NotFound, saying so, when the system has none).
Result<std::optional<ProcessAccount>> ServerAccount(const EmbeddedClusterOptions& o);

// A password file's content, made (48 hexadecimal digits) when missing;
// `*made` is set when it was.
Result<std::string> Password(const Runner& r, const std::string& path, bool* made = nullptr);

// Creates the cluster's folder, owned by the server's account, private, and
// checks that the account can reach it.
Status PrepareFolder(const Runner& r);

// initdb into a fresh folder beside data/, then our own rules and settings,
// then the rename: a cluster interrupted half-way is never mistaken for one.
Status CreateCluster(const Runner& r, const EmbeddedClusterOptions& o);

}  // namespace korvane::pg::embedded_posix

#endif  // !_WIN32

// The embedded cluster on Windows.
//
// The Windows package ships the PostgreSQL 15 programs in pgsql\bin beside
// korvane.exe. The cluster lives in %LOCALAPPDATA%\Korvane\pg like on POSIX,
// with these differences:
//  - No Unix socket: the server listens on 127.0.0.1 only, at a port free at
//    each start (written to korvane.conf), and the superuser logs in by its
//    scram password over loopback (pg_hba has no peer rule there; the
//    password file is made readable by the user alone through its ACL rather
//    than mode bits).
//  - No account switch: pg_ctl itself starts postgres.exe with a restricted
//    token when korvane runs as an administrator, so the server never holds
//    administrative rights; initdb does the same.
//  - pg_ctl start already runs the server detached (CREATE_NEW_PROCESS_GROUP,
//    no console), so it outlives a crash of korvane and is taken over through
//    postmaster.pid exactly as on POSIX; a stale postmaster.pid is checked
//    with OpenProcess on its id.
//  - The programs run through CreateProcessW with wide-character arguments;
//    paths are UTF-8 inside korvane and converted at the call.
// The folder lock is FileLock (LockFileEx). Until the Windows build of the
// child-process layer exists, Start reports that the local database needs a
// DATABASE_URL on this system.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>

#include "platform/pg/embedded_cluster.h"

namespace korvane::pg {

std::string DefaultPostgresBinDir() {
  std::wstring exe(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  exe.resize(n);
  auto bin = std::filesystem::path(exe).parent_path() / L"pgsql" / L"bin";
  auto u8 = bin.u8string();
  return std::string(u8.begin(), u8.end());
}

Result<std::unique_ptr<EmbeddedCluster>> EmbeddedCluster::Start(const ContextPtr&, const EmbeddedClusterOptions&) {
  return Status::Unavailable("the built-in database is not available on Windows yet; set DATABASE_URL");
}

EmbeddedCluster::~EmbeddedCluster() { Stop(); }

Status EmbeddedCluster::Stop(std::chrono::milliseconds) {
  lock_.reset();
  return Status::OK();
}

Result<std::string> RunningEmbeddedClusterUrl(const EmbeddedClusterOptions& options) {
  return Status::Unavailable("no PostgreSQL server runs in " + options.dir);
}

}  // namespace korvane::pg

#endif  // _WIN32

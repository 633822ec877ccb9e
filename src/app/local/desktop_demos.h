// Local demo folders: on a local desktop site the service scans the folders
// where the game and the match platforms leave demos, lists what it finds under
// signed tokens, and imports a chosen file (decompressing downloads) into the
// library with its parse job queued. Tokens are signed with the process's scan
// key and the account id, so they die with the process and serve one account.
// Everything here reads the environment or the disk on each call and keeps no
// state; safe to call concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::app {

class Server;
class Router;

inline constexpr const char* kMsgBadDemoSource = "请选择已知的 Demo 来源，最多保留 10 个自定义目录";
inline constexpr const char* kMsgBadDemoFolder = "请填写盘符开头的本机目录";
inline constexpr const char* kMsgRescan = "请重新扫描后选择要导入的 Demo";
inline constexpr const char* kMsgBadDesktopRecord = "本机 Demo 记录无效";
inline constexpr const char* kMsgFolderGone = "目录已移动或不可读取，请重新扫描";
inline constexpr const char* kMsgFileGone = "文件已移动或不可读取，请重新扫描";
inline constexpr const char* kMsgFileChanged = "文件可能仍在下载或已修改，请重新扫描";
inline constexpr const char* kMsgArchiveUnreadable = "压缩包无法打开，请检查下载是否完成";
inline constexpr const char* kMsgZipSeveralDemos = "这个 ZIP 含多个 Demo，请先解压到本机文件夹再扫描";
inline constexpr const char* kMsgZipNoDemo = "这个 ZIP 没有包含 .dem 文件";
inline constexpr const char* kMsgDecompressFailed = "解压未完成，请检查压缩包和磁盘剩余空间";
inline constexpr const char* kMsgDemoSize = "只支持最大 2 GiB 的 CS2 Demo";
inline constexpr const char* kMsgNotCs2Demo = "文件不是有效的 CS2 Demo，请检查下载是否完成";

inline constexpr int64_t kMinDesktopDemoBytes = 8;
inline constexpr int64_t kMaxDesktopDemoBytes = 2147483648LL;

// The display label of a source key ("steam" → "Steam 官匹"); empty when unknown.
std::string DemoSourceLabel(std::string_view key);

struct DesktopDemoFolder {
  std::string source;  // source key
  std::string folder;  // absolute path
};

// A listed file as its token carries it.
struct DesktopDemoFile {
  std::string root;      // the cleaned folder
  std::string relative;  // below the folder, backslash separators
  std::string source;    // source key
  int64_t bytes = 0;
  int64_t modified = 0;  // nanoseconds since 1970-01-01 UTC
};

// ".dem.bz2", ".dem.gz", ".zip", ".dem" (tested on the lower-cased name in
// that order), or empty.
std::string DesktopDemoKind(std::string_view name);

// The default folders from the environment, in scan order.
std::vector<DesktopDemoFolder> DefaultDesktopDemoFolders();

// A folder on this machine's own disks (see localfs::IsLocalFolderPath).
bool LocalDesktopDirectory(std::string_view path);

// The hex HMAC-SHA256 of owner, a zero byte and `encoded`, keyed with `key`.
std::string DesktopDemoSignature(const std::string& key, const std::string& owner, const std::string& encoded);
// The token of `file` for `owner`: unpadded URL-safe Base64 of its JSON, a
// dot, the signature.
std::string DesktopDemoID(const std::string& key, const std::string& owner, const DesktopDemoFile& file);
// The file a token names, or 400 kMsgRescan (not signed by this process for
// this owner) / 400 kMsgBadDesktopRecord (content unusable).
Result<DesktopDemoFile> ReadDesktopDemoID(const std::string& key, const std::string& owner, const std::string& token);

// POST /api/desktop/demos/scan and /import.
void RegisterDesktopDemoRoutes(Server& s, Router& r);

}  // namespace korvane::app

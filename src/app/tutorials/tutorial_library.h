// The utility tutorial library: short grenade videos with a title, a target
// and instructions, published by players (an uploaded MP4 or a take recorded
// on their PC) and listed per map for everyone. Rows live in
// utility_tutorials, videos under utility-tutorials/{owner}/{requestId}/video.mp4.
// Handlers are safe to call concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::app {

class Server;
class Router;

inline constexpr const char* kMsgTutorialNotMultipart = "请选择一段 MP4 或录制一段教学";
inline constexpr const char* kMsgTutorialBadMetadata = "教学信息无效";
inline constexpr const char* kMsgTutorialBadKind = "请选择投掷物类型";
inline constexpr const char* kMsgTutorialBadText = "请填写标题和落点，说明最多 1600 字";
inline constexpr const char* kMsgTutorialNoVideoPart = "请选择 MP4 视频文件";
inline constexpr const char* kMsgTutorialUploadIncomplete = "视频超过 64 MB，或者上传未完成";
inline constexpr const char* kMsgTutorialNoTake = "没有找到此地图已录制的教学视频";
inline constexpr const char* kMsgTutorialTakeGone = "录制文件已移除，请重新录制";
inline constexpr const char* kMsgTutorialBadSize = "请选择不超过 64 MB 的 MP4 视频";
inline constexpr const char* kMsgTutorialNotMp4 = "文件不是有效的 MP4 视频";
inline constexpr const char* kMsgTutorialBadMap = "地图无效";
inline constexpr const char* kMsgTutorialBadOffset = "页码无效";

// The whole publish request: a 64 MiB video and its form around it.
inline constexpr uint64_t kTutorialBodyLimit = 67174400;
inline constexpr int64_t kTutorialVideoLimit = 67108864;
inline constexpr int64_t kTutorialVideoMin = 32;
inline constexpr size_t kTutorialMetadataLimit = 8192;
inline constexpr int kTutorialsPerPage = 150;
inline constexpr int kTutorialMaxOffset = 1000000;

// The advisory lock seed of one publishing request (owner id + request id).
inline constexpr long long kTutorialRequestLockSeed = 0;

// Characters (code points) of well-formed UTF-8 text.
size_t CodePoints(std::string_view utf8);

// POST and GET /api/utility/tutorials, GET /api/utility/tutorials/{id}/video,
// and the take routes under /api/practice/recording.
void RegisterTutorialRoutes(Server& s, Router& r);

}  // namespace korvane::app

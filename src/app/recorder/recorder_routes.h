// The recorder protocol, spoken by an outside agent that records native
// exports in the game: every route under /api/recorder/ (bearer token
// RECORDER_TOKEN, compared in constant time; per-export calls also carry the
// lease token in X-Recorder-Lease, of which only the SHA-256 is stored) and
// the signed-in user's GET /api/recording-status.
//
// One native recording runs at a time: claims serialise on a global
// transaction lock and every lease-bound update repeats the lease conditions
// in its own WHERE, so a replaced or cancelled lease changes nothing.
#pragma once

namespace korvane::app {

class Server;
class Router;

inline constexpr const char* kMsgRecorderDenied = "录制端授权无效";
inline constexpr const char* kMsgRecordingCancelled = "录制任务已取消";
inline constexpr const char* kMsgBadProgress = "进度或错误信息无效";
inline constexpr const char* kMsgBadFileNumber = "无效文件编号";
inline constexpr const char* kMsgNeedVersions = "需要记录 CS2、HLAE 和 FFmpeg 版本";
inline constexpr const char* kMsgRecordingIncomplete = "录制结果尚未完整上传";
inline constexpr const char* kMsgRecordingNotMp4 = "录制结果必须是 MP4";

// The global transaction lock every claim takes.
inline constexpr int kClaimLock = 303730;

void RegisterRecorderRoutes(Server& s, Router& r);

}  // namespace korvane::app

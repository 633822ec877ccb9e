// In-game demo playback on the player's PC: the status route, opening a demo
// in CS2 at a replay moment (through the playback script), the game controls
// and the live picture of the game window. At most one playback session per
// process (playback_slot.h).
#pragma once

namespace korvane::app {

class Server;
class Router;

inline constexpr const char* kMsgSessionExists = "已有游戏原画会话，请先关闭它再打开";
inline constexpr const char* kMsgSessionOpening = "已有游戏原画正在打开";
inline constexpr const char* kMsgPracticeRunning = "请先退出跑图训练，再打开游戏原画";
inline constexpr const char* kMsgDemoSizeMismatch = "原始 Demo 大小不一致";
inline constexpr const char* kMsgGameBusy = "CS2 正在运行。请退出当前游戏，再打开游戏原画";
inline constexpr const char* kMsgCannotOpen = "无法打开 CS2。请检查 Steam 和该 Demo 的游戏版本";
inline constexpr const char* kMsgOpenTimeout = "游戏启动超时，请检查本机 Steam";
inline constexpr const char* kMsgBadRate = "无效的播放倍速";
inline constexpr const char* kMsgBadAction = "无效的原画操作";
inline constexpr const char* kMsgFeedBusy = "已有网页正在显示本机游戏原画";
inline constexpr const char* kMsgCaptureStart = "无法启动原画采集，请检查 FFmpeg 配置";
inline constexpr const char* kMsgNoFrame = "暂时无法读取原画，请确认 CS2 窗口仍打开";

void RegisterPlaybackRoutes(Server& s, Router& r);

}  // namespace korvane::app

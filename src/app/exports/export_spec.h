// The export request and its stored form: exportSpec with its sources,
// selections, recording options and view snapshot; the export statuses; and
// the messages shared by the export routes and jobs.
//
// Plain value types and pure functions; thread-safe as values are.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace korvane::app {

namespace export_status {
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kWaitingRecorder = "waiting_recorder";
inline constexpr const char* kRecording = "recording";
inline constexpr const char* kExporting = "exporting";
inline constexpr const char* kRetrying = "retrying";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelling = "cancelling";
inline constexpr const char* kCancelled = "cancelled";
}  // namespace export_status

// The statuses counted against the per-account export quota, as an SQL list.
inline constexpr const char* kActiveExportStatusesSql =
    "('queued', 'waiting_recorder', 'recording', 'exporting', 'retrying', 'cancelling')";

inline constexpr const char* kModeTactical = "tactical";
inline constexpr const char* kModeNative = "native";

// Bumped when what a native recording looks like changes, so identical
// requests made before and after do not share a fingerprint.
inline constexpr int kRecordingRevision = 5;

struct ExportSelection {
  std::string id;           // a kill event id, or a clutch highlight id ("clutch-…")
  std::string perspective;  // "killer" or "victim"
};

// Interpreted by the recorder agent only.
struct RecordingOptions {
  bool xray = false;
  bool progress_bar = false;
  bool kill_feed_only = false;
  std::string first_person;  // "", "observer", "trueview", "mirv"
  std::string radar;         // "", "all", "pov"
  std::optional<bool> voice_teammates;
  std::optional<bool> voice_opponents;
};

struct ConfiguredView {
  std::string id;
  std::string name;
  std::vector<std::string> commands;
};

// One demo of an export with its selection and filters.
struct ExportSource {
  std::string demo_id;
  std::optional<std::vector<std::string>> kill_ids;  // null when absent
  std::vector<ExportSelection> selections;
  std::string player;
  std::vector<int> rounds;
  std::string weapon;
  std::string type;
};

struct ExportSpec {
  std::string mode;  // "tactical" or "native"
  std::string view;  // tactical "global"/"follow"; native "pov"
  int fps = 0;
  int width = 0;
  bool merged = false;
  bool continuous = false;
  std::string perspective;  // "", "killer", "victim"
  int64_t before = 0;       // ms
  int64_t after = 0;        // ms
  bool smart_padding = false;
  std::optional<std::vector<std::string>> kill_ids;
  std::vector<ExportSelection> selections;
  std::string player;
  std::vector<int> rounds;
  std::string weapon;
  std::string type;
  std::string view_config_id;
  std::optional<ConfiguredView> view_config;
  std::optional<RecordingOptions> recording;
  std::vector<ExportSource> sources;

  // The JSON form, keys in their fixed order, empty optional keys left out.
  nlohmann::ordered_json ToJson() const;
};

// The spec read from a request body or a stored `spec`: unknown keys and
// values of the wrong type are refused (InvalidArgument naming the key).
Result<ExportSpec> ReadExportSpec(const nlohmann::json& j);

// The output sizes and frame rates each mode offers.
bool ExportSizeAllowed(const std::string& mode, int width, int fps);

// The single source of a single-demo export: the spec's own selection.
ExportSource SpecSource(const ExportSpec& spec, const std::string& demo_id);

// Messages.
inline constexpr const char* kMsgExportMode = "选择战术地图或游戏原画";
inline constexpr const char* kMsgTacticalView = "战术地图支持全局和玩家跟随";
inline constexpr const char* kMsgNativeView = "游戏原画导出支持选手第一人称";
inline constexpr const char* kMsgNativeClosed = "游戏原画导出当前未开放";
inline constexpr const char* kMsgTacticalClosed = "战术地图导出当前未开放";
inline constexpr const char* kMsgFirstPerson = "请选择一种第一视角模式";
inline constexpr const char* kMsgRadar = "请选择一种雷达标记模式";
inline constexpr const char* kMsgSizeRate = "请选择当前导出模式支持的分辨率和帧率";
inline constexpr const char* kMsgMultiDemo = "多 Demo 任务可选择 2–8 个 Demo，并合并为一个游戏原画 MP4";
inline constexpr const char* kMsgDemoTwice = "同一个 Demo 只能加入一次";
inline constexpr const char* kMsgSelectionCount = "单次导出可选择 1–40 个高光";
inline constexpr const char* kMsgNotParsed = "解析后可以导出视频";
inline constexpr const char* kMsgTotalLength = "单次导出的总片长上限为 5 分钟";
inline constexpr const char* kMsgPerspective = "请选择击杀者或受害者视角";
inline constexpr const char* kMsgSelectPadding = "请选择高光，前后留白各限 0–15 秒";
inline constexpr const char* kMsgOneFormat = "请使用一种格式提交高光选择";
inline constexpr const char* kMsgSelectionItem = "每个片段需要选择高光和视角";
inline constexpr const char* kMsgSameSelection = "同一击杀的同一个视角只能选择一次";
inline constexpr const char* kMsgVictimClutch = "受害者视角需要选择具体击杀。完整残局可用击杀者视角导出";
inline constexpr const char* kMsgFilterMismatch = "导出选择与选手、回合、枪械或高光筛选不一致";
inline constexpr const char* kMsgClutchFilter = "残局和当前筛选不一致";
inline constexpr const char* kMsgClutchNoClip = "所选残局缺少可播放的回放区间";
inline constexpr const char* kMsgPreviewRequest = "选择导出模式和 1–40 个高光预览";
inline constexpr const char* kMsgPreviewNotParsed = "解析后可以预览片段";
inline constexpr const char* kMsgRetryOnlyFailed = "只有失败的导出任务可以重试";
inline constexpr const char* kMsgCancelFinished = "此任务已结束，无法取消";
inline constexpr const char* kMsgDeleteOnlyReady = "只有已完成的导出视频可以删除";
inline constexpr const char* kMsgViewConfigGone = "所选视角 CFG 已不存在，请重新选择";
inline constexpr const char* kMsgExportRetrying = "视频生成未完成，将自动重试";
inline constexpr const char* kMsgTacticalFailed = "战术视频生成失败，请检查 Chromium 和 FFmpeg";
inline constexpr const char* kMsgRecorderGaveUp = "录制端超时，已达到重试上限";
inline constexpr const char* kMsgMp4Incomplete = "MP4 内容不完整";

}  // namespace korvane::app

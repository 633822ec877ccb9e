// DemoParser: reads a CS2 demo frame by frame and reports what it finds.
//
// Usage:
//   std::ifstream in(path, std::ios::binary);
//   DemoParser parser(StreamSource(in));
//   parser.AddHandler(&my_handler);
//   for (;;) {
//     Result<bool> more = parser.ParseNextFrame();
//     if (!more.ok()) return more.status();
//     if (!*more) break;
//   }
//
// Each step reads one outer frame and runs every handler for what it holds,
// synchronously and one at a time, before returning: the file header, file
// info, server info, string table changes (with decoded player infos), game
// events (named, typed keys), and entity changes (after the whole packet
// entities message is applied, with the property paths each change set).
// State accessors (ticks, entities, tables) reflect everything handled so far.
//
// Errors: malformed, truncated or hostile input ends in a Corruption status
// naming the frame's tick and file offset, never in a crash; a handler that
// throws ends the parse with an Internal status. After an error every further
// call returns the same status. No exception leaves this class.
// Not thread-safe: one parser per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "demo/byte_source.h"
#include "demo/demo_messages.h"
#include "demo/entity.h"
#include "demo/entity_table.h"
#include "demo/frame_reader.h"
#include "demo/game_event.h"
#include "demo/strict_log.h"
#include "demo/string_table.h"
#include "platform/result.h"
#include "platform/status.h"

namespace korvane::demo {

class DemoParser;

// Receives what the parser decodes. Every method has an empty default.
// References passed in are valid only during the call.
class DemoHandler {
 public:
  virtual ~DemoHandler() = default;
  virtual void OnFileHeader(const FileHeader&) {}
  virtual void OnFileInfo(const FileInfo&) {}
  virtual void OnServerInfo(const ServerInfo&) {}
  // Server classes and serializers are installed; entities may follow.
  virtual void OnClassesReady() {}
  // A net tick message: the server's own tick.
  virtual void OnNetTick(uint32_t /*ingame_tick*/) {}
  // Entries `indexes` of `table` were created or changed.
  virtual void OnStringTableChanged(const StringTable& /*table*/, std::span<const int> /*indexes*/) {}
  // The "userinfo" entry of a player slot was set (controller entity index = slot + 1).
  virtual void OnPlayerInfo(int /*slot*/, const PlayerInfo&) {}
  virtual void OnGameEvent(const GameEvent&) {}
  // One entity changed; `ops` holds EntityOp bits, `changed` the property
  // paths this message set (empty for leave and delete).
  virtual void OnEntity(uint8_t /*ops*/, const Entity&, std::span<const FieldPath> /*changed*/) {}
  // All entity changes of one packet entities message have been reported.
  virtual void OnEntitiesApplied() {}
  // An outer frame has been handled completely; entities it deleted are
  // still readable until this call returns.
  virtual void OnFrameEnd(uint32_t /*command*/, int32_t /*tick*/) {}
};

struct DemoParserOptions {
  // Entity decoding is most of the work; tools that need only events and
  // tables can turn it off.
  bool decode_entities = true;
  // Also files, in strict_log(), everything the game never writes (see
  // strict_log.h), reading on as the normal mode does. Off by default: the
  // checks cost time the normal reading does not spend.
  bool strict = false;
};

class DemoParser {
 public:
  explicit DemoParser(std::unique_ptr<ByteSource> source, DemoParserOptions options = {});
  ~DemoParser();
  DemoParser(const DemoParser&) = delete;
  DemoParser& operator=(const DemoParser&) = delete;

  // Adds a handler (borrowed; it must outlive the parser). Handlers run in
  // the order added.
  void AddHandler(DemoHandler* handler);

  // Reads and handles the next frame. Returns true when a frame was handled
  // (more may follow), false at the end of the input after the stop frame,
  // or the error (input that ends before the stop frame is an error).
  Result<bool> ParseNextFrame();
  // Parses every remaining frame.
  Status ParseToEnd();

  // State so far.
  const FileHeader& header() const { return header_; }
  bool has_header() const { return has_header_; }
  const FileInfo& file_info() const { return file_info_; }
  const ServerInfo& server_info() const { return server_info_; }
  bool has_server_info() const { return has_server_info_; }
  int32_t frame_tick() const { return frame_tick_; }   // tick of the last frame read
  // The in-game tick of the packet being handled (or last handled): its
  // tick message announces it, and the events sent ahead of that message
  // belong to it too.
  uint32_t ingame_tick() const { return ingame_tick_; }
  float tick_interval() const { return server_info_.tick_interval; }
  // Ticks per second; 0 while unknown.
  double tick_rate() const;
  uint64_t bytes_read() const;
  // Fraction of the input consumed, 0 to 1 (0 when the size is unknown).
  double progress() const;
  bool finished() const { return finished_; }

  const EntityTable& entities() const { return entities_; }
  const Entity* entity(int32_t index) const { return entities_.Get(index); }
  const Entity* entity_by_handle(uint64_t handle) const { return entities_.FromHandle(handle); }
  const StringTable* string_table(std::string_view name) const;
  // Player infos by slot.
  const std::map<int, PlayerInfo>& players() const { return players_; }
  const GameEventDecoder& game_events() const { return events_; }
  // The strict reading's findings (empty unless options.strict).
  const StrictLog& strict_log() const { return strict_log_; }

 private:
  void HandleFrame(const Frame& frame);
  void HandlePacket(std::string_view data);
  void HandleMessage(uint32_t type, std::string_view msg);
  void HandleCreateStringTable(std::string_view msg);
  void HandleUpdateStringTable(std::string_view msg);
  void HandleStringTableSnapshot(std::string_view msg);
  void TableChanged(StringTable& table, const std::vector<int>& indexes);
  void HandlePacketEntities(std::string_view msg);
  void InstallClasses();
  Status Fail(Status s);
  StrictLog* strict() { return options_.strict ? &strict_log_ : nullptr; }
  void CheckEvent(std::string_view msg);

  DemoParserOptions options_;
  FrameReader reader_;
  std::vector<DemoHandler*> handlers_;
  bool started_ = false;
  bool finished_ = false;
  bool stop_seen_ = false;
  Status error_;

  FileHeader header_;
  bool has_header_ = false;
  FileInfo file_info_;
  ServerInfo server_info_;
  bool has_server_info_ = false;
  int32_t frame_tick_ = -1;
  uint32_t ingame_tick_ = 0;
  uint64_t frame_offset_ = 0;

  std::unique_ptr<SerializerSet> serializers_;
  std::vector<ServerClassInfo> class_infos_;
  EntityTable entities_;
  std::vector<std::unique_ptr<StringTable>> tables_;
  std::map<int, PlayerInfo> players_;
  GameEventDecoder events_;
  GameEvent event_scratch_;
  std::vector<uint8_t> message_scratch_;
  std::vector<int> changed_scratch_;
  std::vector<EntityChange> changes_scratch_;
  std::vector<FieldPath> paths_scratch_;
  std::string inflate_scratch_;
  StrictLog strict_log_;
};

}  // namespace korvane::demo

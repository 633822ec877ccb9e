// Plain records of the demo's protobuf messages that the decoder reads, and
// the functions that parse them from their wire bytes.
//
// Only the fields we use are kept. Parse functions throw DecodeError on
// malformed input. Records whose name ends in "View" hold string_views into
// the parsed buffer and are valid only as long as that buffer; the others own
// their data. Plain values: safe to share once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::demo {

// Outer frame commands (the low six bits of a frame's command varint).
enum class DemoCommand : uint32_t {
  kStop = 0,
  kFileHeader = 1,
  kFileInfo = 2,
  kSyncTick = 3,
  kSendTables = 4,
  kClassInfo = 5,
  kStringTables = 6,
  kPacket = 7,
  kSignonPacket = 8,
  kConsoleCmd = 9,
  kCustomData = 10,
  kCustomDataCallbacks = 11,
  kUserCmd = 12,
  kFullPacket = 13,
  kSaveGame = 14,
  kSpawnGroups = 15,
  kAnimationData = 16,
  kAnimationHeader = 17,
};

// Inner message ids inside packet frames that the decoder handles.
enum InnerMessage : uint32_t {
  kNetTick = 4,
  kSvcServerInfo = 40,
  kSvcCreateStringTable = 44,
  kSvcUpdateStringTable = 45,
  kSvcClearAllStringTables = 51,
  kSvcPacketEntities = 55,
  kGameEventList = 205,
  kGameEvent = 207,
};

struct FileHeader {
  std::string demo_file_stamp;
  std::string server_name;
  std::string client_name;
  std::string map_name;
  std::string game_directory;
  std::string demo_version_name;
  std::string demo_version_guid;
  std::string game;
  int32_t patch_version = 0;  // the network protocol; 0 when missing
  int32_t build_num = 0;      // 0 when missing
  int32_t server_start_tick = 0;
};

struct FileInfo {
  float playback_time = 0;
  int32_t playback_ticks = 0;
  int32_t playback_frames = 0;
};

struct ServerInfo {
  int32_t protocol = 0;
  int32_t max_clients = 0;
  int32_t max_classes = 0;
  int32_t player_slot = -1;
  float tick_interval = 0;  // seconds per tick; 0 when missing
  bool is_hltv = false;
  std::string game_dir;
  std::string map_name;
  std::string host_name;
};

// The "userinfo" string table's value for one player slot.
struct PlayerInfo {
  std::string name;
  uint64_t xuid = 0;  // SteamID64, 0 for bots
  int32_t user_id = 0;
  uint64_t steam_id = 0;
  bool fake_player = false;
  bool is_hltv = false;
};

struct ServerClassInfo {
  int32_t id = 0;
  std::string network_name;
};

struct CreateStringTableView {
  std::string_view name;
  int32_t num_entries = 0;
  bool user_data_fixed_size = false;
  int32_t user_data_size = 0;
  int32_t user_data_size_bits = 0;
  int32_t flags = 0;
  std::string_view string_data;
  int32_t uncompressed_size = 0;
  bool data_compressed = false;
  bool using_varint_bitcounts = false;
};

struct UpdateStringTableView {
  int32_t table_id = 0;
  int32_t num_changed_entries = 0;
  std::string_view string_data;
};

struct PacketEntitiesView {
  int32_t max_entries = 0;
  int32_t updated_entries = 0;
  bool is_delta = false;
  std::string_view entity_data;
  uint32_t has_pvs_vis_bits = 0;
};

// One table of a string-table snapshot (outer string tables or full packets).
struct StringTableSnapshotView {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> items;  // key, value
};

struct FullPacketView {
  std::string_view string_tables;  // a CDemoStringTables message, may be empty
  std::string_view packet_data;    // the inner packet's message stream
};

FileHeader ParseFileHeader(std::string_view buf);
FileInfo ParseFileInfo(std::string_view buf);
ServerInfo ParseServerInfo(std::string_view buf);
PlayerInfo ParsePlayerInfo(std::string_view buf);
std::vector<ServerClassInfo> ParseClassInfo(std::string_view buf);
CreateStringTableView ParseCreateStringTable(std::string_view buf);
UpdateStringTableView ParseUpdateStringTable(std::string_view buf);
PacketEntitiesView ParsePacketEntities(std::string_view buf);
std::vector<StringTableSnapshotView> ParseStringTableSnapshot(std::string_view buf);
FullPacketView ParseFullPacket(std::string_view buf);
// The message stream of a packet or signon packet frame (field "data").
std::string_view ParsePacketData(std::string_view buf);
// The serializer blob of a send tables frame (field "data").
std::string_view ParseSendTablesData(std::string_view buf);
// The in-game tick of a net tick message.
uint32_t ParseNetTick(std::string_view buf);

}  // namespace korvane::demo

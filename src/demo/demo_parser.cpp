/*
 * Drives a parse one outer frame at a time. ParseNextFrame pulls a frame from reader_, HandleFrame
 * picks the decoder by command, and packet payloads go through HandlePacket, which cuts them into
 * inner messages for HandleMessage. State such as tables_, entities_, players_ and the ticks is
 * updated before the handlers hear of it, so a handler may query the parser during a call. Entity
 * decoding needs both the send tables and the class infos, which may come in either order.
 * Decoders report bad data by throwing, and ParseNextFrame turns the exception into a lasting
 * status.
 */
#include "demo/demo_parser.h"

#include <snappy.h>

#include <charconv>
#include <new>

#include "demo/bit_reader.h"

namespace korvane::demo {
namespace {

// Checked before a table is added, whether by a create message or by a snapshot. A table's id is
// its position in tables_, so ids stay below 256.
constexpr size_t kMaxStringTables = 256;
// 16 << 20 is 16777216 bytes. It bounds the size a compressed table declares, before memory is
// spent on inflating it.
constexpr size_t kMaxStringTableData = 16 << 20;

// The commands HandleFrame reads; every other frame (animation data and
// headers, user and console commands, spawn groups, ...) is stepped over
// without being copied or decompressed, which saves up to a third of a
// recording's bytes from snappy.
bool Handled(uint32_t command) {
  // Must stay in step with the switch in HandleFrame: a command handled there but absent here
  // would arrive without its payload. The stop command is absent because ParseNextFrame needs just
  // its number.
  switch (static_cast<DemoCommand>(command)) {
    case DemoCommand::kFileHeader:
    case DemoCommand::kFileInfo:
    case DemoCommand::kSendTables:
    case DemoCommand::kClassInfo:
    case DemoCommand::kStringTables:
    case DemoCommand::kPacket:
    case DemoCommand::kSignonPacket:
    case DemoCommand::kFullPacket:
      return true;
    default:
      return false;
  }
}

}  // namespace

DemoParser::DemoParser(std::unique_ptr<ByteSource> source, DemoParserOptions options)
    : options_(options), reader_(std::move(source)) {
  // The entity table keeps a pointer to a member of this object. That works because the members
  // are already built when the constructor body runs, and because the parser cannot be copied.
  if (options_.strict) entities_.set_strict(&strict_log_);
}

DemoParser::~DemoParser() = default;

void DemoParser::AddHandler(DemoHandler* handler) { handlers_.push_back(handler); }

double DemoParser::tick_rate() const {
  // An interval of 0.015625 seconds gives 64 ticks per second. A missing (0) or negative interval
  // gives 0 instead of a division by zero.
  float ti = server_info_.tick_interval;
  return ti > 0 ? 1.0 / static_cast<double>(ti) : 0.0;
}

uint64_t DemoParser::bytes_read() const { return reader_.offset(); }

double DemoParser::progress() const {
  int64_t total = reader_.total_size();
  // Covers both the unknown size (-1) and an empty input. Otherwise 50 bytes read of 200 gives
  // 0.25, capped at 1 in case the source delivers more than it announced.
  if (total <= 0) return 0.0;
  double p = static_cast<double>(reader_.offset()) / static_cast<double>(total);
  return p > 1.0 ? 1.0 : p;
}

const StringTable* DemoParser::string_table(std::string_view name) const {
  for (const auto& t : tables_) {
    if (t->name() == name) return t.get();
  }
  return nullptr;
}

// Sets both flags, so later calls to ParseNextFrame return the stored error without touching the
// reader again.
Status DemoParser::Fail(Status s) {
  finished_ = true;
  error_ = s;
  return s;
}

Result<bool> DemoParser::ParseNextFrame() {
  // Tested before finished_, because Fail sets that flag too. In the other order a failed parse
  // would look like a normal end on the next call.
  if (!error_.ok()) return error_;
  if (finished_) return false;
  try {
    if (!started_) {
      started_ = true;
      reader_.ReadSignature();
    }
    Frame frame;
    // Taken before the read, so that an error message points at the start of the frame and not at
    // the place inside it where decoding stopped.
    frame_offset_ = reader_.offset();
    if (!reader_.Next(&frame, &Handled)) {
      // Recordings end with a stop frame (the file info may follow it);
      // input that ends before it was cut short.
      if (!stop_seen_) throw DecodeError("input ends without a stop frame");
      finished_ = true;
      return false;
    }
    frame_tick_ = frame.tick;
    HandleFrame(frame);
    for (DemoHandler* h : handlers_) h->OnFrameEnd(frame.command, frame.tick);
    // Must follow the OnFrameEnd calls: the changes reported during this frame point at entities
    // it may have deleted, and handlers may read them until then.
    entities_.ReleaseDeleted();
    if (frame.command == static_cast<uint32_t>(DemoCommand::kStop)) stop_seen_ = true;
    return true;
  } catch (const DecodeError& e) {
    // DecodeError derives from std::exception, so this clause has to come before the general one.
    // Otherwise bad input would be reported as a handler failure.
    return Fail(Status::Corruption("demo frame at tick " + std::to_string(frame_tick_) + ", offset " +
                                   std::to_string(frame_offset_) + ": " + e.what()));
  } catch (const std::bad_alloc&) {
    // Counted as corruption because sizes taken from the input decide how much the decoders
    // allocate.
    return Fail(Status::Corruption("demo frame at offset " + std::to_string(frame_offset_) + ": out of memory"));
  } catch (const std::exception& e) {
    return Fail(Status::Internal("demo handler failed at tick " + std::to_string(frame_tick_) + ": " + e.what()));
  }
}

Status DemoParser::ParseToEnd() {
  for (;;) {
    Result<bool> more = ParseNextFrame();
    if (!more.ok()) return more.status();
    if (!*more) return Status::OK();
  }
}

void DemoParser::HandleFrame(const Frame& frame) {
  switch (static_cast<DemoCommand>(frame.command)) {
    case DemoCommand::kFileHeader:
      header_ = ParseFileHeader(frame.payload);
      has_header_ = true;
      for (DemoHandler* h : handlers_) h->OnFileHeader(header_);
      break;
    case DemoCommand::kFileInfo:
      file_info_ = ParseFileInfo(frame.payload);
      for (DemoHandler* h : handlers_) h->OnFileInfo(file_info_);
      break;
    case DemoCommand::kSendTables:
      serializers_ = SerializerSet::Parse(ParseSendTablesData(frame.payload));
      InstallClasses();
      break;
    case DemoCommand::kClassInfo:
      class_infos_ = ParseClassInfo(frame.payload);
      InstallClasses();
      break;
    case DemoCommand::kStringTables:
      HandleStringTableSnapshot(frame.payload);
      break;
    case DemoCommand::kPacket:
    case DemoCommand::kSignonPacket:
      HandlePacket(ParsePacketData(frame.payload));
      break;
    case DemoCommand::kFullPacket: {
      FullPacketView full = ParseFullPacket(frame.payload);
      // The snapshot goes in first, so that the packet's messages already find the tables and
      // baselines that came with it.
      if (!full.string_tables.empty()) HandleStringTableSnapshot(full.string_tables);
      HandlePacket(full.packet_data);
      break;
    }
    default:
      // Everything else (sync tick, console commands, user commands, custom
      // data, spawn groups, animation data, unknown commands) is skipped by size.
      break;
  }
}

void DemoParser::InstallClasses() {
  // Called after the send tables and after the class infos. Whichever comes first returns here,
  // and the second one does the installation.
  if (!serializers_ || class_infos_.empty()) return;
  entities_.SetClasses(class_infos_, *serializers_);
  // Server info may have been handled before the classes existed, so its class limit is applied
  // again after SetClasses.
  if (has_server_info_) entities_.SetMaxClasses(server_info_.max_classes);
  // Baselines may have arrived before the classes.
  if (const StringTable* t = string_table("instancebaseline")) {
    for (const StringTableEntry& e : t->entries()) {
      int32_t id = 0;
      auto [p, ec] = std::from_chars(e.key.data(), e.key.data() + e.key.size(), id);
      // The whole key must be a number. "42" sets the baseline of class 42, while "42:1" stops at
      // the colon and is passed over, as are an empty key and a number too large for int32_t.
      if (ec == std::errc() && p == e.key.data() + e.key.size()) entities_.SetBaseline(id, e.value);
    }
  }
  for (DemoHandler* h : handlers_) h->OnClassesReady();
}

void DemoParser::HandlePacket(std::string_view data) {
  // A packet's game events come ahead of its tick message, yet belong to
  // that tick: the tick is known before any message is handled.
  for (BitReader scan(data); scan.bits_left() > 8;) {
    uint32_t type = scan.ReadUBitVar();
    uint32_t size = scan.ReadVarUInt32();
    if (uint64_t{size} * 8 > scan.bits_left()) break;  // reported by the pass below
    if (type == kNetTick) {
      // Copied out because a message inside a packet need not start on a byte boundary. The size
      // was checked against the remaining bits above, so the packet's length bounds this
      // allocation.
      std::string tick(size, '\0');
      scan.ReadBytes(size, reinterpret_cast<uint8_t*>(tick.data()));
      ingame_tick_ = ParseNetTick(tick);
      break;
    }
    scan.Skip(uint64_t{size} * 8);
  }
  if (options_.strict) strict_log_.set_tick(ingame_tick_);
  BitReader r(data);
  // The size varint alone takes at least 8 bits, so a rest of 8 bits or fewer cannot hold a
  // message and is taken as padding.
  while (r.bits_left() > 8) {
    uint32_t type = r.ReadUBitVar();
    uint32_t size = r.ReadVarUInt32();
    // Widened before multiplying: a size of 536870912 times 8 is 2^32, which would wrap to 0 in 32
    // bits and pass the check.
    if (uint64_t{size} * 8 > r.bits_left()) r.Fail("inner message beyond packet");
    std::string_view msg;
    // At bit 16 the message is viewed in place from byte 2. At bit 14 it is copied into
    // message_scratch_, which the next unaligned message overwrites, so code below must not keep
    // views into msg.
    if (r.position() % 8 == 0) {
      msg = data.substr(static_cast<size_t>(r.position() / 8), size);
      r.Skip(uint64_t{size} * 8);
    } else {
      message_scratch_.resize(size);
      r.ReadBytes(size, message_scratch_.data());
      msg = std::string_view(reinterpret_cast<const char*>(message_scratch_.data()), size);
    }
    HandleMessage(type, msg);
  }
}

void DemoParser::HandleMessage(uint32_t type, std::string_view msg) {
  switch (type) {
    case kNetTick:
      // The scan in HandlePacket has already set the tick, but handlers are told here, in message
      // order, after the events sent ahead of it.
      ingame_tick_ = ParseNetTick(msg);
      for (DemoHandler* h : handlers_) h->OnNetTick(ingame_tick_);
      break;
    case kSvcServerInfo:
      server_info_ = ParseServerInfo(msg);
      has_server_info_ = true;
      entities_.SetMaxClasses(server_info_.max_classes);
      for (DemoHandler* h : handlers_) h->OnServerInfo(server_info_);
      break;
    case kSvcCreateStringTable:
      HandleCreateStringTable(msg);
      break;
    case kSvcUpdateStringTable:
      HandleUpdateStringTable(msg);
      break;
    case kSvcClearAllStringTables:
      // Ends the life of pointers returned by string_table(). Tables created later count their ids
      // from 0 again, while players_ and the baselines already set stay as they are.
      tables_.clear();
      break;
    case kSvcPacketEntities:
      if (options_.decode_entities) HandlePacketEntities(msg);
      break;
    case kGameEventList:
      events_.SetDescriptors(msg);
      break;
    case kGameEvent:
      if (options_.strict) CheckEvent(msg);
      // Without handlers nobody would see the event, so the decoding is saved.
      if (!handlers_.empty() && events_.Decode(msg, &event_scratch_)) {
        for (DemoHandler* h : handlers_) h->OnGameEvent(event_scratch_);
      }
      break;
    default:
      break;  // skipped by size
  }
}

void DemoParser::CheckEvent(std::string_view msg) {
  std::string why = events_.Mismatch(msg);
  if (!why.empty()) {
    // The -1 stands in the place of an entity index, since this finding concerns no entity.
    strict_log_.Add(-1, std::move(why));
    return;
  }
  // A grenade's detonation is sent while its projectile still exists.
  GameEvent e;
  // "_detonate" has 9 characters. The length test comes first so that the subtraction cannot wrap:
  // "hegrenade_detonate" has 18, and its last 9 match.
  if (!events_.Decode(msg, &e) || e.name.size() < 9 || e.name.substr(e.name.size() - 9) != "_detonate") return;
  std::optional<Value> id = e.Get("entityid");
  int64_t index = 0;
  // With entity decoding off no packet fills the entity table, and every detonation would be filed
  // as a missing projectile.
  if (!id || !id->AsInteger(&index) || index <= 0 || !options_.decode_entities) return;
  const Entity* projectile = entities_.Get(static_cast<int32_t>(index));
  if (!projectile || !projectile->active()) {
    strict_log_.Add(static_cast<int32_t>(index), std::string(e.name) + " of a projectile that does not exist");
  }
}

void DemoParser::HandleCreateStringTable(std::string_view msg) {
  CreateStringTableView create = ParseCreateStringTable(msg);
  if (tables_.size() >= kMaxStringTables) throw DecodeError("too many string tables");
  std::string_view data = create.string_data;
  if (create.data_compressed) {
    size_t n = 0;
    // The order matters: the declared length is read and bounded first, and Uncompress allocates
    // its output only after that.
    if (!snappy::GetUncompressedLength(data.data(), data.size(), &n) || n > kMaxStringTableData ||
        !snappy::Uncompress(data.data(), data.size(), &inflate_scratch_)) {
      throw DecodeError("corrupt compressed string table " + std::string(create.name));
    }
    data = inflate_scratch_;
  }
  tables_.push_back(std::make_unique<StringTable>(create));
  changed_scratch_.clear();
  tables_.back()->Apply(data, create.num_entries, &changed_scratch_, strict());
  TableChanged(*tables_.back(), changed_scratch_);
}

void DemoParser::HandleUpdateStringTable(std::string_view msg) {
  UpdateStringTableView update = ParseUpdateStringTable(msg);
  // The id is a position in tables_: with three tables, 0 to 2 are accepted. The negative case is
  // tested before the cast, which would turn it into a huge number.
  if (update.table_id < 0 || static_cast<size_t>(update.table_id) >= tables_.size()) {
    throw DecodeError("update of unknown string table " + std::to_string(update.table_id));
  }
  StringTable& table = *tables_[static_cast<size_t>(update.table_id)];
  changed_scratch_.clear();
  table.Apply(update.string_data, update.num_changed_entries, &changed_scratch_, strict());
  TableChanged(table, changed_scratch_);
}

void DemoParser::HandleStringTableSnapshot(std::string_view msg) {
  for (const StringTableSnapshotView& snap : ParseStringTableSnapshot(msg)) {
    StringTable* table = nullptr;
    for (auto& t : tables_) {
      if (t->name() == snap.name) table = t.get();
    }
    // A table first seen in a snapshot is appended with default settings and so takes the next
    // free id.
    if (!table) {
      if (tables_.size() >= kMaxStringTables) throw DecodeError("too many string tables");
      CreateStringTableView create;
      create.name = snap.name;
      tables_.push_back(std::make_unique<StringTable>(create));
      table = tables_.back().get();
    }
    changed_scratch_.clear();
    for (size_t i = 0; i < snap.items.size(); ++i) {
      // An item's position in the snapshot is its entry index. Existing entries past the
      // snapshot's end are left alone, and each listed item is reported as changed even if its
      // value is the same.
      table->Set(static_cast<int>(i), snap.items[i].first, snap.items[i].second);
      changed_scratch_.push_back(static_cast<int>(i));
    }
    TableChanged(*table, changed_scratch_);
  }
}

void DemoParser::TableChanged(StringTable& table, const std::vector<int>& indexes) {
  // The parser's own use of a table comes before the handlers are told, so that they see the new
  // baselines and players. Each index must name an entry that exists.
  if (table.name() == "instancebaseline") {
    for (int i : indexes) {
      const StringTableEntry* e = table.Find(i);
      int32_t id = 0;
      auto [p, ec] = std::from_chars(e->key.data(), e->key.data() + e->key.size(), id);
      // Keys "class:n" are alternate baselines, which we do not use.
      if (ec == std::errc() && p == e->key.data() + e->key.size()) entities_.SetBaseline(id, e->value);
    }
  } else if (table.name() == "userinfo") {
    for (int i : indexes) {
      const StringTableEntry* e = table.Find(i);
      // An emptied slot is passed over, so players_ keeps the last player seen there.
      if (e->value.empty()) continue;
      PlayerInfo info = ParsePlayerInfo(e->value);
      players_[i] = info;
      for (DemoHandler* h : handlers_) h->OnPlayerInfo(i, players_[i]);
    }
  }
  for (DemoHandler* h : handlers_) h->OnStringTableChanged(table, indexes);
}

void DemoParser::HandlePacketEntities(std::string_view msg) {
  PacketEntitiesView view = ParsePacketEntities(msg);
  changes_scratch_.clear();
  paths_scratch_.clear();
  entities_.Apply(view, &changes_scratch_, &paths_scratch_);
  for (const EntityChange& c : changes_scratch_) {
    // Changes hold offsets into paths_scratch_, which stay right while that vector grows during
    // Apply. A change with offsets 4 to 7 covers three paths, and one with equal offsets gives an
    // empty span.
    std::span<const FieldPath> changed(paths_scratch_.data() + c.paths_begin, c.paths_end - c.paths_begin);
    for (DemoHandler* h : handlers_) h->OnEntity(c.ops, *c.entity, changed);
  }
  for (DemoHandler* h : handlers_) h->OnEntitiesApplied();
}

}  // namespace korvane::demo

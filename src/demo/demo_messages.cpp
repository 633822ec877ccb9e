/*
 * Turns protobuf wire bytes into plain records. Each parser walks its message once with a
 * ProtoReader, picks fields by number and passes over the rest with Skip, so unknown fields do no
 * harm. A field that is absent leaves the record's default in place, and a single-valued field
 * that occurs twice keeps the later value. Repeated submessages get a reader of their own and are
 * appended in wire order. The View records point into the input, so DemoParser has to use them
 * while that buffer is unchanged.
 */
#include <cmath>
#include "demo/demo_messages.h"

#include "demo/proto_reader.h"

namespace korvane::demo {

void ThrowDecodeError(const std::string& what) { throw DecodeError(what); }

namespace {

// Reads the only length-delimited field `want` of a message; empty when absent.
std::string_view BytesField(std::string_view buf, uint32_t want) {
  std::string_view out;
  ProtoReader r(buf);
  while (r.Next()) {
    // The wire type is tested along with the number, so a field with the wanted number but another
    // encoding is skipped, not read as a length and bytes.
    if (r.field() == want && r.wire() == ProtoReader::kBytes) {
      out = r.ReadBytes();
    } else {
      r.Skip();
    }
  }
  return out;
}

}  // namespace

// The text fields are std::string, so the header stays valid after the frame's payload is gone.
FileHeader ParseFileHeader(std::string_view buf) {
  FileHeader h;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: h.demo_file_stamp = r.ReadBytes(); break;
      case 2: h.patch_version = r.ReadInt32(); break;
      case 3: h.server_name = r.ReadBytes(); break;
      case 4: h.client_name = r.ReadBytes(); break;
      case 5: h.map_name = r.ReadBytes(); break;
      case 6: h.game_directory = r.ReadBytes(); break;
      case 11: h.demo_version_name = r.ReadBytes(); break;
      case 12: h.demo_version_guid = r.ReadBytes(); break;
      case 13: h.build_num = r.ReadInt32(); break;
      case 14: h.game = r.ReadBytes(); break;
      case 15: h.server_start_tick = r.ReadInt32(); break;
      default: r.Skip();
    }
  }
  return h;
}

FileInfo ParseFileInfo(std::string_view buf) {
  FileInfo f;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: f.playback_time = r.ReadFloat(); break;
      case 2: f.playback_ticks = r.ReadInt32(); break;
      case 3: f.playback_frames = r.ReadInt32(); break;
      default: r.Skip();
    }
  }
  return f;
}

// An absent player slot stays at -1, which keeps it apart from slot 0.
ServerInfo ParseServerInfo(std::string_view buf) {
  ServerInfo s;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: s.protocol = r.ReadInt32(); break;
      case 4: s.is_hltv = r.ReadBool(); break;
      case 10: s.max_clients = r.ReadInt32(); break;
      case 11: s.max_classes = r.ReadInt32(); break;
      case 12: s.player_slot = r.ReadInt32(); break;
      case 13: {
        // Seconds per tick feed every clock conversion: anything but a
        // finite value in (0, 1] counts as missing.
        float ti = r.ReadFloat();
        // 0.015625 is kept and makes tick_rate() 64. A value of 64 or NaN becomes 0, which
        // tick_rate() reports as an unknown rate.
        s.tick_interval = std::isfinite(ti) && ti > 0 && ti <= 1 ? ti : 0;
        break;
      }
      case 14: s.game_dir = r.ReadBytes(); break;
      case 15: s.map_name = r.ReadBytes(); break;
      case 17: s.host_name = r.ReadBytes(); break;
      default: r.Skip();
    }
  }
  return s;
}

// Owns its name, so DemoParser can keep the record in players_ whatever later happens to the table
// entry it was parsed from.
PlayerInfo ParsePlayerInfo(std::string_view buf) {
  PlayerInfo p;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: p.name = r.ReadBytes(); break;
      case 2: p.xuid = r.ReadFixed64(); break;
      case 3: p.user_id = r.ReadInt32(); break;
      case 4: p.steam_id = r.ReadFixed64(); break;
      case 5: p.fake_player = r.ReadBool(); break;
      case 6: p.is_hltv = r.ReadBool(); break;
      default: r.Skip();
    }
  }
  return p;
}

std::vector<ServerClassInfo> ParseClassInfo(std::string_view buf) {
  std::vector<ServerClassInfo> out;
  ProtoReader r(buf);
  while (r.Next()) {
    if (r.field() != 1) {
      r.Skip();
      continue;
    }
    ServerClassInfo c;
    // The inner reader sees only this entry's bytes, so its fields 1 and 2 cannot be confused with
    // field 1 of the outer message.
    ProtoReader cr(r.ReadBytes());
    while (cr.Next()) {
      switch (cr.field()) {
        case 1: c.id = cr.ReadInt32(); break;
        case 2: c.network_name = cr.ReadBytes(); break;
        default: cr.Skip();
      }
    }
    // An entry is appended even when fields are missing; without an id it counts as class 0.
    out.push_back(std::move(c));
  }
  return out;
}

// Leaves string_data as it came, compressed or not. HandleCreateStringTable looks at
// data_compressed and inflates the bytes before they are applied.
CreateStringTableView ParseCreateStringTable(std::string_view buf) {
  CreateStringTableView t;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: t.name = r.ReadBytes(); break;
      case 2: t.num_entries = r.ReadInt32(); break;
      case 3: t.user_data_fixed_size = r.ReadBool(); break;
      case 4: t.user_data_size = r.ReadInt32(); break;
      case 5: t.user_data_size_bits = r.ReadInt32(); break;
      case 6: t.flags = r.ReadInt32(); break;
      case 7: t.string_data = r.ReadBytes(); break;
      case 8: t.uncompressed_size = r.ReadInt32(); break;
      case 9: t.data_compressed = r.ReadBool(); break;
      case 10: t.using_varint_bitcounts = r.ReadBool(); break;
      default: r.Skip();
    }
  }
  return t;
}

// An absent table_id reads as 0, which HandleUpdateStringTable takes as the first table in its
// list.
UpdateStringTableView ParseUpdateStringTable(std::string_view buf) {
  UpdateStringTableView t;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: t.table_id = r.ReadInt32(); break;
      case 2: t.num_changed_entries = r.ReadInt32(); break;
      case 3: t.string_data = r.ReadBytes(); break;
      default: r.Skip();
    }
  }
  return t;
}

// Parses only the envelope. entity_data stays an undecoded view that EntityTable::Apply works
// through, so the message buffer must last until then.
PacketEntitiesView ParsePacketEntities(std::string_view buf) {
  PacketEntitiesView p;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: p.max_entries = r.ReadInt32(); break;
      case 2: p.updated_entries = r.ReadInt32(); break;
      case 3: p.is_delta = r.ReadBool(); break;
      case 7: p.entity_data = r.ReadBytes(); break;
      case 16: p.has_pvs_vis_bits = r.ReadUInt32(); break;
      default: r.Skip();
    }
  }
  return p;
}

// Goes three levels deep: snapshot, table, item. All names, keys and values are views into buf.
std::vector<StringTableSnapshotView> ParseStringTableSnapshot(std::string_view buf) {
  std::vector<StringTableSnapshotView> out;
  ProtoReader r(buf);
  while (r.Next()) {
    if (r.field() != 1) {
      r.Skip();
      continue;
    }
    StringTableSnapshotView t;
    ProtoReader tr(r.ReadBytes());
    while (tr.Next()) {
      if (tr.field() == 1) {
        t.name = tr.ReadBytes();
      } else if (tr.field() == 2) {
        // Declared per item, so an item without a key or value gets an empty one and not that of
        // the item before it.
        std::string_view key, value;
        ProtoReader ir(tr.ReadBytes());
        while (ir.Next()) {
          if (ir.field() == 1) key = ir.ReadBytes();
          else if (ir.field() == 2) value = ir.ReadBytes();
          else ir.Skip();
        }
        // Order matters here: HandleStringTableSnapshot uses an item's position as its entry
        // index, so even an empty item has to be kept.
        t.items.emplace_back(key, value);
      } else {
        tr.Skip();
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

FullPacketView ParseFullPacket(std::string_view buf) {
  FullPacketView f;
  ProtoReader r(buf);
  while (r.Next()) {
    if (r.field() == 1) f.string_tables = r.ReadBytes();
    else if (r.field() == 2) f.packet_data = ParsePacketData(r.ReadBytes());
    else r.Skip();
  }
  return f;
}

// Without the field the result is an empty view, for which HandlePacket runs no messages.
std::string_view ParsePacketData(std::string_view buf) { return BytesField(buf, 3); }
std::string_view ParseSendTablesData(std::string_view buf) { return BytesField(buf, 1); }

// Returns a plain number, 0 when the field is absent, so the caller may drop the buffer at once.
uint32_t ParseNetTick(std::string_view buf) {
  uint32_t tick = 0;
  ProtoReader r(buf);
  while (r.Next()) {
    if (r.field() == 1) tick = r.ReadUInt32();
    else r.Skip();
  }
  return tick;
}

}  // namespace korvane::demo

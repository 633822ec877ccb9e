#include "signon_writer.h"

#include <snappy.h>

#include "demo/demo_messages.h"
#include "demo/proto_reader.h"
#include "demo/string_table.h"
#include "entity_writer.h"
#include "proto_writer.h"

namespace korvane::forge {
namespace {

using demo::DemoCommand;

std::string Field(uint32_t field, std::string_view bytes) {
  ProtoWriter w;
  w.Bytes(field, bytes);
  return w.Take();
}

std::string FloatField(uint32_t field, float v) {
  ProtoWriter w;
  w.Float(field, v);
  return w.Take();
}

// The template's recording player is written into the controller class's
// baseline; left there, every controller would begin as that player, and a
// parser that registers players from baselines would list one extra.
const std::vector<std::string> kControllerIdentity = {
    "m_iszPlayerName", "m_steamID",      "m_hPawn",          "m_hPlayerPawn",
    "m_hObserverPawn", "m_szCrosshairCodes", "m_hOriginalControllerOfCurrentPawn"};

// What the rewrite needs besides the script: the controller class's key in
// the baseline table and its baseline without the recording player.
struct Baseline {
  std::string key;
  std::string data;
};

Baseline ControllerBaseline(const TemplateDemo& t) {
  auto id = t.class_ids.find("CCSPlayerController");
  const demo::Serializer* s = t.SerializerOf("CCSPlayerController");
  if (id == t.class_ids.end() || !s || !t.baselines.count(id->second)) return {};
  return {std::to_string(id->second), WithoutProperties(*s, t.baselines.at(id->second), kControllerIdentity)};
}

// String table entries as table data: consecutive indexes from 0, no key
// history, value lengths as ubitvar byte counts (uncompressed when the
// table's flags allow compressed values).
std::string TableData(const std::vector<std::pair<std::string, std::string>>& entries, int32_t flags) {
  BitWriter w;
  for (const auto& [key, value] : entries) {
    w.WriteBool(true);   // next index
    w.WriteBool(true);   // has key
    w.WriteBool(false);  // no history prefix
    w.WriteString(key);
    w.WriteBool(true);  // has value
    if (flags & 1) w.WriteBool(false);
    w.WriteUBitVar(static_cast<uint32_t>(value.size()));
    w.WriteBytes(value);
  }
  return w.bytes();
}

std::string CreateTable(const demo::CreateStringTableView& c, const std::vector<std::pair<std::string, std::string>>& entries) {
  ProtoWriter w;
  w.Bytes(1, c.name);
  w.Int32(2, static_cast<int32_t>(entries.size()));
  w.Bool(3, false);
  w.Int32(4, 0);
  w.Int32(5, 0);
  w.Int32(6, c.flags);
  std::string data = TableData(entries, c.flags);
  w.Bytes(7, data);
  w.Int32(8, static_cast<int32_t>(data.size()));
  w.Bool(9, false);
  w.Bool(10, true);
  return w.Take();
}

std::vector<std::pair<std::string, std::string>> UserInfoEntries(const Script& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < s.players.size(); ++i) out.emplace_back(std::to_string(i), PlayerInfoMessage(s, static_cast<int>(i)));
  return out;
}

std::string RewriteCreateTable(const std::string& body, const Script& s, const Baseline& controller) {
  demo::CreateStringTableView c = demo::ParseCreateStringTable(body);
  if (c.name == "userinfo") {
    demo::CreateStringTableView plain = c;
    plain.flags = 0;
    return CreateTable(plain, UserInfoEntries(s));
  }
  if (c.name != "instancebaseline" || controller.key.empty()) return body;
  std::string data(c.string_data);
  if (c.data_compressed) {
    std::string out;
    if (!snappy::Uncompress(data.data(), data.size(), &out)) throw demo::DecodeError("bad baseline table");
    data = std::move(out);
  }
  demo::StringTable table(c);
  std::vector<int> changed;
  table.Apply(data, c.num_entries, &changed);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const demo::StringTableEntry& e : table.entries()) {
    entries.emplace_back(e.key, e.key == controller.key ? controller.data : e.value);
  }
  return CreateTable(c, entries);
}

std::string RewriteSignonPacket(const RawFrame& f, const Script& s, const Baseline& controller) {
  std::vector<InnerMessage> messages;
  SplitPacket(demo::ParsePacketData(f.payload), &messages);
  PacketBuilder p;
  for (InnerMessage& m : messages) {
    if (m.type == demo::kSvcServerInfo) {
      m.body = ReplaceField(m.body, 15, Field(15, s.map));
      float interval = s.tick_interval ? *s.tick_interval : 1.0f / static_cast<float>(s.tickrate);
      m.body = ReplaceField(m.body, 13, FloatField(13, interval));
    } else if (m.type == demo::kSvcCreateStringTable) {
      m.body = RewriteCreateTable(m.body, s, controller);
    }
    p.Add(m.type, m.body);
  }
  return p.Build();
}

// A snapshot table (name 1, items 2 of {str 1, data 2}, client-side items 3,
// flags 4) with the controller's baseline item replaced.
std::string WithControllerBaseline(std::string_view table, const Baseline& controller) {
  ProtoWriter t;
  demo::ProtoReader r(table);
  while (r.Next()) {
    if (r.wire() == demo::ProtoReader::kVarint) {
      t.Varint(r.field(), r.ReadUInt64());
      continue;
    }
    if (r.wire() != demo::ProtoReader::kBytes) {
      r.Skip();
      continue;
    }
    uint32_t field = r.field();
    std::string_view bytes = r.ReadBytes();
    std::string_view key;
    if (field == 2) {
      demo::ProtoReader ir(bytes);
      while (ir.Next()) {
        if (ir.field() == 1) key = ir.ReadBytes();
        else ir.Skip();
      }
    }
    if (field == 2 && key == controller.key) {
      ProtoWriter item;
      item.Bytes(1, key);
      item.Bytes(2, controller.data);
      t.Bytes(2, item.data());
    } else {
      t.Bytes(field, bytes);
    }
  }
  return t.Take();
}

// CDemoStringTables: tables (1) of {name (1), items (2) of {str (1), data (2)}}.
std::string RewriteSnapshot(const std::string& payload, const Script& s, const Baseline& controller) {
  ProtoWriter out;
  demo::ProtoReader r(payload);
  while (r.Next()) {
    if (r.field() != 1) {
      r.Skip();
      continue;
    }
    std::string_view table = r.ReadBytes();
    demo::ProtoReader tr(table);
    std::string_view name;
    while (tr.Next()) {
      if (tr.field() == 1) name = tr.ReadBytes();
      else tr.Skip();
    }
    if (name == "instancebaseline" && !controller.key.empty()) {
      out.Bytes(1, WithControllerBaseline(table, controller));
      continue;
    }
    if (name != "userinfo") {
      out.Bytes(1, table);
      continue;
    }
    ProtoWriter t;
    t.Bytes(1, "userinfo");
    for (size_t i = 0; i < s.players.size(); ++i) {
      ProtoWriter item;
      item.Bytes(1, std::to_string(i));
      item.Bytes(2, PlayerInfoMessage(s, static_cast<int>(i)));
      t.Bytes(2, item.data());
    }
    out.Bytes(1, t.data());
  }
  return out.Take();
}

}  // namespace

std::string PlayerInfoMessage(const Script& s, int slot) {
  const ScriptPlayer& p = s.players[static_cast<size_t>(slot)];
  // The game gives each bot, in slot order, a SteamID of its own in the
  // anonymous game server range (account type 4, instance 1), but no xuid.
  uint64_t steamid = p.steamid;
  if (p.bot) {
    steamid = kBotSteamIdBase;
    for (int i = 0; i < slot; ++i) steamid += s.players[static_cast<size_t>(i)].bot ? 1 : 0;
  }
  ProtoWriter w;
  w.Bytes(1, p.name);
  w.Fixed64(2, p.bot ? 0 : p.steamid);
  w.Int32(3, slot);
  w.Fixed64(4, steamid);
  w.Bool(5, p.bot);
  w.Bool(6, false);
  return w.Take();
}

int WriteSignon(const TemplateDemo& t, const Script& s, DemoWriter& out) {
  int frames = 0;
  Baseline controller = ControllerBaseline(t);
  for (const RawFrame& f : t.signon) {
    // Each frame is stored as the recording stored it: the header plain,
    // small signon packets plain, the big tables compressed.
    DemoWriter::Packing packing = f.compressed ? DemoWriter::Packing::kSnappy : DemoWriter::Packing::kPlain;
    switch (static_cast<DemoCommand>(f.command)) {
      case DemoCommand::kFileHeader: out.Frame(f.command, f.tick, ReplaceField(f.payload, 5, Field(5, s.map)), packing); break;
      case DemoCommand::kSignonPacket: out.Frame(f.command, f.tick, RewriteSignonPacket(f, s, controller), packing); break;
      case DemoCommand::kStringTables: out.Frame(f.command, f.tick, RewriteSnapshot(f.payload, s, controller), packing); break;
      default: out.Frame(f.command, f.tick, f.payload, packing); break;
    }
    ++frames;
  }
  return frames;
}

}  // namespace korvane::forge

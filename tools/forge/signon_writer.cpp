#include "signon_writer.h"

#include "demo/demo_messages.h"
#include "demo/proto_reader.h"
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

// The userinfo table's entries as string-table update data: consecutive
// indexes, key = slot number, value length as a ubitvar byte count.
std::string UserInfoTableData(const Script& s) {
  BitWriter w;
  for (size_t i = 0; i < s.players.size(); ++i) {
    w.WriteBool(true);   // next index
    w.WriteBool(true);   // has key
    w.WriteBool(false);  // no history prefix
    w.WriteString(std::to_string(i));
    std::string value = PlayerInfoMessage(s.players[i], static_cast<int>(i));
    w.WriteBool(true);  // has value
    w.WriteUBitVar(static_cast<uint32_t>(value.size()));
    w.WriteBytes(value);
  }
  return w.bytes();
}

std::string RewriteCreateTable(const std::string& body, const Script& s) {
  demo::CreateStringTableView c = demo::ParseCreateStringTable(body);
  if (c.name != "userinfo") return body;
  ProtoWriter w;
  w.Bytes(1, "userinfo");
  w.Int32(2, static_cast<int32_t>(s.players.size()));
  w.Bool(3, false);
  w.Int32(4, 0);
  w.Int32(5, 0);
  w.Int32(6, 0);
  std::string data = UserInfoTableData(s);
  w.Bytes(7, data);
  w.Int32(8, static_cast<int32_t>(data.size()));
  w.Bool(9, false);
  w.Bool(10, true);
  return w.Take();
}

std::string RewriteSignonPacket(const RawFrame& f, const Script& s) {
  std::vector<InnerMessage> messages;
  SplitPacket(demo::ParsePacketData(f.payload), &messages);
  PacketBuilder p;
  for (InnerMessage& m : messages) {
    if (m.type == demo::kSvcServerInfo) {
      m.body = ReplaceField(m.body, 15, Field(15, s.map));
      m.body = ReplaceField(m.body, 13, FloatField(13, 1.0f / static_cast<float>(s.tickrate)));
    } else if (m.type == demo::kSvcCreateStringTable) {
      m.body = RewriteCreateTable(m.body, s);
    }
    p.Add(m.type, m.body);
  }
  return p.Build();
}

// CDemoStringTables: tables (1) of {name (1), items (2) of {str (1), data (2)}}.
std::string RewriteSnapshot(const std::string& payload, const Script& s) {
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
    if (name != "userinfo") {
      out.Bytes(1, table);
      continue;
    }
    ProtoWriter t;
    t.Bytes(1, "userinfo");
    for (size_t i = 0; i < s.players.size(); ++i) {
      ProtoWriter item;
      item.Bytes(1, std::to_string(i));
      item.Bytes(2, PlayerInfoMessage(s.players[i], static_cast<int>(i)));
      t.Bytes(2, item.data());
    }
    out.Bytes(1, t.data());
  }
  return out.Take();
}

}  // namespace

std::string PlayerInfoMessage(const ScriptPlayer& p, int slot) {
  ProtoWriter w;
  w.Bytes(1, p.name);
  w.Fixed64(2, p.steamid);
  w.Int32(3, slot);
  w.Fixed64(4, p.steamid);
  w.Bool(5, p.bot);
  w.Bool(6, false);
  return w.Take();
}

int WriteSignon(const TemplateDemo& t, const Script& s, DemoWriter& out) {
  int frames = 0;
  for (const RawFrame& f : t.signon) {
    switch (static_cast<DemoCommand>(f.command)) {
      case DemoCommand::kFileHeader: out.Frame(f.command, f.tick, ReplaceField(f.payload, 5, Field(5, s.map))); break;
      case DemoCommand::kSignonPacket: out.Frame(f.command, f.tick, RewriteSignonPacket(f, s)); break;
      case DemoCommand::kStringTables: out.Frame(f.command, f.tick, RewriteSnapshot(f.payload, s)); break;
      default: out.Frame(f.command, f.tick, f.payload); break;
    }
    ++frames;
  }
  return frames;
}

}  // namespace korvane::forge

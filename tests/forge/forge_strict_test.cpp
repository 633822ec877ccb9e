// The decoder's strict reading against small recordings that each carry one
// thing the game never writes, on the template's own signon: the strict
// reading files it with its tick and entity, the normal reading reads the
// same file as before and files nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "demo/demo_parser.h"
#include "demo_writer.h"
#include "entity_world.h"
#include "event_writer.h"
#include "match_simulation.h"
#include "proto_writer.h"
#include "signon_writer.h"
#include "template_demo.h"

namespace korvane::forge {
namespace {

const std::string kTemplate = std::string(KORVANE_DEMOS_DIR) + "/14160.dem";
constexpr int32_t kFirstTick = 5000;

// Packet contents of one tick: game events and an entity message.
struct Tick {
  std::vector<std::pair<uint32_t, std::string>> messages;  // ahead of the tick message
  std::function<void(PacketEntitiesBuilder&)> entities;
  std::string raw_entities;  // a hand-made entity message instead
};

class StrictReading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = LoadTemplate(kTemplate);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    template_ = std::move(*t).release();
  }
  static void TearDownTestSuite() { delete template_; }

  // Writes the signon, a first packet creating two teams (70, 71) and a
  // controller (1), then one packet per tick of `ticks`.
  std::string Craft(const std::string& name, const std::vector<Tick>& ticks) {
    std::string path = (std::filesystem::temp_directory_path() / ("korvane-strict-" + name + ".dem")).string();
    const TemplateDemo& t = *template_;
    Script s;
    s.players.push_back({"Crafted", 76561198000000001ull, false, 2});
    DemoWriter out(path, DemoWriter::Options());
    int frames = WriteSignon(t, s, out);
    EntityWorld world(t);
    world.Create(70, "CCSTeam");
    world.Create(71, "CCSTeam");
    world.Create(1, "CCSPlayerController");
    std::vector<Tick> all = {Tick{}};
    all.insert(all.end(), ticks.begin(), ticks.end());
    for (size_t i = 0; i < all.size(); ++i) {
      PacketBuilder p;
      for (const auto& [type, body] : all[i].messages) p.Add(type, body);
      p.Add(demo::kNetTick, internal::NetTick(static_cast<uint32_t>(kFirstTick + i)));
      if (!all[i].raw_entities.empty()) {
        p.Add(demo::kSvcPacketEntities, all[i].raw_entities);
      } else {
        PacketEntitiesBuilder entities(t.class_id_bits);
        if (i == 0) world.Flush(&entities);
        if (all[i].entities) all[i].entities(entities);
        p.Add(demo::kSvcPacketEntities, entities.Build(i != 0, 2048));
      }
      out.Frame(static_cast<uint32_t>(demo::DemoCommand::kPacket), static_cast<int32_t>(i), p.Build());
      ++frames;
    }
    EXPECT_TRUE(out.Finish(static_cast<int32_t>(all.size()), 1.0f / 64, frames + 2).ok());
    return path;
  }

  static demo::StrictLog Read(const std::string& path, bool strict) {
    std::ifstream in(path, std::ios::binary);
    demo::DemoParserOptions options;
    options.strict = strict;
    demo::DemoParser parser(demo::StreamSource(in), options);
    Status st = parser.ParseToEnd();
    EXPECT_TRUE(st.ok()) << st.ToString();
    return parser.strict_log();
  }

  static const demo::Serializer& TeamSerializer() { return *template_->SerializerOf("CCSTeam"); }
  static int32_t TeamClass() { return template_->class_ids.at("CCSTeam"); }

  static TemplateDemo* template_;
};

TemplateDemo* StrictReading::template_ = nullptr;

struct Fault {
  std::string name;
  std::vector<Tick> ticks;
  int32_t entity;        // the index the report names (-1: none)
  std::string what;      // a part of its text
};

TEST_F(StrictReading, EachFaultIsFiledWithItsTickAndEntityAndReadAsBefore) {
  const TemplateDemo& t = *template_;
  // A team's member list holds no entries; element 5 lies beyond its length.
  std::optional<demo::FieldPath> members = TeamSerializer().Resolve("m_aPlayers");
  ASSERT_TRUE(members.has_value());
  demo::FieldPath beyond = *members;
  beyond.indexes[static_cast<size_t>(++beyond.last)] = 5;

  ProtoWriter unknown_event;
  unknown_event.Int32(2, 31999);
  ProtoWriter short_event;
  short_event.Int32(2, t.events.FindByName("round_start")->id);
  std::string detonate = GameEventBuilder(t.events, "smokegrenade_detonate").Int("entityid", 500).Int("x", 1).Build();

  // String table 0 gets an entry far past its end (no key, no value).
  BitWriter table_bits;
  table_bits.WriteBool(false);
  table_bits.WriteVarUInt32(59999);
  table_bits.WriteBool(false);
  table_bits.WriteBool(false);
  ProtoWriter table_update;
  table_update.Int32(1, 0);
  table_update.Int32(2, 1);
  table_update.Bytes(3, table_bits.bytes());

  // An update of team 70 that sets nothing, followed by two stray bytes.
  BitWriter stray;
  stray.WriteUBitVar(70);
  stray.WriteBits(0, 2);
  EncodeFields(TeamSerializer(), {}, stray);
  stray.WriteBits(0xA5A5, 16);
  ProtoWriter stray_message;
  stray_message.Int32(1, 2048);
  stray_message.Int32(2, 1);
  stray_message.Bool(3, true);
  stray_message.Bytes(7, stray.bytes());

  const std::vector<Fault> faults = {
      {"delete-missing", {Tick{{}, [](PacketEntitiesBuilder& b) { b.Delete(300); }, {}}}, 300, "delete of a missing entity"},
      {"create-over-live",
       {Tick{{}, [&](PacketEntitiesBuilder& b) { b.Create(70, TeamClass(), 7, TeamSerializer(), {}); }, {}}},
       70,
       "create over a live entity"},
      {"update-after-leave",
       {Tick{{}, [](PacketEntitiesBuilder& b) { b.Leave(71); }, {}},
        Tick{{}, [&](PacketEntitiesBuilder& b) { b.Update(71, TeamSerializer(), {{*members, PropValue::Of(demo::Value::UInt32(0))}}); }, {}}},
       71,
       "update of an entity that left"},
      {"path-beyond-length",
       {Tick{{}, [&](PacketEntitiesBuilder& b) { b.Update(70, TeamSerializer(), {{beyond, PropValue::Of(demo::Value::UInt64(1))}}); }, {}}},
       70,
       "beyond a variable array's length"},
      {"unknown-event", {Tick{{{demo::kGameEvent, unknown_event.Take()}}, {}, {}}}, -1, "has no descriptor"},
      {"short-event", {Tick{{{demo::kGameEvent, short_event.Take()}}, {}, {}}}, -1, "carries 0 keys"},
      {"detonate-without-projectile", {Tick{{{demo::kGameEvent, detonate}}, {}, {}}}, 500, "of a projectile that does not exist"},
      {"table-entry-beyond-end", {Tick{{{demo::kSvcUpdateStringTable, table_update.Take()}}, {}, {}}}, -1, "beyond the table's"},
      {"entity-data-left-over", {Tick{{}, {}, stray_message.Take()}}, -1, "bits left after 1 entries"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    std::string path = Craft(f.name, f.ticks);
    EXPECT_EQ(Read(path, false).count(), 0u);
    demo::StrictLog log = Read(path, true);
    ASSERT_EQ(log.count(), 1u);
    const demo::StrictReport& r = log.reports()[0];
    EXPECT_EQ(r.entity, f.entity);
    EXPECT_NE(r.what.find(f.what), std::string::npos) << r.what;
    // The fault sits in the last packet: its tick is the last one written.
    EXPECT_EQ(r.tick, static_cast<uint32_t>(kFirstTick + f.ticks.size()));
    std::filesystem::remove(path);
  }
}

TEST_F(StrictReading, ACleanCraftedRecordingHasNoReport) {
  std::string path = Craft("clean", {Tick{{}, [&](PacketEntitiesBuilder& b) { b.Delete(71); }, {}},
                                     Tick{{}, [&](PacketEntitiesBuilder& b) { b.Create(71, TeamClass(), 2, TeamSerializer(), {}); }, {}}});
  EXPECT_EQ(Read(path, true).count(), 0u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvane::forge

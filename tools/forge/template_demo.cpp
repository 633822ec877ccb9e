#include "template_demo.h"

#include <snappy.h>

#include <cmath>
#include <fstream>

#include "demo/bit_reader.h"
#include "demo/demo_parser.h"
#include "demo/frame_reader.h"
#include "demo/proto_reader.h"
#include "demo/string_table.h"

namespace korvane::forge {
namespace {

using demo::DemoCommand;

// Baselines travel in the "instancebaseline" string table, created in a
// signon packet; we decode it with the decoder's own table code.
void ReadBaselines(const InnerMessage& m, TemplateDemo* t) {
  demo::CreateStringTableView create = demo::ParseCreateStringTable(m.body);
  if (create.name != "instancebaseline") return;
  std::string data(create.string_data);
  if (create.data_compressed) {
    std::string out;
    if (!snappy::Uncompress(data.data(), data.size(), &out)) throw demo::DecodeError("bad baseline table");
    data = out;
  }
  demo::StringTable table(create);
  std::vector<int> changed;
  table.Apply(data, create.num_entries, &changed);
  for (const demo::StringTableEntry& e : table.entries()) {
    if (!e.key.empty() && e.key.find(':') == std::string::npos) t->baselines[std::stoi(e.key)] = e.value;
  }
}

void ReadSignonPacket(const RawFrame& f, TemplateDemo* t) {
  std::vector<InnerMessage> messages;
  SplitPacket(demo::ParsePacketData(f.payload), &messages);
  for (const InnerMessage& m : messages) {
    if (m.type == demo::kSvcServerInfo) t->server_info = demo::ParseServerInfo(m.body);
    if (m.type == demo::kGameEventList) t->events.SetDescriptors(m.body);
    if (m.type == demo::kSvcCreateStringTable) ReadBaselines(m, t);
  }
}

void ReadFrame(const RawFrame& f, TemplateDemo* t) {
  switch (static_cast<DemoCommand>(f.command)) {
    case DemoCommand::kFileHeader: t->header = demo::ParseFileHeader(f.payload); break;
    case DemoCommand::kSendTables: t->serializers = demo::SerializerSet::Parse(demo::ParseSendTablesData(f.payload)); break;
    case DemoCommand::kClassInfo:
      for (const demo::ServerClassInfo& c : demo::ParseClassInfo(f.payload)) t->class_ids[c.network_name] = c.id;
      break;
    case DemoCommand::kSignonPacket: ReadSignonPacket(f, t); break;
    default: break;
  }
}

bool IsEntityHandle(const std::string& name, const demo::Value& v) {
  size_t dot = name.rfind('.');
  std::string_view last = std::string_view(name).substr(dot == std::string::npos ? 0 : dot + 1);
  // Model and resource handles are 64-bit hashes; entity handles fit 32 bits.
  return last.substr(0, 3) == "m_h" && v.type == demo::ValueType::kUInt64 && v.u64 <= 0xFFFFFFFFull;
}

// Every property of an entity that its serializer can name again.
std::vector<std::pair<std::string, PropValue>> PropertiesOf(const demo::Entity& e, bool keep_handles) {
  std::vector<std::pair<std::string, PropValue>> props;
  const demo::Serializer& s = *e.server_class().serializer;
  e.ForEachProperty([&](const std::string& name, const demo::Value& v) {
    if (!ResolveProperty(s, name)) return;
    if (v.type == demo::ValueType::kString) props.emplace_back(name, PropValue::String(std::string(v.str)));
    else if (!keep_handles && IsEntityHandle(name, v)) props.emplace_back(name, PropValue::Of(demo::Value::UInt64(demo::kInvalidHandle)));
    else props.emplace_back(name, PropValue::Of(v));
  });
  return props;
}

// Takes the world as the first entity message makes it.
class SignonWorld : public demo::DemoHandler {
 public:
  SignonWorld(const demo::DemoParser& p, TemplateDemo* t) : p_(p), t_(t) {}
  void OnEntitiesApplied() override {
    if (done_) return;
    done_ = true;
    for (const auto& e : p_.entities().entities()) {
      if (!e || !e->server_class().serializer) continue;
      t_->population.push_back({e->index(), e->class_name(), e->serial(), PropertiesOf(*e, true)});
    }
  }

 private:
  const demo::DemoParser& p_;
  TemplateDemo* t_;
  bool done_ = false;
};

// The recording's entities at its last frame, richest per class, and its
// world at sign-on.
Status ReadLive(const std::string& path, TemplateDemo* t) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::IOError("cannot open template " + path);
  demo::DemoParser parser(demo::StreamSource(in));
  SignonWorld signon(parser, t);
  parser.AddHandler(&signon);
  for (;;) {
    Result<bool> more = parser.ParseNextFrame();
    if (!more.ok()) return more.status();
    if (!*more) break;
  }
  for (const auto& e : parser.entities().entities()) {
    if (!e || !e->server_class().serializer) continue;
    std::vector<std::pair<std::string, PropValue>> props = PropertiesOf(*e, false);
    auto& kept = t->live[e->class_name()];
    if (props.size() > kept.size()) kept = std::move(props);
  }
  return Status::OK();
}

}  // namespace

const demo::Serializer* TemplateDemo::SerializerOf(const std::string& class_name) const {
  return serializers ? serializers->Find(class_name) : nullptr;
}

void SplitPacket(std::string_view data, std::vector<InnerMessage>* out) {
  demo::BitReader r(data);
  while (r.bits_left() > 8) {
    InnerMessage m;
    m.type = r.ReadUBitVar();
    uint32_t size = r.ReadVarUInt32();
    if (uint64_t{size} * 8 > r.bits_left()) r.Fail("inner message beyond packet");
    m.body.resize(size);
    r.ReadBytes(size, reinterpret_cast<uint8_t*>(m.body.data()));
    out->push_back(std::move(m));
  }
}

Result<std::unique_ptr<TemplateDemo>> LoadTemplate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::IOError("cannot open template " + path);
  auto t = std::make_unique<TemplateDemo>();
  try {
    demo::FrameReader reader(demo::StreamSource(in));
    reader.ReadSignature();
    demo::Frame frame;
    while (reader.Next(&frame)) {
      if (frame.command == static_cast<uint32_t>(DemoCommand::kPacket) ||
          frame.command == static_cast<uint32_t>(DemoCommand::kFullPacket) ||
          frame.command == static_cast<uint32_t>(DemoCommand::kStop)) {
        break;
      }
      RawFrame raw{frame.command, frame.tick, std::string(frame.payload), frame.compressed};
      ReadFrame(raw, t.get());
      t->signon.push_back(std::move(raw));
    }
  } catch (const demo::DecodeError& e) {
    return Status::Corruption("template " + path + ": " + e.what());
  }
  if (!t->serializers || t->class_ids.empty()) return Status::Corruption("template " + path + " lacks classes");
  int32_t max_classes = t->server_info.max_classes > 0 ? t->server_info.max_classes
                                                       : static_cast<int32_t>(t->class_ids.size());
  t->class_id_bits = static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(max_classes)))) + 1;
  Status live = ReadLive(path, t.get());
  if (!live.ok()) return Status::Corruption("template " + path + ": " + live.message());
  return t;
}

}  // namespace korvane::forge

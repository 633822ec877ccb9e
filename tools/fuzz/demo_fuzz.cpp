// libFuzzer target for the demo decoder.
//
// An input that starts with the demo signature is parsed as a whole demo
// (seed with real recordings); any other input drives one lower decoder,
// chosen by its first byte: field paths, string table entries, or the
// protobuf messages (header, server info, packet entities, send tables, game
// event list). Every input must end in success or a DecodeError / Status,
// never in a crash, leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "demo/demo_parser.h"
#include "demo/field_path.h"
#include "demo/game_event.h"
#include "demo/serializer.h"
#include "demo/string_table.h"

namespace kd = korvane::demo;

namespace {

void FuzzLower(uint8_t selector, std::string_view data) {
  switch (selector % 4) {
    case 0: {
      kd::BitReader r(data);
      std::vector<kd::FieldPath> paths;
      kd::ReadFieldPaths(r, &paths);
      break;
    }
    case 1: {
      kd::CreateStringTableView create;
      create.name = "userinfo";
      create.flags = data.empty() ? 0 : data[0] & 1;
      create.using_varint_bitcounts = data.size() > 1 && (data[1] & 1);
      kd::StringTable table(create);
      std::vector<int> changed;
      table.Apply(data, 64, &changed);
      break;
    }
    case 2:
      kd::ParseFileHeader(data);
      kd::ParseServerInfo(data);
      kd::ParsePacketEntities(data);
      kd::ParseStringTableSnapshot(data);
      break;
    case 3: {
      kd::SerializerSet::Parse(data);
      kd::GameEventDecoder events;
      events.SetDescriptors(data);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.substr(0, 8) == std::string_view("PBDEMS2\0", 8)) {
    kd::DemoParser parser(kd::MemorySource(input));
    (void)parser.ParseToEnd();
    return 0;
  }
  if (size == 0) return 0;
  try {
    FuzzLower(data[0], input.substr(1));
  } catch (const kd::DecodeError&) {
  }
  return 0;
}

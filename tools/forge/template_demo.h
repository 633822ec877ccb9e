// TemplateDemo: the signon of a real recording, which a forged demo reuses.
//
// A forged match needs the game's own classes, send tables, instance
// baselines, string tables and game event descriptors; they differ between
// builds, so they are taken from a recording of the same build rather than
// written by hand. Load() reads every frame before the first game packet
// and keeps them (decompressed), plus the pieces the forge encodes against:
// the serializers, the class ids, the class-id width and the event
// descriptors. Plain data once loaded; safe to share for reading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "demo/demo_messages.h"
#include "demo/game_event.h"
#include "demo/serializer.h"
#include "entity_writer.h"
#include "platform/result.h"

namespace korvane::forge {

struct RawFrame {
  uint32_t command = 0;
  int32_t tick = 0;
  std::string payload;      // decompressed
  bool compressed = false;  // as the recording stored it
};

// One inner message of a packet: its type id and protobuf bytes.
struct InnerMessage {
  uint32_t type = 0;
  std::string body;
};

// One entity of the recording's world at sign-on, with every value it
// arrived with (entity handles as recorded).
struct TemplateEntity {
  int32_t index = 0;
  std::string class_name;
  uint32_t serial = 0;
  std::vector<std::pair<std::string, PropValue>> props;
};

struct TemplateDemo {
  std::vector<RawFrame> signon;  // every frame before the first game packet
  demo::FileHeader header;
  demo::ServerInfo server_info;
  std::unique_ptr<demo::SerializerSet> serializers;
  std::map<std::string, int32_t> class_ids;  // network name -> class id
  uint32_t class_id_bits = 0;
  demo::GameEventDecoder events;
  std::map<int32_t, std::string> baselines;  // class id -> baseline bits
  // What the recording's entities carry at its end: per class, every
  // property of its entity with the most of them, by full name in field
  // order. Entity handles among them (names "m_h...") hold no entity, so
  // nothing forged points into the recording's world.
  std::map<std::string, std::vector<std::pair<std::string, PropValue>>> live;
  // Every entity the recording's first entity message makes, in index order.
  std::vector<TemplateEntity> population;

  // The serializer of a server class, or null.
  const demo::Serializer* SerializerOf(const std::string& class_name) const;
};

// Reads the template from a demo file (the signon, then the whole recording
// for the live entities). Errors: IOError when unreadable,
// Corruption when it is not a CS2 demo or lacks classes or send tables.
Result<std::unique_ptr<TemplateDemo>> LoadTemplate(const std::string& path);

// Splits a packet's message stream into its inner messages; appends to *out.
// Throws demo::DecodeError on malformed data.
void SplitPacket(std::string_view data, std::vector<InnerMessage>* out);

}  // namespace korvane::forge

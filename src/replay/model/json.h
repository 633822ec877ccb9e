// JSON form of the replay records.
//
// Writers: WriteJson(writer, record) appends the record's JSON to a JsonWriter
// (as a value: inside an array, or after a Key). Keys come in their fixed
// order; keys that are left out when empty (empty text, zero, false, empty
// list or map, absent optional) are left out; JSON null is written only for a
// Match without players and for the absent scores and empty utility map of
// the performance records. Floats use AppendJsonDouble's shortest form. An
// optional position that is not finite in every coordinate is left out (a
// required one, which producers keep finite, would be written with zeros).
//
// Readers: ReadJson(value, &record) fills `record` from a parsed JSON value;
// ParseJson(text, &record) parses the text first. A missing key or JSON null
// leaves the field at its zero or absent value, so matches written before
// later keys existed (rosterVersion, visualVersion, performance, visual,
// motion, defuseTiming, a state's money and equipment, a round's economy) read with those absent. Unknown keys are ignored. A
// value of the wrong JSON type (text for a number, a fraction for an integer,
// an integer out of range, an object for a list) is refused with an
// invalid-argument Status naming the key path, and `record` is then
// unspecified. Nothing throws.
//
// Functions are reentrant; records and writers are not shared while in use.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"
#include "platform/status.h"
#include "replay/model/json_writer.h"
#include "replay/model/model.h"
#include "replay/performance/model_json.h"

namespace korvane::replay {

void WriteJson(JsonWriter& w, const Point& v);
void WriteJson(JsonWriter& w, const Score& v);
void WriteJson(JsonWriter& w, const Motion& v);
void WriteJson(JsonWriter& w, const Visual& v);
void WriteJson(JsonWriter& w, const State& v);
void WriteJson(JsonWriter& w, const Bomb& v);
void WriteJson(JsonWriter& w, const Frame& v);
void WriteJson(JsonWriter& w, const DefuseTiming& v);
void WriteJson(JsonWriter& w, const Event& v);
void WriteJson(JsonWriter& w, const TrailPoint& v);
void WriteJson(JsonWriter& w, const Trail& v);
void WriteJson(JsonWriter& w, const UtilityEffect& v);
void WriteJson(JsonWriter& w, const TeamEconomy& v);
void WriteJson(JsonWriter& w, const RoundEconomy& v);
void WriteJson(JsonWriter& w, const Round& v);
void WriteJson(JsonWriter& w, const Segment& v);
void WriteJson(JsonWriter& w, const SegmentView& v);
void WriteJson(JsonWriter& w, const RoundData& v);
void WriteJson(JsonWriter& w, const Player& v);
void WriteJson(JsonWriter& w, const Bounds& v);
void WriteJson(JsonWriter& w, const Match& v);
void WriteJson(JsonWriter& w, const ClutchWindow& v);
void WriteJson(JsonWriter& w, const Highlight& v);
void WriteJson(JsonWriter& w, const Clip& v);
void WriteJson(JsonWriter& w, const AdvicePoint& v);
void WriteJson(JsonWriter& w, const Advice& v);

Status ReadJson(const nlohmann::json& j, Point* out);
Status ReadJson(const nlohmann::json& j, Score* out);
Status ReadJson(const nlohmann::json& j, Motion* out);
Status ReadJson(const nlohmann::json& j, Visual* out);
Status ReadJson(const nlohmann::json& j, State* out);
Status ReadJson(const nlohmann::json& j, Bomb* out);
Status ReadJson(const nlohmann::json& j, Frame* out);
Status ReadJson(const nlohmann::json& j, DefuseTiming* out);
Status ReadJson(const nlohmann::json& j, Event* out);
Status ReadJson(const nlohmann::json& j, TrailPoint* out);
Status ReadJson(const nlohmann::json& j, Trail* out);
Status ReadJson(const nlohmann::json& j, UtilityEffect* out);
Status ReadJson(const nlohmann::json& j, TeamEconomy* out);
Status ReadJson(const nlohmann::json& j, RoundEconomy* out);
Status ReadJson(const nlohmann::json& j, Round* out);
Status ReadJson(const nlohmann::json& j, Segment* out);
Status ReadJson(const nlohmann::json& j, RoundData* out);
Status ReadJson(const nlohmann::json& j, Player* out);
Status ReadJson(const nlohmann::json& j, Bounds* out);
Status ReadJson(const nlohmann::json& j, Match* out);
Status ReadJson(const nlohmann::json& j, ClutchWindow* out);
Status ReadJson(const nlohmann::json& j, Highlight* out);
Status ReadJson(const nlohmann::json& j, Clip* out);
Status ReadJson(const nlohmann::json& j, AdvicePoint* out);
Status ReadJson(const nlohmann::json& j, Advice* out);

// Parses `text` as one JSON document and reads it into `out`. Defined for
// every record type above and for those of replay/performance/model_json.h;
// malformed JSON is an invalid-argument Status.
template <typename T>
Status ParseJson(std::string_view text, T* out);

// The record's JSON text.
template <typename T>
std::string ToJson(const T& record) {
  JsonWriter w;
  WriteJson(w, record);
  return w.Take();
}

// The record read from `text` (see ParseJson).
template <typename T>
Result<T> FromJson(std::string_view text) {
  T record;
  Status s = ParseJson(text, &record);
  if (!s.ok()) return s;
  return record;
}

}  // namespace korvane::replay

// ParseJson for every replay record: one parse of the text, then the record's
// reader.
#include "replay/model/json.h"

#include <nlohmann/json.hpp>

#include "replay/performance/model_json.h"

namespace korvane::replay {

template <typename T>
Status ParseJson(std::string_view text, T* out) {
  // Parsing without exceptions: malformed text yields a discarded value.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Status::InvalidArgument("malformed JSON");
  return ReadJson(j, out);
}

template Status ParseJson(std::string_view, Point*);
template Status ParseJson(std::string_view, Score*);
template Status ParseJson(std::string_view, Motion*);
template Status ParseJson(std::string_view, Visual*);
template Status ParseJson(std::string_view, State*);
template Status ParseJson(std::string_view, Bomb*);
template Status ParseJson(std::string_view, Frame*);
template Status ParseJson(std::string_view, DefuseTiming*);
template Status ParseJson(std::string_view, Event*);
template Status ParseJson(std::string_view, TrailPoint*);
template Status ParseJson(std::string_view, Trail*);
template Status ParseJson(std::string_view, UtilityEffect*);
template Status ParseJson(std::string_view, Round*);
template Status ParseJson(std::string_view, Segment*);
template Status ParseJson(std::string_view, RoundData*);
template Status ParseJson(std::string_view, Player*);
template Status ParseJson(std::string_view, Bounds*);
template Status ParseJson(std::string_view, Match*);
template Status ParseJson(std::string_view, ClutchWindow*);
template Status ParseJson(std::string_view, Highlight*);
template Status ParseJson(std::string_view, Clip*);
template Status ParseJson(std::string_view, AdvicePoint*);
template Status ParseJson(std::string_view, Advice*);
template Status ParseJson(std::string_view, SkillScores*);
template Status ParseJson(std::string_view, Mechanics*);
template Status ParseJson(std::string_view, DecisionCounts*);
template Status ParseJson(std::string_view, UtilityPerformance*);
template Status ParseJson(std::string_view, PlayerPerformance*);
template Status ParseJson(std::string_view, MatchPerformance*);

}  // namespace korvane::replay

#include "app/exports/export_spec.h"

#include <algorithm>
#include <limits>

#include "app/http/json_body.h"

namespace korvane::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Status Bad(const std::string& key) { return Status::InvalidArgument("export spec: bad " + key); }

bool Present(const json& j, const char* key) { return j.contains(key) && !j[key].is_null(); }

std::string Str(const json& j, const char* key) { return Present(j, key) ? j[key].get<std::string>() : ""; }
bool Flag(const json& j, const char* key) { return Present(j, key) && j[key].get<bool>(); }

Status Int64(const json& j, const char* key, int64_t* out) {
  if (!Present(j, key)) return Status::OK();
  if (j[key].is_number_unsigned() && j[key].get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return Bad(key);
  }
  *out = j[key].get<int64_t>();
  return Status::OK();
}

// An output size (fps, width): any 64-bit integer reads, one beyond the int
// range as the nearest int, which no mode allows, so a huge value is refused
// as an unsupported size like any other.
Status SizeInt(const json& j, const char* key, int* out) {
  int64_t v = 0;
  Status st = Int64(j, key, &v);
  if (!st.ok()) return st;
  *out = static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return Status::OK();
}

Status Strings(const json& j, const char* key, std::optional<std::vector<std::string>>* out) {
  if (!Present(j, key)) return Status::OK();
  std::vector<std::string> v;
  for (const auto& item : j[key]) {
    if (!item.is_string()) return Bad(key);
    v.push_back(item.get<std::string>());
  }
  *out = std::move(v);
  return Status::OK();
}

Status Ints(const json& j, const char* key, std::vector<int>* out) {
  if (!Present(j, key)) return Status::OK();
  for (const auto& item : j[key]) {
    if (!item.is_number_integer()) return Bad(key);
    int64_t v = item.is_number_unsigned() ? int64_t(std::min<uint64_t>(item.get<uint64_t>(), 1ULL << 40))
                                          : item.get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return Bad(key);
    out->push_back(static_cast<int>(v));
  }
  return Status::OK();
}

Status Selections(const json& j, const char* key, std::vector<ExportSelection>* out) {
  if (!Present(j, key)) return Status::OK();
  for (const auto& item : j[key]) {
    if (!CheckFields(item, {{"id", JsonType::kString}, {"perspective", JsonType::kString}})) return Bad(key);
    out->push_back({Str(item, "id"), Str(item, "perspective")});
  }
  return Status::OK();
}

Status ReadSource(const json& j, ExportSource* out) {
  if (!CheckFields(j, {{"demoId", JsonType::kString},
                       {"killIds", JsonType::kArray},
                       {"selections", JsonType::kArray},
                       {"player", JsonType::kString},
                       {"rounds", JsonType::kArray},
                       {"weapon", JsonType::kString},
                       {"type", JsonType::kString}})) {
    return Bad("sources");
  }
  out->demo_id = Str(j, "demoId");
  out->player = Str(j, "player");
  out->weapon = Str(j, "weapon");
  out->type = Str(j, "type");
  Status st = Strings(j, "killIds", &out->kill_ids);
  if (st.ok()) st = Selections(j, "selections", &out->selections);
  if (st.ok()) st = Ints(j, "rounds", &out->rounds);
  return st;
}

void WriteSelections(ordered_json& o, const std::vector<ExportSelection>& selections) {
  if (selections.empty()) return;
  ordered_json list = ordered_json::array();
  for (const auto& s : selections) list.push_back({{"id", s.id}, {"perspective", s.perspective}});
  o["selections"] = std::move(list);
}

void WriteFilters(ordered_json& o, const std::string& player, const std::vector<int>& rounds,
                  const std::string& weapon, const std::string& type) {
  if (!player.empty()) o["player"] = player;
  if (!rounds.empty()) o["rounds"] = rounds;
  if (!weapon.empty()) o["weapon"] = weapon;
  if (!type.empty()) o["type"] = type;
}

ordered_json KillIds(const std::optional<std::vector<std::string>>& ids) {
  return ids ? ordered_json(*ids) : ordered_json(nullptr);
}

}  // namespace

ordered_json ExportSpec::ToJson() const {
  ordered_json o;
  o["mode"] = mode;
  o["view"] = view;
  o["fps"] = fps;
  o["width"] = width;
  o["merged"] = merged;
  if (continuous) o["continuous"] = true;
  if (!perspective.empty()) o["perspective"] = perspective;
  o["before"] = before;
  o["after"] = after;
  if (smart_padding) o["smartPadding"] = true;
  o["killIds"] = KillIds(kill_ids);
  WriteSelections(o, selections);
  WriteFilters(o, player, rounds, weapon, type);
  if (!view_config_id.empty()) o["viewConfigId"] = view_config_id;
  if (view_config) {
    o["viewConfig"] = {{"id", view_config->id}, {"name", view_config->name}, {"commands", view_config->commands}};
  }
  if (recording) {
    ordered_json r;
    r["xray"] = recording->xray;
    r["progressBar"] = recording->progress_bar;
    r["killFeedOnly"] = recording->kill_feed_only;
    if (!recording->first_person.empty()) r["firstPerson"] = recording->first_person;
    if (!recording->radar.empty()) r["radar"] = recording->radar;
    if (recording->voice_teammates) r["voiceTeammates"] = *recording->voice_teammates;
    if (recording->voice_opponents) r["voiceOpponents"] = *recording->voice_opponents;
    o["recording"] = std::move(r);
  }
  if (!sources.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& s : sources) {
      ordered_json so;
      so["demoId"] = s.demo_id;
      so["killIds"] = KillIds(s.kill_ids);
      WriteSelections(so, s.selections);
      WriteFilters(so, s.player, s.rounds, s.weapon, s.type);
      list.push_back(std::move(so));
    }
    o["sources"] = std::move(list);
  }
  return o;
}

Result<ExportSpec> ReadExportSpec(const json& j) {
  if (!CheckFields(j, {{"mode", JsonType::kString},
                       {"view", JsonType::kString},
                       {"fps", JsonType::kInt},
                       {"width", JsonType::kInt},
                       {"merged", JsonType::kBool},
                       {"continuous", JsonType::kBool},
                       {"perspective", JsonType::kString},
                       {"before", JsonType::kInt},
                       {"after", JsonType::kInt},
                       {"smartPadding", JsonType::kBool},
                       {"killIds", JsonType::kArray},
                       {"selections", JsonType::kArray},
                       {"player", JsonType::kString},
                       {"rounds", JsonType::kArray},
                       {"weapon", JsonType::kString},
                       {"type", JsonType::kString},
                       {"viewConfigId", JsonType::kString},
                       {"viewConfig", JsonType::kObject},
                       {"recording", JsonType::kObject},
                       {"sources", JsonType::kArray}})) {
    return Status::InvalidArgument("export spec: unknown key or wrong type");
  }
  ExportSpec s;
  s.mode = Str(j, "mode");
  s.view = Str(j, "view");
  s.merged = Flag(j, "merged");
  s.continuous = Flag(j, "continuous");
  s.perspective = Str(j, "perspective");
  s.smart_padding = Flag(j, "smartPadding");
  s.player = Str(j, "player");
  s.weapon = Str(j, "weapon");
  s.type = Str(j, "type");
  s.view_config_id = Str(j, "viewConfigId");
  Status st = SizeInt(j, "fps", &s.fps);
  if (st.ok()) st = SizeInt(j, "width", &s.width);
  if (st.ok()) st = Int64(j, "before", &s.before);
  if (st.ok()) st = Int64(j, "after", &s.after);
  if (st.ok()) st = Strings(j, "killIds", &s.kill_ids);
  if (st.ok()) st = Selections(j, "selections", &s.selections);
  if (st.ok()) st = Ints(j, "rounds", &s.rounds);
  if (!st.ok()) return st;
  if (Present(j, "viewConfig")) {
    const json& v = j["viewConfig"];
    if (!CheckFields(v, {{"id", JsonType::kString}, {"name", JsonType::kString}, {"commands", JsonType::kArray}})) {
      return Bad("viewConfig");
    }
    ConfiguredView view{Str(v, "id"), Str(v, "name"), {}};
    std::optional<std::vector<std::string>> commands;
    st = Strings(v, "commands", &commands);
    if (!st.ok()) return st;
    if (commands) view.commands = std::move(*commands);
    s.view_config = std::move(view);
  }
  if (Present(j, "recording")) {
    const json& r = j["recording"];
    if (!CheckFields(r, {{"xray", JsonType::kBool},
                         {"progressBar", JsonType::kBool},
                         {"killFeedOnly", JsonType::kBool},
                         {"firstPerson", JsonType::kString},
                         {"radar", JsonType::kString},
                         {"voiceTeammates", JsonType::kBool},
                         {"voiceOpponents", JsonType::kBool}})) {
      return Bad("recording");
    }
    RecordingOptions o;
    o.xray = Flag(r, "xray");
    o.progress_bar = Flag(r, "progressBar");
    o.kill_feed_only = Flag(r, "killFeedOnly");
    o.first_person = Str(r, "firstPerson");
    o.radar = Str(r, "radar");
    if (Present(r, "voiceTeammates")) o.voice_teammates = r["voiceTeammates"].get<bool>();
    if (Present(r, "voiceOpponents")) o.voice_opponents = r["voiceOpponents"].get<bool>();
    s.recording = std::move(o);
  }
  if (Present(j, "sources")) {
    for (const auto& item : j["sources"]) {
      ExportSource src;
      st = ReadSource(item, &src);
      if (!st.ok()) return st;
      s.sources.push_back(std::move(src));
    }
  }
  return s;
}

bool ExportSizeAllowed(const std::string& mode, int width, int fps) {
  if (mode == kModeTactical) return (width == 1280 || width == 1920) && (fps == 30 || fps == 60);
  if (mode == kModeNative) {
    return (width == 1280 || width == 1920 || width == 2560 || width == 3840) &&
           (fps == 30 || fps == 60 || fps == 120 || fps == 240);
  }
  return false;
}

ExportSource SpecSource(const ExportSpec& spec, const std::string& demo_id) {
  ExportSource src;
  src.demo_id = demo_id;
  src.kill_ids = spec.kill_ids;
  src.selections = spec.selections;
  src.player = spec.player;
  src.rounds = spec.rounds;
  src.weapon = spec.weapon;
  src.type = spec.type;
  return src;
}

}  // namespace korvane::app

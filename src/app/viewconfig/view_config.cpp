#include "app/viewconfig/view_config.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace korvane::app {

namespace {

struct ViewSetting {
  const char* name;
  double min;
  double max;
};

// The settings a recording may apply, with the ranges the game accepts.
constexpr ViewSetting kSettings[] = {
    {"viewmodel_fov", 54, 68},
    {"viewmodel_offset_x", -2.5, 2.5},
    {"viewmodel_offset_y", -2, 2},
    {"viewmodel_offset_z", -2, 2},
    {"viewmodel_presetpos", 0, 3},
    {"cl_prefer_lefthanded", 0, 1},
    {"cl_crosshairstyle", 0, 5},
    {"cl_crosshairsize", 0, 20},
    {"cl_crosshairthickness", 0, 10},
    {"cl_crosshairgap", -10, 20},
    {"cl_crosshairdot", 0, 1},
    {"cl_crosshaircolor", 0, 5},
    {"cl_crosshaircolor_r", 0, 255},
    {"cl_crosshaircolor_g", 0, 255},
    {"cl_crosshaircolor_b", 0, 255},
    {"cl_crosshairalpha", 0, 255},
    {"cl_crosshairusealpha", 0, 1},
    {"cl_crosshair_drawoutline", 0, 1},
    {"cl_crosshair_outlinethickness", 0, 3},
    {"cl_crosshairgap_useweaponvalue", 0, 1},
    {"cl_crosshair_t", 0, 1},
    {"cl_crosshair_recoil", 0, 1},
    {"cl_crosshair_sniper_width", 0, 10},
    {"cl_crosshair_friendly_warning", 0, 3},
    {"cl_crosshair_dynamic_maxdist_splitratio", 0, 1},
    {"cl_crosshair_dynamic_splitalpha_innermod", 0, 1},
    {"cl_crosshair_dynamic_splitalpha_outermod", 0, 1},
    {"cl_crosshair_dynamic_splitdist", 0, 20},
    {"cl_show_observer_crosshair", 0, 2},
    {"cl_hud_color", 0, 12},
    {"hud_scaling", 0.5, 1.2},
    {"cl_draw_only_deathnotices", 0, 1},
    {"cl_drawhud_force_deathnotices", -1, 1},
    {"cl_drawhud_force_radar", -1, 1},
    {"cl_radar_scale", 0.25, 1},
    {"cl_hud_radar_scale", 0.8, 1.3},
    {"cl_radar_always_centered", 0, 1},
    {"cl_radar_rotate", 0, 1},
    {"cl_radar_icon_scale_min", 0.4, 1.25},
};

const ViewSetting* FindSetting(std::string_view lower) {
  for (const auto& s : kSettings) {
    if (lower == s.name) return &s;
  }
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

const RE2& StatementPattern() {
  // A name, blanks, and one number or true/false, optionally in double quotes.
  static const RE2 re(
      R"re(([A-Za-z][A-Za-z0-9_]*)[ \t]+(?:"([-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)|true|false)"|)re"
      R"re(([-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)|true|false)))re");
  return re;
}

}  // namespace

std::vector<std::string> ViewStatements(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, escaped = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (escaped) {
      cur.push_back(c);
      escaped = false;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      cur.push_back(c);
      continue;
    }
    if (quoted) {
      if (c == '\\') escaped = true;
      cur.push_back(c);
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      out.push_back(std::move(cur));
      return out;
    }
    if (c == ';') {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(std::move(cur));
  return out;
}

std::string PlainDecimal(double v) {
  if (v == 0) v = 0;  // no "-0" in a command
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// Records one skipped statement for the import answer: valid UTF-8 only, cut
// at a character boundary.
void Drop(ParsedViewConfig& out, std::string_view st) {
  ++out.skipped;
  if (out.dropped.size() >= kMaxDroppedShown) return;
  std::string shown;
  size_t i = 0;
  while (i < st.size()) {
    auto b = static_cast<unsigned char>(st[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= st.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(st[i + k]) & 0xC0) == 0x80;
    if (!ok || (len == 1 && b < 0x20)) {
      if (shown.size() + 3 > kMaxDroppedShownBytes) break;
      shown += "\xEF\xBF\xBD";  // replacement character
      i += 1;
      continue;
    }
    if (shown.size() + len > kMaxDroppedShownBytes) break;
    shown.append(st.substr(i, len));
    i += len;
  }
  if (i < st.size()) shown += "…";
  out.dropped.push_back(std::move(shown));
}

}  // namespace

ParsedViewConfig ParseViewConfig(std::string_view content) {
  ParsedViewConfig out;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  const RE2& re = StatementPattern();
  while (true) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    for (const std::string& raw : ViewStatements(line)) {
      std::string_view st = Trim(raw);
      if (st.empty()) continue;
      std::string name, quoted_value, bare_value;
      if (out.commands.size() >= kMaxViewCommands ||
          !RE2::FullMatch(st, re, &name, &quoted_value, &bare_value)) {
        Drop(out, st);
        continue;
      }
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const ViewSetting* setting = FindSetting(name);
      if (!setting) {
        Drop(out, st);
        continue;
      }
      std::string value = quoted_value.empty() ? bare_value : quoted_value;
      double v = 0;
      bool boolean_setting = setting->min == 0 && setting->max == 1;
      if (value == "true" || value == "false") {
        if (!boolean_setting) {
          Drop(out, st);
          continue;
        }
        v = value == "true" ? 1 : 0;
      } else {
        std::string_view digits = value;
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
          negative = digits[0] == '-';
          digits.remove_prefix(1);
        }
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
        if (res.ec != std::errc() || res.ptr != digits.data() + digits.size() || std::isnan(v)) {
          Drop(out, st);
          continue;
        }
        if (negative) v = -v;
      }
      if (!(v >= setting->min && v <= setting->max)) {
        Drop(out, st);
        continue;
      }
      out.commands.push_back(name + " " + PlainDecimal(v));
    }
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return out;
}

bool ViewConfigNameOK(std::string_view name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > name.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(name[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\') return false;
    i += len;
    ++chars;
  }
  return chars >= 1 && chars <= 96;
}

}  // namespace korvane::app

#include "app/http/router.h"

#include <cassert>

namespace korvane::app {

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool IsParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodeSegment(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void Router::Handle(std::string pattern, RouteHandler handler) {
  auto space = pattern.find(' ');
  assert(space != std::string::npos);
  Route r;
  r.method = pattern.substr(0, space);
  for (auto seg : SplitPath(std::string_view(pattern).substr(space + 1))) r.segments.emplace_back(seg);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match best;
  auto segments = SplitPath(raw_path);
  const Route* chosen = nullptr;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      ok = IsParam(route.segments[i]) ? !segments[i].empty() : route.segments[i] == segments[i];
    }
    if (!ok) continue;
    best.path_known = true;
    bool method_ok = route.method == method || (route.method == "GET" && method == "HEAD");
    if (!method_ok) continue;
    if (chosen) {
      // Prefer the route whose first differing segment is literal.
      for (size_t i = 0; i < segments.size(); ++i) {
        bool a = IsParam(chosen->segments[i]), b = IsParam(route.segments[i]);
        if (a != b) {
          if (a) chosen = &route;
          break;
        }
      }
    } else {
      chosen = &route;
    }
  }
  if (!chosen) return best;
  best.handler = &chosen->handler;
  best.pattern = &chosen->pattern;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!IsParam(chosen->segments[i])) continue;
    std::string value;
    if (!DecodeSegment(segments[i], &value)) {
      best.handler = nullptr;
      best.pattern = nullptr;
      best.params.clear();
      return best;
    }
    best.params.emplace_back(chosen->segments[i].substr(1, chosen->segments[i].size() - 2), value);
  }
  return best;
}

}  // namespace korvane::app

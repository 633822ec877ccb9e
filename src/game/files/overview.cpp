/*
 * Turns KeyValues text into a tree of nodes and reads a map's image placement and floor heights
 * from it. A lexer yields strings and braces, a recursive parser builds the nodes, and
 * ParseOverview picks its fields out of the first top-level block. The first error ends the parse,
 * and its status is returned in place of a partial result. Two lookups then work on the finished
 * Overview, mapping world points to pixels and heights to levels.
 */
#include "game/files/overview.h"

#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvane::game::files {

namespace {

// Parsing recurses once per nested block, so this bounds the stack depth.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 100000;

// The unsigned char casts matter: std::tolower is undefined for negative values other than EOF.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

class Lexer {
 public:
  explicit Lexer(std::string_view t) : t_(t) {}
  enum Kind { kEnd, kString, kOpen, kClose, kError };
  // Fills `out` only for strings, quoted or bare; kError means a quoted string that never closes.
  Kind Next(std::string* out) {
    for (;;) {
      while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) pos_++;
      // Loops because a comment may be followed by more blanks or another comment.
      if (pos_ + 1 < t_.size() && t_[pos_] == '/' && t_[pos_ + 1] == '/') {
        while (pos_ < t_.size() && t_[pos_] != '\n') pos_++;
        continue;
      }
      break;
    }
    if (pos_ >= t_.size()) return kEnd;
    char c = t_[pos_];
    if (c == '{') return pos_++, kOpen;
    if (c == '}') return pos_++, kClose;
    out->clear();
    if (c == '"') {
      pos_++;
      while (pos_ < t_.size() && t_[pos_] != '"') {
        // A backslash makes the next character literal, so \" does not end the string.
        if (t_[pos_] == '\\' && pos_ + 1 < t_.size()) pos_++;
        out->push_back(t_[pos_++]);
      }
      if (pos_ >= t_.size()) return kError;
      pos_++;
      return kString;
    }
    while (pos_ < t_.size() && !std::isspace(static_cast<unsigned char>(t_[pos_])) && t_[pos_] != '{' &&
           t_[pos_] != '}' && t_[pos_] != '"') {
      out->push_back(t_[pos_++]);
    }
    return kString;
  }

 private:
  std::string_view t_;
  size_t pos_ = 0;
};

// Reads key and value pairs until the closing brace, or until the end of the text at the top
// level. `nodes` is shared by all recursion levels, so the limit covers the whole document.
Status ParseBlock(Lexer& lx, std::vector<KeyValue>* out, int depth, size_t* nodes, bool top) {
  if (depth > kMaxDepth) return Status::Corruption("keyvalues: nested too deep");
  std::string tok;
  for (;;) {
    Lexer::Kind k = lx.Next(&tok);
    if (k == Lexer::kEnd) return top ? Status::OK() : Status::Corruption("keyvalues: unclosed block");
    if (k == Lexer::kClose) return top ? Status::Corruption("keyvalues: unbalanced }") : Status::OK();
    if (k != Lexer::kString) return Status::Corruption("keyvalues: expected a key");
    if (++*nodes > kMaxNodes) return Status::Corruption("keyvalues: too many nodes");
    KeyValue kv;
    kv.key = tok;
    k = lx.Next(&tok);
    if (k == Lexer::kString) {
      kv.value = tok;
    } else if (k == Lexer::kOpen) {
      kv.block = true;
      Status s = ParseBlock(lx, &kv.children, depth + 1, nodes, false);
      if (!s.ok()) return s;
    } else {
      return Status::Corruption("keyvalues: key without a value");
    }
    out->push_back(std::move(kv));
  }
}

bool Number(const KeyValue* kv, double* out) {
  // Accepting null lets callers pass the result of Child directly, so a missing key and a
  // malformed number fail alike.
  if (kv == nullptr || kv->block) return false;
  const std::string& s = kv->value;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

const KeyValue* KeyValue::Child(std::string_view k) const {
  for (const auto& c : children) {
    if (SameKey(c.key, k)) return &c;
  }
  return nullptr;
}

Result<std::vector<KeyValue>> ParseKeyValues(std::string_view text) {
  Lexer lx(text);
  std::vector<KeyValue> out;
  size_t nodes = 0;
  Status s = ParseBlock(lx, &out, 0, &nodes, true);
  if (!s.ok()) return s;
  return out;
}

OverviewPixel WorldToPixel(const Overview& o, double x, double y) {
  // y is subtracted the other way round because rows grow downwards. With pos_y 3000 and scale 4,
  // y = 1000 lands on row 500. The scale must not be 0, which ParseOverview ensures.
  return {(x - o.pos_x) / o.scale, (o.pos_y - y) / o.scale};
}

const OverviewLevel* LevelAt(const Overview& o, double z) {
  const OverviewLevel* best = nullptr;
  for (const auto& l : o.levels) {
    // Both bounds are inclusive, and the highest minimum wins. With levels -500 to 100 and 100 to
    // 1000, z = 100 picks the second.
    if (z >= l.altitude_min && z <= l.altitude_max && (best == nullptr || l.altitude_min > best->altitude_min)) {
      best = &l;
    }
  }
  // Points into o.levels, so it is valid only while that vector is alive and unchanged.
  return best;
}

Result<Overview> ParseOverview(std::string_view text) {
  auto doc = ParseKeyValues(text);
  if (!doc.ok()) return doc.status();
  const KeyValue* root = nullptr;
  // Plain values ahead of the map block are skipped. `root` points into `doc`.
  for (const auto& kv : *doc) {
    if (kv.block) {
      root = &kv;
      break;
    }
  }
  if (root == nullptr) return Status::Corruption("overview: no map block");
  Overview o;
  o.map = root->key;
  if (!Number(root->Child("pos_x"), &o.pos_x) || !Number(root->Child("pos_y"), &o.pos_y) ||
      !Number(root->Child("scale"), &o.scale) || !(o.scale > 0)) {
    return Status::Corruption("overview: pos_x, pos_y and scale are required");
  }
  // Without this block the levels stay empty, which is not an error.
  if (const KeyValue* sections = root->Child("verticalsections"); sections && sections->block) {
    for (const auto& level : sections->children) {
      if (!level.block) continue;
      OverviewLevel l;
      l.name = level.key;
      if (!Number(level.Child("AltitudeMin"), &l.altitude_min) || !Number(level.Child("AltitudeMax"), &l.altitude_max)) {
        return Status::Corruption("overview: level without its altitudes");
      }
      o.levels.push_back(std::move(l));
    }
  }
  return o;
}

}  // namespace korvane::game::files

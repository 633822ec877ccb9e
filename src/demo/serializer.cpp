#include "demo/serializer.h"

#include <cstdio>
#include <unordered_set>

#include "demo/bit_reader.h"
#include "demo/proto_reader.h"

namespace korvane::demo {
namespace {

// A parsed declared type: "Base< Generic >*[count]".
struct FieldType {
  std::string_view base;
  std::string_view generic;
  bool pointer = false;
  int32_t count = 0;
};

FieldType ParseFieldType(std::string_view t) {
  FieldType ft;
  // A plain loop: find_first_of looks each character up in the set.
  size_t i = 0;
  while (i < t.size() && t[i] != '<' && t[i] != '[' && t[i] != '*') ++i;
  if (i == t.size()) i = std::string_view::npos;
  ft.base = t.substr(0, i);
  while (!ft.base.empty() && ft.base.back() == ' ') ft.base.remove_suffix(1);
  if (i == std::string_view::npos) return ft;
  std::string_view rest = t.substr(i);
  if (rest.front() == '<') {
    size_t close = rest.rfind('>');
    if (close == std::string_view::npos) throw DecodeError("bad field type: " + std::string(t));
    std::string_view g = rest.substr(1, close - 1);
    while (!g.empty() && g.front() == ' ') g.remove_prefix(1);
    while (!g.empty() && g.back() == ' ') g.remove_suffix(1);
    ft.generic = g;
    rest = rest.substr(close + 1);
  }
  if (!rest.empty() && rest.front() == '*') {
    ft.pointer = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    std::string_view n = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    int32_t v = 0;
    bool numeric = !n.empty();
    for (char c : n) {
      if (c < '0' || c > '9' || v > 100000) numeric = false;
      else v = v * 10 + (c - '0');
    }
    // Named constants stand for small item counts; the engine's own sizes
    // for the ones seen in shipped games are below this.
    ft.count = numeric && v > 0 ? v : (n == "MAX_ITEM_STOCKS" ? 8 : n == "MAX_ABILITY_DRAFT_ABILITIES" ? 48 : 1024);
  }
  return ft;
}

// Component types that the engine always sends behind a presence bit.
bool IsPointerType(std::string_view base) {
  static const std::unordered_set<std::string_view> kTypes = {
      "CBodyComponent", "CBodyComponentBaseAnimating", "CBodyComponentBaseAnimatingOverlay",
      "CBodyComponentBaseModelEntity", "CBodyComponentDCGBaseAnimating", "CBodyComponentSkeletonInstance",
      "CBodyComponentPoint", "CLightComponent", "CRenderComponent", "CPhysicsComponent"};
  return kTypes.count(base) != 0;
}

struct RawField {
  int32_t type_sym = -1, name_sym = -1, serializer_sym = -1, encoder_sym = -1;
  int32_t bit_count = 0, encode_flags = 0;
  bool has_bit_count = false, has_low = false, has_high = false;
  float low = 0, high = 1;
  std::vector<int32_t> polymorphic_syms;
};

RawField ParseRawField(std::string_view buf) {
  RawField f;
  ProtoReader r(buf);
  while (r.Next()) {
    switch (r.field()) {
      case 1: f.type_sym = r.ReadInt32(); break;
      case 2: f.name_sym = r.ReadInt32(); break;
      case 3: f.bit_count = r.ReadInt32(); f.has_bit_count = true; break;
      case 4: f.low = r.ReadFloat(); f.has_low = true; break;
      case 5: f.high = r.ReadFloat(); f.has_high = true; break;
      case 6: f.encode_flags = r.ReadInt32(); break;
      case 7: f.serializer_sym = r.ReadInt32(); break;
      case 10: f.encoder_sym = r.ReadInt32(); break;
      case 11: {
        ProtoReader pr(r.ReadBytes());
        int32_t sym = -1;
        while (pr.Next()) {
          if (pr.field() == 1) sym = pr.ReadInt32();
          else pr.Skip();
        }
        f.polymorphic_syms.push_back(sym);
        break;
      }
      default: r.Skip();
    }
  }
  return f;
}

void AppendIndex(int32_t i, std::string* out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%04d", i);
  out->append(buf);
}

// Parses "0003" (then stops at '.' or the end). Returns false when not digits.
bool ParseIndex(std::string_view s, int32_t* out, size_t* used) {
  size_t n = 0;
  int32_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 9) v = v * 10 + (s[n++] - '0');
  if (n == 0 || (n < s.size() && s[n] != '.')) return false;
  *out = v;
  *used = n;
  return true;
}

bool ResolveInto(const Serializer* s, std::string_view name, int depth, FieldPath* fp);

bool ResolveField(const Field& f, std::string_view rest, int depth, FieldPath* fp) {
  int32_t idx = 0;
  size_t used = 0;
  switch (f.model) {
    case FieldModel::kSimple: return false;
    case FieldModel::kFixedArray:
    case FieldModel::kVariableArray:
      if (depth + 1 >= FieldPath::kMaxDepth || !ParseIndex(rest, &idx, &used) || used != rest.size()) return false;
      fp->indexes[static_cast<size_t>(depth + 1)] = idx;
      fp->last = depth + 1;
      return true;
    case FieldModel::kFixedTable:
      if (f.serializer && ResolveInto(f.serializer, rest, depth + 1, fp)) return true;
      for (const Serializer* p : f.polymorphic) {
        if (p && ResolveInto(p, rest, depth + 1, fp)) return true;
      }
      return false;
    case FieldModel::kVariableTable:
      if (depth + 1 >= FieldPath::kMaxDepth || !ParseIndex(rest, &idx, &used)) return false;
      fp->indexes[static_cast<size_t>(depth + 1)] = idx;
      if (used == rest.size()) {
        fp->last = depth + 1;
        return true;
      }
      return f.serializer && ResolveInto(f.serializer, rest.substr(used + 1), depth + 2, fp);
  }
  return false;
}

bool ResolveInto(const Serializer* s, std::string_view name, int depth, FieldPath* fp) {
  if (depth >= FieldPath::kMaxDepth) return false;
  if (int32_t exact = s->IndexOf(name); exact >= 0) {
    fp->indexes[static_cast<size_t>(depth)] = exact;
    fp->last = depth;
    return true;
  }
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    int32_t i = s->IndexOf(name.substr(0, dot));
    if (i < 0) continue;
    fp->indexes[static_cast<size_t>(depth)] = i;
    if (ResolveField(*s->fields[static_cast<size_t>(i)], name.substr(dot + 1), depth, fp)) return true;
  }
  return false;
}

}  // namespace

int32_t Serializer::IndexOf(std::string_view field_name) const {
  std::call_once(index_once_, [this] {
    index_by_name_.reserve(fields.size());
    // The first of two fields with one name wins, as it always has.
    for (size_t i = 0; i < fields.size(); ++i) index_by_name_.emplace(fields[i]->name, static_cast<int32_t>(i));
  });
  auto it = index_by_name_.find(field_name);
  return it == index_by_name_.end() ? -1 : it->second;
}

void Serializer::Prepare() const {
  // Nested serializers were all built before the ones that name them, so
  // this walk has no cycles; `seen` keeps shared ones from being walked twice.
  std::vector<const Serializer*> todo = {this};
  std::unordered_set<const Serializer*> seen = {this};
  while (!todo.empty()) {
    const Serializer* s = todo.back();
    todo.pop_back();
    std::call_once(s->infos_once_, [s] {
      s->infos_.reserve(s->fields.size());
      for (const Field* f : s->fields) {
        s->infos_.push_back({f->decoder, f->model, !f->polymorphic.empty(), f->count, f->serializer, f});
      }
    });
    for (const Field* f : s->fields) {
      if (f->serializer && seen.insert(f->serializer).second) todo.push_back(f->serializer);
      for (const Serializer* p : f->polymorphic) {
        if (p && seen.insert(p).second) todo.push_back(p);
      }
    }
  }
}

std::optional<FieldPath> Serializer::Resolve(std::string_view name) const {
  FieldPath fp;
  if (!ResolveInto(this, name, 0, &fp)) return std::nullopt;
  return fp;
}

std::string Serializer::NameOf(const FieldPath& path) const {
  std::string out;
  const Serializer* s = this;
  for (int i = 0; i <= path.last; ++i) {
    int32_t idx = path.indexes[static_cast<size_t>(i)];
    if (!s || idx < 0 || static_cast<size_t>(idx) >= s->fields.size()) return "";
    const Field& f = *s->fields[static_cast<size_t>(idx)];
    if (!out.empty()) out.push_back('.');
    out += f.name;
    switch (f.model) {
      case FieldModel::kSimple: break;
      case FieldModel::kFixedArray:
      case FieldModel::kVariableArray:
        if (i < path.last) AppendIndex(path.indexes[static_cast<size_t>(++i)], &out);
        break;
      case FieldModel::kFixedTable: {
        // Without an entity the polymorphic type is unknown: take the first
        // candidate that has the next field.
        int32_t next = i < path.last ? path.indexes[static_cast<size_t>(i + 1)] : 0;
        const Serializer* pick = f.serializer;
        for (size_t c = 0; c <= f.polymorphic.size(); ++c) {
          const Serializer* cand = c == 0 ? f.serializer : f.polymorphic[c - 1];
          if (cand && next >= 0 && static_cast<size_t>(next) < cand->fields.size()) {
            pick = cand;
            break;
          }
        }
        s = pick;
        break;
      }
      case FieldModel::kVariableTable:
        if (i < path.last) AppendIndex(path.indexes[static_cast<size_t>(++i)], &out);
        s = f.serializer;
        break;
    }
  }
  return out;
}

std::unique_ptr<SerializerSet> SerializerSet::Parse(std::string_view data) {
  BitReader len_reader(data);
  uint32_t n = len_reader.ReadVarUInt32();
  size_t header = static_cast<size_t>(len_reader.position() / 8);
  if (n > data.size() - header) throw DecodeError("send tables: serializer message beyond frame");
  auto set = std::make_unique<SerializerSet>();
  // Every name below is a view into this one copy.
  set->data_.assign(data.substr(header, n));
  std::string_view msg = set->data_;

  std::vector<std::string_view> symbols;
  std::vector<std::string_view> raw_fields;
  std::vector<std::string_view> raw_serializers;
  ProtoReader r(msg);
  while (r.Next()) {
    switch (r.field()) {
      case 1: raw_serializers.push_back(r.ReadBytes()); break;
      case 2: symbols.push_back(r.ReadBytes()); break;
      case 3: raw_fields.push_back(r.ReadBytes()); break;
      default: r.Skip();
    }
  }
  auto symbol = [&](int32_t i) -> std::string_view {
    if (i < 0 || static_cast<size_t>(i) >= symbols.size()) throw DecodeError("send tables: bad symbol index");
    return symbols[static_cast<size_t>(i)];
  };

  std::vector<const Field*> built(raw_fields.size(), nullptr);
  auto build_field = [&](size_t i) -> const Field* {
    RawField rf = ParseRawField(raw_fields[i]);
    Field& f = set->fields_.emplace_back();
    f.name = symbol(rf.name_sym);
    f.type = symbol(rf.type_sym);
    if (rf.encoder_sym >= 0) f.encoder = symbol(rf.encoder_sym);
    if (rf.serializer_sym >= 0) f.serializer = set->Find(symbol(rf.serializer_sym));
    for (int32_t sym : rf.polymorphic_syms) f.polymorphic.push_back(set->Find(symbol(sym)));
    FieldType ft = ParseFieldType(f.type);
    FieldSpec spec{f.name, ft.base, f.encoder, rf.bit_count, rf.has_bit_count, rf.low, rf.has_low,
                   rf.high, rf.has_high, rf.encode_flags};
    if (f.serializer) {
      f.model = (ft.pointer || IsPointerType(ft.base)) ? FieldModel::kFixedTable : FieldModel::kVariableTable;
    } else if (ft.count > 0 && ft.base != "char") {
      f.model = FieldModel::kFixedArray;
      f.count = ft.count;
      f.decoder = MakeDecoder(spec);
    } else if (ft.base == "CUtlVector" || ft.base == "CNetworkUtlVectorBase") {
      f.model = FieldModel::kVariableArray;
      if (ft.generic.empty()) throw DecodeError("send tables: vector without element type: " + std::string(f.type));
      spec.base_type = ParseFieldType(ft.generic).base;
      f.decoder = MakeDecoder(spec);
    } else {
      f.model = FieldModel::kSimple;
      f.decoder = MakeDecoder(spec);
    }
    return &f;
  };

  for (std::string_view raw : raw_serializers) {
    Serializer& s = set->serializers_.emplace_back();
    std::string_view name;
    ProtoReader sr(raw);
    while (sr.Next()) {
      switch (sr.field()) {
        case 1: name = symbol(sr.ReadInt32()); break;
        case 2: s.version = sr.ReadInt32(); break;
        case 3: {
          auto add = [&](int32_t i) {
            if (i < 0 || static_cast<size_t>(i) >= raw_fields.size()) throw DecodeError("send tables: bad field index");
            if (!built[static_cast<size_t>(i)]) built[static_cast<size_t>(i)] = build_field(static_cast<size_t>(i));
            s.fields.push_back(built[static_cast<size_t>(i)]);
          };
          if (sr.wire() == ProtoReader::kBytes) {
            ProtoReader packed(sr.ReadBytes());
            while (!packed.AtEnd()) add(static_cast<int32_t>(packed.Varint()));
          } else {
            add(sr.ReadInt32());
          }
          break;
        }
        default: sr.Skip();
      }
    }
    s.name = name;
    set->by_name_[name] = &s;
  }
  return set;
}

const Serializer* SerializerSet::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

}  // namespace korvane::demo

/*
 * Keeps an entity's properties as a tree laid out in one flat vector, nodes_: a node has a value
 * and a range (first, count) of children, and node 0 is the root. Updates follow a field path
 * through the serializers, grow ranges on demand and read the value from the bit stream. Tails
 * remember the last parent reached, and moves_ tells whether its index still holds. Text lives in
 * text_, with its place packed into the node. Both stores leave dead data behind and are compacted
 * once it outweighs the live part. Reads follow the same paths without changing anything in the
 * entity.
 */
#include "demo/entity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace korvane::demo {

std::optional<FieldPath> ServerClass::Resolve(std::string_view name) const {
  auto it = cache_.find(name);
  if (it != cache_.end()) return it->second;
  // A name that does not resolve is cached as well, so repeated lookups of an absent property stay
  // cheap. The cache is filled from a const method, so concurrent lookups on one class need
  // outside locking.
  std::optional<FieldPath> fp = serializer ? serializer->Resolve(name) : std::nullopt;
  cache_.emplace(std::string(name), fp);
  return fp;
}

const FieldPath* ServerClass::ResolveFirst(const PropertyKey& key) const {
  size_t id = key.id();
  // Key ids index by_key_ directly: id 7 in a table of 3 grows it to 8. The returned pointer leads
  // into this table, which a later key can resize.
  if (id >= by_key_.size()) by_key_.resize(id + 1);
  Keyed& k = by_key_[id];
  if (k.state == Keyed::kUnknown) {
    std::optional<FieldPath> fp = Resolve(key.name());
    // The outcome is kept either way, so a key goes through the lookup by name once per class.
    k.state = fp ? Keyed::kPresent : Keyed::kAbsent;
    if (fp) k.path = *fp;
  }
  return k.state == Keyed::kPresent ? &k.path : nullptr;
}

Entity::Entity(int32_t index, uint32_t serial, const ServerClass* cls)
    : index_(index), serial_(serial), class_(cls), nodes_(1) {
  // Child ranges start behind the root, at the end of the array, so the first growth of the root
  // happens in place.
  nodes_[0].first = 1;
  if (cls && cls->serializer) cls->serializer->Prepare();
}

Entity::Entity(int32_t index, uint32_t serial, const ServerClass* cls, Prepared)
    : index_(index), serial_(serial), class_(cls), nodes_(1) {
  nodes_[0].first = 1;
}

std::unique_ptr<Entity> Entity::CopyOf(const Entity& proto, int32_t index, uint32_t serial) {
  // The prototype's constructor prepared the class's serializers.
  auto e = std::unique_ptr<Entity>(new Entity(index, serial, proto.class_, Prepared{}));
  // Room to grow: most entities soon resize an array or two.
  e->nodes_.reserve(proto.nodes_.size() + proto.nodes_.size() / 4 + 16);
  e->nodes_.assign(proto.nodes_.begin(), proto.nodes_.end());
  e->text_ = proto.text_;
  e->live_text_ = proto.live_text_;
  e->index_ = index;
  e->serial_ = serial;
  e->active_ = true;
  // Compaction waits until the array has doubled from here, so its cost is spread over many
  // updates.
  e->compact_at_ = std::max(kMinCompactSize, 2 * e->nodes_.size());
  return e;
}

uint32_t Entity::GrowSlot(uint32_t parent, int32_t index, uint32_t limit, uint64_t* budget) {
  // Negative indexes are refused before the cast to unsigned. With 3 children, index 7 passes a
  // limit of 10 and grows the range to 8, which takes 5 from the budget.
  if (index < 0 || static_cast<uint32_t>(index) >= limit) {
    throw DecodeError("field path index " + std::to_string(index) + " out of range");
  }
  if (static_cast<uint32_t>(index) >= nodes_[parent].count) Resize(parent, static_cast<uint32_t>(index) + 1, budget);
  return nodes_[parent].first + static_cast<uint32_t>(index);
}

void Entity::Resize(uint32_t parent, uint32_t n, uint64_t* budget) {
  uint32_t have = nodes_[parent].count;
  if (n <= have) {
    // Shrinking just lowers the count. The dropped nodes no longer belong to the range, and a
    // later growth copies the remaining ones to fresh nodes, so old values do not come back.
    nodes_[parent].count = n;
    return;
  }
  uint64_t grow = n - have;
  // Checked before anything is allocated. The caller's budget is shared by the paths of a call, so
  // many small growths are bounded together.
  if (grow > *budget) throw DecodeError("entity update creates too many properties");
  *budget -= grow;
  size_t end = nodes_.size();
  uint32_t first = nodes_[parent].first;
  if (uint64_t{first} + have == end) {
    // The range ends the array: grow it in place.
    nodes_.resize(end + grow);
  } else {
    // A range of 3 at node 1 in an array of 10 that grows to 5 is copied to nodes 10 to 14, and
    // its old place stays unused until Compact. The copied nodes keep their own first, so
    // grandchildren need not move.
    nodes_.resize(end + n);
    std::copy(nodes_.begin() + first, nodes_.begin() + first + have, nodes_.begin() + static_cast<ptrdiff_t>(end));
    nodes_[parent].first = static_cast<uint32_t>(end);
    // Node indexes below this parent have changed, so tails recorded earlier must not be used.
    ++moves_;
  }
  // Ranges are stored as 32-bit indexes, so the array must not outgrow them.
  if (nodes_.size() > UINT32_MAX) throw DecodeError("entity holds too many properties");
  nodes_[parent].count = n;
}

void Entity::Compact() {
  std::vector<Node> out;
  out.reserve(nodes_.size() / 2 + 1);
  out.push_back(nodes_[0]);
  // Breadth first: each node's children are copied next to each other.
  for (size_t i = 0; i < out.size(); ++i) {
    // Both are read before the insert, which can reallocate out. For a root with two children, the
    // first of which has three, the order becomes root, two children at 1, three grandchildren at
    // 3. Nodes no range reaches are not copied.
    uint32_t first = out[i].first;
    uint32_t count = out[i].count;
    out[i].first = static_cast<uint32_t>(out.size());
    out.insert(out.end(), nodes_.begin() + first, nodes_.begin() + first + count);
  }
  nodes_.swap(out);
  compact_at_ = std::max(kMinCompactSize, 2 * nodes_.size());
  // Almost any node may now have another index, which makes the remembered tails stale.
  ++moves_;
}

void Entity::StoreOther(Node& node, const Decoder& d, BitReader& r) {
  if (d.kind != DecoderKind::kString && d.kind != DecoderKind::kBinary) {
    // Only written: reading the node first would wait for it to be fetched.
    Decode(d, r, &node.value, &scratch_);
    return;
  }
  // Decode clears the payload, where a string keeps its place in text_.
  bool had_text = node.value.type == ValueType::kString;
  uint64_t old = node.value.u64;
  Decode(d, r, &node.value, &scratch_);
  uint64_t at = old >> 32;
  uint64_t len = old & 0xFFFFFFFF;
  if (had_text && scratch_.size() <= len) {
    // Fits where the old text was.
    if (!scratch_.empty()) std::memcpy(text_.data() + at, scratch_.data(), scratch_.size());
    // Replacing 10 bytes by 4 keeps the offset and lowers the live count by 6. The 6 bytes left
    // over are reclaimed by a later CompactText.
    live_text_ -= len - scratch_.size();
  } else {
    if (had_text) live_text_ -= len;
    // Runs before the append, once dead text outweighs live text by the margin. This node's
    // payload was cleared by Decode, so its old text is not carried over.
    if (text_.size() > 2 * live_text_ + kMinCompactText) CompactText();
    if (text_.size() + scratch_.size() > UINT32_MAX) throw DecodeError("entity holds too much text");
    at = text_.size();
    text_ += scratch_;
    live_text_ += scratch_.size();
  }
  // The offset takes the high 32 bits and the length the low 32, hence the size check above. Text
  // of 5 bytes at offset 10 is stored as (10 << 32) | 5.
  node.value.u64 = (at << 32) | scratch_.size();
}

void Entity::CompactText() {
  std::string out;
  out.reserve(live_text_);
  // Unreachable nodes are copied too: harmless, and it needs no tree walk.
  for (Node& n : nodes_) {
    if (n.value.type != ValueType::kString) continue;
    uint64_t at = n.value.u64 >> 32;
    uint64_t len = n.value.u64 & 0xFFFFFFFF;
    // The new offset is the output's size before the append. The length stays the same.
    n.value.u64 = (uint64_t{out.size()} << 32) | len;
    out.append(text_, at, len);
  }
  text_.swap(out);
  live_text_ = text_.size();
}

Value Entity::Load(const Node& node) const {
  Value v(node.value);
  if (v.type == ValueType::kString) {
    // The result is a view into text_, good until the entity's next update, which may overwrite or
    // move the text.
    v.str = std::string_view(text_).substr(node.value.u64 >> 32, node.value.u64 & 0xFFFFFFFF);
    v.u64 = 0;
  }
  // For a polymorphic table aux holds the serializer choice, which is internal and is not handed
  // out.
  v.aux = 0;
  return v;
}

namespace {

// infos() rather than fields: an unprepared serializer then fails as bad
// data instead of reading past its (empty) table.
uint32_t FieldLimit(const Serializer* s) { return static_cast<uint32_t>(s->infos().size()); }

const Serializer* TableSerializer(const Field& f, uint32_t polymorphic) {
  if (f.polymorphic.empty()) return f.serializer;
  // 0 means the default serializer and k picks entry k - 1, so 2 picks polymorphic[1]. A number
  // past the list falls back to the default.
  if (polymorphic == 0 || polymorphic > f.polymorphic.size()) return f.serializer;
  return f.polymorphic[polymorphic - 1];
}

const Serializer* TableSerializer(const FieldInfo& f, uint32_t polymorphic) {
  return f.polymorphic ? TableSerializer(*f.field, polymorphic) : f.serializer;
}

}  // namespace

void Entity::ApplyUpdate(const FieldPath& fp, BitReader& r, uint64_t* budget) {
  ApplyUpdates(std::span<const FieldPath>(&fp, 1), r, budget);
}

void Entity::ApplyUpdates(std::span<const FieldPath> paths, BitReader& r, uint64_t* budget) {
  // Values sit in the stream in path order with no lengths between them, so each path must read
  // exactly its own bits, or the values after it are misread.
  for (const FieldPath& fp : paths) {
    // Node indexes below stay valid through Resize; Compact only runs here.
    if (nodes_.size() > compact_at_) Compact();
    Tail& tail = TailFor(fp);
    // The tail helps when just the last index differs, as with 4/7/0 followed by 4/7/1. The
    // parent's index must still hold, which the moves count shows.
    if (tail.valid && tail.moves == moves_ && fp.last == tail.path.last) {
      bool same = true;
      for (int i = 0; i < fp.last; ++i) same &= fp.indexes[static_cast<size_t>(i)] == tail.path.indexes[static_cast<size_t>(i)];
      int32_t index = fp.indexes[static_cast<size_t>(fp.last)];
      // A set element means the parent is an array whose items share one decoder. Otherwise the
      // parent is a serializer level, and the field has to be looked up by index.
      if (same && tail.element) {
        uint32_t item = Slot(tail.parent, index, tail.limit, budget);
        // A move here was of the parent's own children: the parent stays.
        tail.moves = moves_;
        Store(nodes_[item], *tail.element, r);
        continue;
      }
      // The range is tested before infos() is indexed. An index outside it falls through to the
      // full walk, which throws.
      if (same && index >= 0 && static_cast<uint32_t>(index) < tail.limit) {
        const FieldInfo& f = tail.level->infos()[static_cast<size_t>(index)];
        // These models store one plain value here. The others read a length or a type and may
        // change the tree's shape, so they take the full walk.
        if (f.model == FieldModel::kSimple || f.model == FieldModel::kFixedArray) {
          uint32_t node = Slot(tail.parent, index, tail.limit, budget);
          tail.moves = moves_;
          Store(nodes_[node], f.decoder, r);
          continue;
        }
      }
    }
    ApplyPath(fp, r, budget, &tail);
  }
}

void Entity::ApplyPath(const FieldPath& fp, BitReader& r, uint64_t* budget, Tail* tail) {
  // Paths that throw, or that end at a table or an array length, do not reach keep. Clearing the
  // flag first makes sure no half-updated tail is used afterwards.
  tail->valid = false;
  WalkPath(fp, r, budget, tail);
}

void Entity::WalkPath(const FieldPath& fp, BitReader& r, uint64_t* budget, Tail* tail) {
  const Serializer* s = class_->serializer;
  uint32_t level = 0;
  // Called once the value is stored: the path's parent and last step.
  auto keep = [&](uint32_t parent, const Serializer* at, const Decoder* element, uint32_t limit) {
    tail->path = fp;
    tail->parent = parent;
    tail->level = at;
    tail->element = element;
    tail->limit = limit;
    tail->moves = moves_;
    tail->valid = true;
  };
  for (int i = 0; i <= fp.last; ++i) {
    if (!s) throw DecodeError("field path into a missing serializer in " + class_->name);
    int32_t index = fp.indexes[static_cast<size_t>(i)];
    // Held as an index, since growing can reallocate nodes_ and leave a reference dangling.
    uint32_t node = Slot(level, index, FieldLimit(s), budget);
    const FieldInfo& f = s->infos()[static_cast<size_t>(index)];
    bool last = i == fp.last;
    switch (f.model) {
      case FieldModel::kSimple:
        if (!last) throw DecodeError("field path descends into simple field " + std::string(f.field->name));
        Store(nodes_[node], f.decoder, r);
        keep(level, s, nullptr, FieldLimit(s));
        return;
      case FieldModel::kFixedArray:
        if (last) {
          Store(nodes_[node], f.decoder, r);
          keep(level, s, nullptr, FieldLimit(s));
        } else {
          if (i + 1 != fp.last) throw DecodeError("field path too deep in array " + std::string(f.field->name));
          // A count of 0 is treated as one item, so that item 0 stays writable.
          uint32_t limit = std::max<uint32_t>(static_cast<uint32_t>(f.count), 1);
          uint32_t item = Slot(node, fp.indexes[static_cast<size_t>(i + 1)], limit, budget);
          Store(nodes_[item], f.decoder, r);
          keep(node, nullptr, &f.decoder, limit);
        }
        return;
      case FieldModel::kVariableArray:
        if (last) {
          uint32_t n = r.ReadVarUInt32();
          // The length comes straight from the stream, so it is bounded before Resize creates that
          // many nodes.
          if (n > kMaxArrayItems) throw DecodeError("array " + std::string(f.field->name) + " too long");
          // The announced length is the node's value. Writing an item past it through Slot raises
          // the node's count but leaves this value alone.
          nodes_[node].value.SetUInt32(n);
          Resize(node, n, budget);
        } else {
          if (i + 1 != fp.last) throw DecodeError("field path too deep in array " + std::string(f.field->name));
          uint32_t item = Slot(node, fp.indexes[static_cast<size_t>(i + 1)], kMaxArrayItems, budget);
          Store(nodes_[item], f.decoder, r);
          keep(node, nullptr, &f.decoder, kMaxArrayItems);
        }
        return;
      case FieldModel::kFixedTable:
        if (last) {
          Scalar& v = nodes_[node].value;
          v.SetBool(r.ReadBool());
          if (f.polymorphic) {
            // The table's type picks the serializer of every path below it.
            v.aux = r.ReadUBitVar();
            ++moves_;
          }
          return;
        }
        // The choice stored when the table itself was last read decides how deeper indexes are
        // understood. Before that, aux selects the default serializer.
        s = TableSerializer(f, nodes_[node].value.aux);
        level = node;
        break;
      case FieldModel::kVariableTable: {
        if (last) {
          uint32_t n = r.ReadVarUInt32();
          if (n > kMaxArrayItems) throw DecodeError("table " + std::string(f.field->name) + " too long");
          // Elements cut off are left unreachable: tails into them are stale.
          if (n < nodes_[node].count) ++moves_;
          nodes_[node].value.SetUInt32(n);
          Resize(node, n, budget);
          return;
        }
        uint32_t item = Slot(node, fp.indexes[static_cast<size_t>(i + 1)], kMaxArrayItems, budget);
        // A table element uses up two path steps. In 3/2/5, field 3 is the table, 2 the element,
        // and the loop goes on with field 5 of the element's serializer.
        ++i;
        if (i == fp.last) {
          // A path that stops at an element carries no value we keep.
          r.ReadVarUInt32();
          return;
        }
        s = f.serializer;
        level = item;
        break;
      }
    }
  }
}

std::optional<Value> Entity::Get(std::string_view name) const {
  std::optional<FieldPath> fp = class_->Resolve(name);
  if (!fp) return std::nullopt;
  return Get(*fp);
}

std::optional<Value> Entity::Get(const PropertyKey& key) const {
  const FieldPath* fp = class_->Resolve(key);
  if (!fp) return std::nullopt;
  return Get(*fp);
}

std::optional<Value> Entity::Get(const FieldPath& fp) const {
  uint32_t level = 0;
  for (int i = 0; i <= fp.last; ++i) {
    int32_t idx = fp.indexes[static_cast<size_t>(i)];
    // Each path step is one child step in the tree, table elements included, so reading needs no
    // serializer. An index past the stored range means the property was not set.
    const Node& parent = nodes_[level];
    if (idx < 0 || static_cast<uint32_t>(idx) >= parent.count) return std::nullopt;
    uint32_t n = parent.first + static_cast<uint32_t>(idx);
    if (i == fp.last) {
      // A node can exist without a value, because growing a range also creates the nodes before
      // the one written.
      if (nodes_[n].value.type == ValueType::kNone) return std::nullopt;
      return Load(nodes_[n]);
    }
    level = n;
  }
  return std::nullopt;
}

// Follows the path as WalkPath does, but without reading or growing anything. Returns null when
// the path fits, else a fixed text with the reason.
const char* Entity::CheckPath(const FieldPath& fp) const {
  const Serializer* s = class_->serializer;
  uint32_t level = 0;
  for (int i = 0; i <= fp.last; ++i) {
    if (!s) return "field path into a missing serializer";
    int32_t idx = fp.indexes[static_cast<size_t>(i)];
    if (idx < 0 || static_cast<size_t>(idx) >= s->infos().size()) return "field path index beyond its serializer";
    const Node& parent = nodes_[level];
    if (static_cast<uint32_t>(idx) >= parent.count) return "field path to a property never stored";
    uint32_t node = parent.first + static_cast<uint32_t>(idx);
    const FieldInfo& f = s->infos()[static_cast<size_t>(idx)];
    bool last = i == fp.last;
    if (last) return nullptr;
    switch (f.model) {
      case FieldModel::kSimple: return "field path below a simple field";
      case FieldModel::kFixedArray: {
        int32_t item = fp.indexes[static_cast<size_t>(i + 1)];
        if (i + 1 != fp.last || item < 0 || item >= std::max<int32_t>(f.count, 1)) return "field path beyond a fixed array";
        return nullptr;
      }
      case FieldModel::kVariableArray: {
        int32_t item = fp.indexes[static_cast<size_t>(i + 1)];
        // Compared with the announced length and not with the child count, which can be larger. An
        // array whose length has not been received counts as empty.
        uint32_t length = nodes_[node].value.type == ValueType::kUInt32 ? nodes_[node].value.u32 : 0;
        if (i + 1 != fp.last || item < 0 || static_cast<uint32_t>(item) >= length) {
          return "field path beyond a variable array's length";
        }
        return nullptr;
      }
      case FieldModel::kFixedTable:
        s = TableSerializer(f, nodes_[node].value.aux);
        level = node;
        break;
      case FieldModel::kVariableTable: {
        int32_t item = fp.indexes[static_cast<size_t>(i + 1)];
        uint32_t length = nodes_[node].value.type == ValueType::kUInt32 ? nodes_[node].value.u32 : 0;
        if (item < 0 || static_cast<uint32_t>(item) >= length) return "field path beyond a table's length";
        ++i;
        if (i == fp.last) return nullptr;
        level = nodes_[node].first + static_cast<uint32_t>(item);
        s = f.serializer;
        break;
      }
    }
  }
  return nullptr;
}

void Entity::Walk(const Serializer* s, uint32_t parent, std::string& prefix,
                  const std::function<void(const std::string&, const Value&)>& fn) const {
  size_t base = prefix.size();
  const Node& level = nodes_[parent];
  // Stops at the shorter of the stored nodes and the serializer's fields. A null serializer yields
  // nothing.
  for (size_t i = 0; i < level.count && s && i < s->fields.size(); ++i) {
    uint32_t at = level.first + static_cast<uint32_t>(i);
    const Node& node = nodes_[at];
    const Field& f = *s->fields[i];
    prefix.resize(base);
    if (!prefix.empty()) prefix.push_back('.');
    prefix += f.name;
    // For an array or a variable table, this reports the length under the field's own name before
    // the items follow.
    if (node.value.type != ValueType::kNone) fn(prefix, Load(node));
    size_t here = prefix.size();
    for (size_t j = 0; j < node.count; ++j) {
      uint32_t child_at = node.first + static_cast<uint32_t>(j);
      const Node& child = nodes_[child_at];
      if (f.model == FieldModel::kFixedTable) {
        prefix.resize(here);
        // The children of a fixed table are its fields, not items, so one recursion from the
        // table's node covers them and the loop ends.
        Walk(TableSerializer(f, node.value.aux), at, prefix, fn);
        break;
      }
      char idx[32];
      // Item 3 of field "a" is reported as "a.0003". The padding keeps names in numeric order when
      // sorted as text, up to item 9999.
      std::snprintf(idx, sizeof idx, ".%04zu", j);
      prefix.resize(here);
      prefix += idx;
      if (f.model == FieldModel::kVariableTable) {
        if (child.count != 0) Walk(f.serializer, child_at, prefix, fn);
      } else if (child.value.type != ValueType::kNone) {
        fn(prefix, Load(child));
      }
    }
  }
  // Restores the caller's prefix, which is shared by the whole recursion.
  prefix.resize(base);
}

void Entity::ForEachProperty(const std::function<void(const std::string&, const Value&)>& fn) const {
  std::string prefix;
  Walk(class_->serializer, 0, prefix, fn);
}

}  // namespace korvane::demo

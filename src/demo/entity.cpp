#include "demo/entity.h"

#include <cstdio>

namespace korvane::demo {

std::optional<FieldPath> ServerClass::Resolve(std::string_view name) const {
  auto it = cache_.find(name);
  if (it != cache_.end()) return it->second;
  std::optional<FieldPath> fp = serializer ? serializer->Resolve(name) : std::nullopt;
  cache_.emplace(std::string(name), fp);
  return fp;
}

const FieldPath* ServerClass::Resolve(const PropertyKey& key) const {
  size_t id = key.id();
  if (id >= by_key_.size()) by_key_.resize(id + 1);
  Keyed& k = by_key_[id];
  if (k.state == Keyed::kUnknown) {
    std::optional<FieldPath> fp = Resolve(key.name());
    k.state = fp ? Keyed::kPresent : Keyed::kAbsent;
    if (fp) k.path = *fp;
  }
  return k.state == Keyed::kPresent ? &k.path : nullptr;
}

Entity::Entity(int32_t index, uint32_t serial, const ServerClass* cls)
    : index_(index), serial_(serial), class_(cls) {}

std::unique_ptr<Entity> Entity::CopyOf(const Entity& proto, int32_t index, uint32_t serial) {
  auto e = std::make_unique<Entity>(proto);
  e->index_ = index;
  e->serial_ = serial;
  e->active_ = true;
  return e;
}

Entity::Node& Entity::Slot(std::vector<Node>& level, int32_t index, uint32_t limit, uint64_t* budget) {
  if (index < 0 || static_cast<uint32_t>(index) >= limit) {
    throw DecodeError("field path index " + std::to_string(index) + " out of range");
  }
  if (static_cast<size_t>(index) >= level.size()) Resize(level, static_cast<uint32_t>(index) + 1, budget);
  return level[static_cast<size_t>(index)];
}

void Entity::Resize(std::vector<Node>& level, uint32_t n, uint64_t* budget) {
  if (n > level.size()) {
    uint64_t grow = n - level.size();
    if (grow > *budget) throw DecodeError("entity update creates too many properties");
    *budget -= grow;
  }
  level.resize(n);
}

void Entity::Store(Node& node, const Decoder& d, BitReader& r) {
  Decode(d, r, &node.value, &scratch_);
  if (node.value.type != ValueType::kString) return;
  if (node.value.aux == 0) {
    strings_.push_back(scratch_);
    node.value.aux = static_cast<uint32_t>(strings_.size());
  } else {
    strings_[node.value.aux - 1] = scratch_;
  }
}

Value Entity::Load(const Node& node) const {
  Value v(node.value);
  if (v.type == ValueType::kString && v.aux != 0 && v.aux <= strings_.size()) v.str = strings_[v.aux - 1];
  v.aux = 0;
  return v;
}

namespace {

uint32_t FieldLimit(const Serializer* s) { return static_cast<uint32_t>(s->fields.size()); }

const Serializer* TableSerializer(const Field& f, uint32_t polymorphic) {
  if (f.polymorphic.empty()) return f.serializer;
  if (polymorphic == 0 || polymorphic > f.polymorphic.size()) return f.serializer;
  return f.polymorphic[polymorphic - 1];
}

const Serializer* TableSerializer(const FieldInfo& f, uint32_t polymorphic) {
  return f.polymorphic ? TableSerializer(*f.field, polymorphic) : f.serializer;
}

}  // namespace

void Entity::ApplyUpdate(const FieldPath& fp, BitReader& r, uint64_t* budget) {
  const Serializer* s = class_->serializer;
  std::vector<Node>* level = &root_;
  for (int i = 0; i <= fp.last; ++i) {
    if (!s) throw DecodeError("field path into a missing serializer in " + class_->name);
    int32_t index = fp.indexes[static_cast<size_t>(i)];
    Node& node = Slot(*level, index, FieldLimit(s), budget);
    const FieldInfo& f = s->infos[static_cast<size_t>(index)];
    bool last = i == fp.last;
    switch (f.model) {
      case FieldModel::kSimple:
        if (!last) throw DecodeError("field path descends into simple field " + f.field->name);
        Store(node, f.decoder, r);
        return;
      case FieldModel::kFixedArray:
        if (last) {
          Store(node, f.decoder, r);
        } else {
          if (i + 1 != fp.last) throw DecodeError("field path too deep in array " + f.field->name);
          uint32_t limit = std::max<uint32_t>(static_cast<uint32_t>(f.count), 1);
          Store(Slot(node.children, fp.indexes[static_cast<size_t>(i + 1)], limit, budget), f.decoder, r);
        }
        return;
      case FieldModel::kVariableArray:
        if (last) {
          uint32_t n = r.ReadVarUInt32();
          if (n > kMaxArrayItems) throw DecodeError("array " + f.field->name + " too long");
          node.value.SetUInt32(n);
          Resize(node.children, n, budget);
        } else {
          if (i + 1 != fp.last) throw DecodeError("field path too deep in array " + f.field->name);
          Store(Slot(node.children, fp.indexes[static_cast<size_t>(i + 1)], kMaxArrayItems, budget), f.decoder, r);
        }
        return;
      case FieldModel::kFixedTable:
        if (last) {
          node.value.SetBool(r.ReadBool());
          if (f.polymorphic) node.value.aux = r.ReadUBitVar();
          return;
        }
        s = TableSerializer(f, node.value.aux);
        level = &node.children;
        break;
      case FieldModel::kVariableTable: {
        if (last) {
          uint32_t n = r.ReadVarUInt32();
          if (n > kMaxArrayItems) throw DecodeError("table " + f.field->name + " too long");
          node.value.SetUInt32(n);
          Resize(node.children, n, budget);
          return;
        }
        Node& item = Slot(node.children, fp.indexes[static_cast<size_t>(i + 1)], kMaxArrayItems, budget);
        ++i;
        if (i == fp.last) {
          // A path that stops at an element carries no value we keep.
          r.ReadVarUInt32();
          return;
        }
        s = f.serializer;
        level = &item.children;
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
  const std::vector<Node>* level = &root_;
  for (int i = 0; i <= fp.last; ++i) {
    int32_t idx = fp.indexes[static_cast<size_t>(i)];
    if (idx < 0 || static_cast<size_t>(idx) >= level->size()) return std::nullopt;
    const Node& node = (*level)[static_cast<size_t>(idx)];
    if (i == fp.last) {
      if (node.value.type == ValueType::kNone) return std::nullopt;
      return Load(node);
    }
    level = &node.children;
  }
  return std::nullopt;
}

void Entity::Walk(const Serializer* s, const std::vector<Node>& level, std::string& prefix,
                  const std::function<void(const std::string&, const Value&)>& fn) const {
  size_t base = prefix.size();
  for (size_t i = 0; i < level.size() && s && i < s->fields.size(); ++i) {
    const Node& node = level[i];
    const Field& f = *s->fields[i];
    prefix.resize(base);
    if (!prefix.empty()) prefix.push_back('.');
    prefix += f.name;
    if (node.value.type != ValueType::kNone) fn(prefix, Load(node));
    size_t here = prefix.size();
    for (size_t j = 0; j < node.children.size(); ++j) {
      const Node& child = node.children[j];
      if (f.model == FieldModel::kFixedTable) {
        prefix.resize(here);
        Walk(TableSerializer(f, node.value.aux), node.children, prefix, fn);
        break;
      }
      char idx[32];
      std::snprintf(idx, sizeof idx, ".%04zu", j);
      prefix.resize(here);
      prefix += idx;
      if (f.model == FieldModel::kVariableTable) {
        if (!child.children.empty()) Walk(f.serializer, child.children, prefix, fn);
      } else if (child.value.type != ValueType::kNone) {
        fn(prefix, Load(child));
      }
    }
  }
  prefix.resize(base);
}

void Entity::ForEachProperty(const std::function<void(const std::string&, const Value&)>& fn) const {
  std::string prefix;
  Walk(class_->serializer, root_, prefix, fn);
}

}  // namespace korvane::demo

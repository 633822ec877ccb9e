#include "demo/field_path.h"

#include <algorithm>
#include <array>
#include <memory>
#include <queue>

namespace korvane::demo {
namespace {

constexpr int kOps = 40;
constexpr int kFinish = 39;
constexpr unsigned kMaxCodeLength = 17;

// Operation weights as the engine ships them; the table order is the symbol order.
constexpr std::array<int, kOps> kWeights = {
    36271, 10334, 1375, 646, 4128,      // plus one, two, three, four, N
    35, 3, 521, 2942, 560, 471, 10530, 251,  // push one ...
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // push two/three variants
    0, 310,                              // push N, push N and non-topological
    2, 0, 1837, 149, 300, 634,           // pop one / all but one
    0, 0, 1,                             // pop N
    76, 271, 99,                         // non-topological
    25474,                               // finish
};

struct Node {
  int weight;
  int value;  // symbol for leaves; creation order (from kOps up) for inner nodes
  int left = -1, right = -1;
};

// Codes up to this long resolve from one small table, which stays in the
// cache; the frequent operations all have short codes. The longer ones
// (weights of 35 and below, yet a few percent of real updates) take a second
// look-up over the rest of their bits.
constexpr unsigned kShortCodeLength = 12;
constexpr unsigned kRestLength = kMaxCodeLength - kShortCodeLength;

struct Table {
  std::array<FieldPathCode, kOps> codes{};
  // Indexed by the next kShortCodeLength bits: symbol in the low byte,
  // length above; length 0 names in the low byte the block of `rest` that
  // the following kRestLength bits index, same layout.
  std::array<uint16_t, size_t{1} << kShortCodeLength> short_lookup{};
  std::vector<uint16_t> rest;
};

// Builds the tree the engine builds: repeatedly join the two lightest nodes,
// ties going to the higher value first; the first taken becomes the 0 branch.
Table BuildTable() {
  std::vector<Node> nodes;
  for (int i = 0; i < kOps; ++i) nodes.push_back({kWeights[static_cast<size_t>(i)] == 0 ? 1 : kWeights[static_cast<size_t>(i)], i});
  auto lighter = [&](int a, int b) {
    const Node& x = nodes[static_cast<size_t>(a)];
    const Node& y = nodes[static_cast<size_t>(b)];
    if (x.weight != y.weight) return x.weight > y.weight;
    return x.value < y.value;
  };
  std::priority_queue<int, std::vector<int>, decltype(lighter)> heap(lighter);
  for (int i = 0; i < kOps; ++i) heap.push(i);
  int next_value = kOps;
  while (heap.size() > 1) {
    int a = heap.top();
    heap.pop();
    int b = heap.top();
    heap.pop();
    nodes.push_back({nodes[static_cast<size_t>(a)].weight + nodes[static_cast<size_t>(b)].weight, next_value++, a, b});
    heap.push(static_cast<int>(nodes.size()) - 1);
  }
  Table t;
  struct Item { int node; uint32_t bits; uint32_t len; };
  std::vector<Item> stack = {{heap.top(), 0, 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Node& n = nodes[static_cast<size_t>(it.node)];
    if (n.left < 0) {
      t.codes[static_cast<size_t>(n.value)] = {it.bits, it.len};
      continue;
    }
    stack.push_back({n.left, it.bits, it.len + 1});
    stack.push_back({n.right, it.bits | (1u << it.len), it.len + 1});
  }
  // Long codes first: each distinct first kShortCodeLength bits gets a block
  // (block 0 stays unused, so that 0 means none yet).
  t.rest.assign(size_t{1} << kRestLength, 0);
  for (int op = 0; op < kOps; ++op) {
    const FieldPathCode& c = t.codes[static_cast<size_t>(op)];
    if (c.length <= kShortCodeLength) continue;
    uint32_t head = c.bits & ((1u << kShortCodeLength) - 1);
    uint16_t& slot = t.short_lookup[head];
    if (slot == 0) {
      slot = static_cast<uint16_t>(t.rest.size() >> kRestLength);
      t.rest.resize(t.rest.size() + (size_t{1} << kRestLength));
    }
    size_t block = size_t{slot} << kRestLength;
    unsigned tail = c.length - kShortCodeLength;
    for (uint32_t high = 0; high < (1u << (kRestLength - tail)); ++high) {
      t.rest[block + ((high << tail) | (c.bits >> kShortCodeLength))] = static_cast<uint16_t>(op | (c.length << 8));
    }
  }
  for (int op = 0; op < kOps; ++op) {
    const FieldPathCode& c = t.codes[static_cast<size_t>(op)];
    if (c.length > kShortCodeLength) continue;
    for (uint32_t high = 0; high < (1u << (kShortCodeLength - c.length)); ++high) {
      t.short_lookup[(high << c.length) | c.bits] = static_cast<uint16_t>(op | (c.length << 8));
    }
  }
  return t;
}

const Table& GetTable() {
  static const Table* table = new Table(BuildTable());
  return *table;
}

class Cursor {
 public:
  explicit Cursor(FieldPath* fp) : fp_(*fp) {}
  int32_t& At(int i) {
    if (i < 0 || i >= FieldPath::kMaxDepth) throw DecodeError("field path leaves its depth");
    return fp_.indexes[static_cast<size_t>(i)];
  }
  // last stays in [0, kMaxDepth): Push and Pop check every move.
  int32_t& Top() { return fp_.indexes[static_cast<size_t>(fp_.last)]; }
  void Push(int32_t v) {
    ++fp_.last;
    At(fp_.last) = v;
  }
  void PushAdd(int32_t v) {
    ++fp_.last;
    At(fp_.last) += v;
  }
  void Pop(uint32_t n) {
    if (n > static_cast<uint32_t>(fp_.last)) throw DecodeError("field path popped past the root");
    for (uint32_t i = 0; i < n; ++i) {
      Top() = 0;
      --fp_.last;
    }
  }
  int last() const { return fp_.last; }

 private:
  FieldPath& fp_;
};

int32_t I(uint32_t v) { return static_cast<int32_t>(v); }

[[gnu::always_inline]] inline void ApplyOp(int op, BitReader& r, Cursor& c) {
  switch (op) {
    case 0: c.Top() += 1; break;
    case 1: c.Top() += 2; break;
    case 2: c.Top() += 3; break;
    case 3: c.Top() += 4; break;
    case 4: c.Top() += I(r.ReadUBitVarFieldPath()) + 5; break;
    case 5: c.Push(0); break;
    case 6: c.Push(I(r.ReadUBitVarFieldPath())); break;
    case 7: c.Top() += 1; c.Push(0); break;
    case 8: c.Top() += 1; c.Push(I(r.ReadUBitVarFieldPath())); break;
    case 9: c.Top() += I(r.ReadUBitVarFieldPath()); c.Push(0); break;
    case 10: {
      c.Top() += I(r.ReadUBitVarFieldPath()) + 2;
      c.Push(I(r.ReadUBitVarFieldPath()) + 1);
      break;
    }
    case 11: c.Top() += I(r.ReadBits(3)) + 2; c.Push(I(r.ReadBits(3)) + 1); break;
    case 12: c.Top() += I(r.ReadBits(4)) + 2; c.Push(I(r.ReadBits(4)) + 1); break;
    case 13: case 15: case 17: case 19: case 21: case 23: {  // push two/three, varint parts
      int pushes = (op == 15 || op == 19 || op == 23) ? 3 : 2;
      if (op >= 21) c.Top() += I(r.ReadUBitVar()) + 2;
      else if (op >= 17) c.Top() += 1;
      for (int i = 0; i < pushes; ++i) c.PushAdd(I(r.ReadUBitVarFieldPath()));
      break;
    }
    case 14: case 16: case 18: case 20: case 22: case 24: {  // push two/three, 5-bit parts
      int pushes = (op == 16 || op == 20 || op == 24) ? 3 : 2;
      if (op >= 22) c.Top() += I(r.ReadUBitVar()) + 2;
      else if (op >= 18) c.Top() += 1;
      for (int i = 0; i < pushes; ++i) c.PushAdd(I(r.ReadBits(5)));
      break;
    }
    case 25: {
      uint32_t n = r.ReadUBitVar();
      c.Top() += I(r.ReadUBitVar());
      if (n >= FieldPath::kMaxDepth) throw DecodeError("field path push too deep");
      for (uint32_t i = 0; i < n; ++i) c.PushAdd(I(r.ReadUBitVarFieldPath()));
      break;
    }
    case 26: {
      for (int i = 0; i <= c.last(); ++i) {
        if (r.ReadBool()) c.At(i) += r.ReadVarInt32() + 1;
      }
      uint32_t n = r.ReadUBitVar();
      if (n >= FieldPath::kMaxDepth) throw DecodeError("field path push too deep");
      for (uint32_t i = 0; i < n; ++i) c.Push(I(r.ReadUBitVarFieldPath()));
      break;
    }
    case 27: c.Pop(1); c.Top() += 1; break;
    case 28: c.Pop(1); c.Top() += I(r.ReadUBitVarFieldPath()) + 1; break;
    case 29: c.Pop(static_cast<uint32_t>(c.last())); c.Top() += 1; break;
    case 30: c.Pop(static_cast<uint32_t>(c.last())); c.Top() += I(r.ReadUBitVarFieldPath()) + 1; break;
    case 31: c.Pop(static_cast<uint32_t>(c.last())); c.Top() += I(r.ReadBits(3)) + 1; break;
    case 32: c.Pop(static_cast<uint32_t>(c.last())); c.Top() += I(r.ReadBits(6)) + 1; break;
    case 33: c.Pop(std::min<uint32_t>(r.ReadUBitVarFieldPath(), 8)); c.Top() += 1; break;
    case 34: c.Pop(std::min<uint32_t>(r.ReadUBitVarFieldPath(), 8)); c.Top() += r.ReadVarInt32(); break;
    case 35:
      c.Pop(std::min<uint32_t>(r.ReadUBitVarFieldPath(), 8));
      for (int i = 0; i <= c.last(); ++i) {
        if (r.ReadBool()) c.At(i) += r.ReadVarInt32();
      }
      break;
    case 36:
      for (int i = 0; i <= c.last(); ++i) {
        if (r.ReadBool()) c.At(i) += r.ReadVarInt32();
      }
      break;
    case 37: c.At(c.last() - 1) += 1; break;
    case 38:
      for (int i = 0; i <= c.last(); ++i) {
        if (r.ReadBool()) c.At(i) += I(r.ReadBits(4)) - 7;
      }
      break;
    default: throw DecodeError("unknown field path operation");
  }
}

}  // namespace

FieldPathCode FieldPathOpCode(int op) { return GetTable().codes[static_cast<size_t>(op)]; }

size_t ReadFieldPaths(BitReader& r, std::vector<FieldPath>* paths) { return ReadFieldPaths(r, paths, 0); }

size_t ReadFieldPaths(BitReader& r, std::vector<FieldPath>* paths, size_t at) {
  const Table& t = GetTable();
  FieldPath fp;
  fp.indexes[0] = -1;
  Cursor cursor(&fp);
  size_t n = 0;
  for (;;) {
    uint32_t next = r.PeekBits(kMaxCodeLength);
    uint16_t entry = t.short_lookup[next & ((1u << kShortCodeLength) - 1)];
    int op = entry & 0xff;
    if ((entry >> 8) == 0) {
      entry = t.rest[(size_t{entry} << kRestLength) | (next >> kShortCodeLength)];
      op = entry & 0xff;
    }
    r.Skip(entry >> 8);
    if (op < 4) {
      // "Plus one" to "plus four", by far the most frequent operations.
      cursor.Top() += op + 1;
    } else if (op == 4) {
      cursor.Top() += I(r.ReadUBitVarFieldPath()) + 5;
    } else {
      if (op == kFinish) return n;
      ApplyOp(op, r, cursor);
    }
    if (n == kMaxPathsPerUpdate) throw DecodeError("too many field paths in one update");
    if (at + n == paths->size()) paths->push_back(fp);
    else (*paths)[at + n] = fp;
    ++n;
  }
}

}  // namespace korvane::demo

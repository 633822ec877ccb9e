#include "demo/string_table.h"

#include <snappy.h>

#include <deque>

#include "demo/bit_reader.h"

namespace korvane::demo {
namespace {

// Keys may reuse a prefix of one of the last 32 keys.
constexpr size_t kKeyHistory = 32;
constexpr size_t kMaxValueBytes = 1 << 20;

}  // namespace

StringTable::StringTable(const CreateStringTableView& create)
    : name_(create.name),
      user_data_fixed_size_(create.user_data_fixed_size),
      user_data_size_bits_(create.user_data_size_bits > 0 ? create.user_data_size_bits : create.user_data_size),
      flags_(create.flags),
      varint_bit_counts_(create.using_varint_bitcounts) {}

const StringTableEntry* StringTable::Find(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
  return &entries_[static_cast<size_t>(index)];
}

StringTableEntry& StringTable::At(int index) {
  if (index < 0 || index >= kMaxEntries) {
    throw DecodeError("string table " + name_ + ": entry index " + std::to_string(index) + " out of range");
  }
  if (static_cast<size_t>(index) >= entries_.size()) entries_.resize(static_cast<size_t>(index) + 1);
  return entries_[static_cast<size_t>(index)];
}

void StringTable::Set(int index, std::string_view key, std::string_view value) {
  StringTableEntry& e = At(index);
  e.key.assign(key);
  e.value.assign(value);
}

void StringTable::Apply(std::string_view data, int count, std::vector<int>* changed, StrictLog* strict) {
  if (count < 0 || count > kMaxEntries) throw DecodeError("string table " + name_ + ": bad entry count");
  BitReader r(data);
  std::deque<std::string> keys;
  std::string key, tail;
  std::vector<uint8_t> value;
  int index = -1;
  for (int i = 0; i < count; ++i) {
    if (r.ReadBool()) {
      ++index;
    } else {
      index = static_cast<int>(r.ReadVarUInt32() + 1);
    }
    // Entries are added at the end of a table, one after the other.
    if (strict && index > static_cast<int>(entries_.size())) {
      strict->Add(-1, "string table " + name_ + ": entry " + std::to_string(index) + " beyond the table's " +
                          std::to_string(entries_.size()) + " entries");
    }
    StringTableEntry& entry = At(index);
    if (r.ReadBool()) {  // has key
      key.clear();
      if (r.ReadBool()) {  // prefix from history
        uint32_t pos = r.ReadBits(5);
        uint32_t len = r.ReadBits(5);
        if (pos < keys.size()) {
          key.assign(keys[pos], 0, std::min<size_t>(len, keys[pos].size()));
          if (strict && len > keys[pos].size()) strict->Add(-1, "string table " + name_ + ": key prefix longer than its key");
        } else if (strict) {
          strict->Add(-1, "string table " + name_ + ": key prefix from a key never sent");
        }
      }
      r.ReadString(&tail);
      key += tail;
      keys.push_back(key);
      if (keys.size() > kKeyHistory) keys.pop_front();
      entry.key = key;
    }
    if (r.ReadBool()) {  // has value
      uint64_t bits = 0;
      bool compressed = false;
      if (user_data_fixed_size_) {
        bits = static_cast<uint64_t>(std::max(0, user_data_size_bits_));
      } else {
        if (flags_ & 1) compressed = r.ReadBool();
        bits = uint64_t{varint_bit_counts_ ? r.ReadUBitVar() : r.ReadBits(17)} * 8;
      }
      if (bits > r.bits_left()) r.Fail("string table value beyond data");
      size_t whole = static_cast<size_t>(bits / 8);
      unsigned rest = static_cast<unsigned>(bits % 8);
      value.resize(whole + (rest != 0 ? 1 : 0));
      if (whole != 0) r.ReadBytes(whole, value.data());
      if (rest != 0) value[whole] = static_cast<uint8_t>(r.ReadBits(rest));
      const char* raw = reinterpret_cast<const char*>(value.data());
      if (compressed) {
        size_t n = 0;
        if (!snappy::GetUncompressedLength(raw, value.size(), &n) || n > kMaxValueBytes ||
            !snappy::Uncompress(raw, value.size(), &entry.value)) {
          throw DecodeError("string table " + name_ + ": corrupt compressed value");
        }
      } else {
        entry.value.assign(raw, value.size());
      }
    }
    changed->push_back(index);
  }
  if (strict && r.bits_left() >= 8) {
    strict->Add(-1, "string table " + name_ + ": " + std::to_string(r.bits_left()) + " bits left after " +
                        std::to_string(count) + " entries");
  }
}

}  // namespace korvane::demo

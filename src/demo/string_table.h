// StringTable: one of the server's string tables, kept up to date from
// create/update messages and from snapshots.
//
// Entries are addressed by index; each has a key and an optional value
// (instancebaseline: key = server class id, value = baseline entity data;
// userinfo: key = slot, value = a PlayerInfo message). Indexes are bounded so
// a hostile update cannot make the table allocate without limit.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "demo/demo_messages.h"
#include "demo/strict_log.h"

namespace korvane::demo {

struct StringTableEntry {
  std::string key;
  std::string value;
};

class StringTable {
 public:
  // Highest entry index accepted plus one.
  static constexpr int kMaxEntries = 1 << 16;

  explicit StringTable(const CreateStringTableView& create);

  const std::string& name() const { return name_; }
  const std::vector<StringTableEntry>& entries() const { return entries_; }
  // The entry at `index`, or null when the table has none there.
  const StringTableEntry* Find(int index) const;

  // Applies `count` encoded entry updates (already decompressed) and appends
  // the index of each entry touched to *changed. Throws DecodeError on
  // malformed data. With a log, also files what the game never writes (an
  // entry beyond the end of the table, a key prefix from a key never sent,
  // data left over) and reads on.
  void Apply(std::string_view data, int count, std::vector<int>* changed, StrictLog* strict = nullptr);
  // Sets one entry from a snapshot.
  void Set(int index, std::string_view key, std::string_view value);
  void Clear() { entries_.clear(); }

 private:
  StringTableEntry& At(int index);

  std::string name_;
  bool user_data_fixed_size_;
  int32_t user_data_size_bits_;
  int32_t flags_;
  bool varint_bit_counts_;
  std::vector<StringTableEntry> entries_;
};

}  // namespace korvane::demo

// PropertyKey: a property name that entities resolve once per server class.
//
// Reading a property by its dotted name hashes and compares the name on
// every call. A key is made once (a static or a member of a long-lived
// reader) and carries a small process-wide number; each server class keeps
// the field path of every key it has been asked for in a table indexed by
// that number, so Entity::Get(key) costs an index and the walk down the
// entity's property tree. Keys are meant to be few and long-lived: every key
// ever made widens the tables of the classes it is used on. Making a key is
// thread-safe; a key is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::demo {

class PropertyKey {
 public:
  explicit PropertyKey(std::string_view name);
  PropertyKey(const PropertyKey&) = delete;
  PropertyKey& operator=(const PropertyKey&) = delete;

  const std::string& name() const { return name_; }
  // Dense from 0 in order of creation; never reused.
  uint32_t id() const { return id_; }

 private:
  std::string name_;
  uint32_t id_;
};

}  // namespace korvane::demo

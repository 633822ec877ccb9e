// pg::Rows and pg::Row: the result of one query, read with typed getters.
//
// Results arrive in PostgreSQL's text format. A Rows shares ownership of the
// underlying result, so a Row taken from it (or returned by QueryRow) stays
// valid on its own, also after the connection goes back to the pool. Copies are
// cheap. Reading is safe from several threads at once; nothing here writes.
//
// Getters take a column index (0-based) or a column name. Preconditions,
// checked by assert: the column exists, the value is not NULL (test IsNull
// first for nullable columns) and the column has the getter's type. The
// Opt* getters return nullopt for NULL instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

struct pg_result;

namespace korvane::pg {

using TimePoint = std::chrono::system_clock::time_point;

class Row {
 public:
  Row(std::shared_ptr<const pg_result> result, int index) : result_(std::move(result)), index_(index) {}

  int column_count() const;
  // The index of the column named `name`, or -1.
  int Column(std::string_view name) const;

  bool IsNull(int col) const;
  // The value exactly as the server wrote it.
  std::string Text(int col) const;
  // The same without a copy: valid while this row or a copy of it lives.
  std::string_view View(int col) const;
  int32_t Int32(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  bool Bool(int col) const;
  // The raw bytes of a bytea column.
  std::string Bytes(int col) const;
  // A timestamptz column (any server time zone; the offset is applied).
  TimePoint Time(int col) const;
  // A json or jsonb column; a value that does not parse yields a discarded json.
  nlohmann::json Json(int col) const;

  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt64(int col) const;
  std::optional<TimePoint> OptTime(int col) const;

  // Same getters by column name.
  bool IsNull(std::string_view name) const { return IsNull(Require(name)); }
  std::string Text(std::string_view name) const { return Text(Require(name)); }
  int32_t Int32(std::string_view name) const { return Int32(Require(name)); }
  int64_t Int64(std::string_view name) const { return Int64(Require(name)); }
  double Double(std::string_view name) const { return Double(Require(name)); }
  bool Bool(std::string_view name) const { return Bool(Require(name)); }
  std::string Bytes(std::string_view name) const { return Bytes(Require(name)); }
  TimePoint Time(std::string_view name) const { return Time(Require(name)); }
  nlohmann::json Json(std::string_view name) const { return Json(Require(name)); }
  std::optional<std::string> OptText(std::string_view name) const { return OptText(Require(name)); }
  std::optional<int64_t> OptInt64(std::string_view name) const { return OptInt64(Require(name)); }
  std::optional<TimePoint> OptTime(std::string_view name) const { return OptTime(Require(name)); }

 private:
  int Require(std::string_view name) const;
  const char* Raw(int col) const;

  std::shared_ptr<const pg_result> result_;
  int index_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const pg_result> result);

  int size() const;
  bool empty() const { return size() == 0; }
  // Preconditions: 0 <= i < size().
  Row operator[](int i) const;
  // Rows changed by an INSERT, UPDATE or DELETE (0 for other statements).
  int64_t affected() const;
  // The command tag of the statement ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
  std::string command() const;

  class iterator {
   public:
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
   private:
    const Rows* rows_;
    int i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const pg_result> result_;
};

// Parses PostgreSQL's ISO timestamptz text ("2024-05-01 12:00:00.5+02").
Result<TimePoint> ParseTimestamp(std::string_view text);

}  // namespace korvane::pg

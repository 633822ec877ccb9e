#include "platform/pg/rows.h"

#include <libpq-fe.h>

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <ctime>

namespace korvane::pg {

namespace {

PGresult* Mutable(const std::shared_ptr<const pg_result>& r) { return const_cast<PGresult*>(r.get()); }

template <typename T>
T ParseInt(const char* text) {
  T value{};
  std::string_view s(text);
  [[maybe_unused]] auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  assert(ec == std::errc() && "not an integer column");
  return value;
}

// Reads exactly `n` digits at `s[pos]`, advancing pos; -1 on a non-digit.
int Digits(std::string_view s, size_t& pos, int n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

}  // namespace

int Row::column_count() const { return PQnfields(result_.get()); }

int Row::Column(std::string_view name) const {
  return PQfnumber(result_.get(), std::string(name).c_str());
}

int Row::Require(std::string_view name) const {
  int col = Column(name);
  assert(col >= 0 && "no such column");
  return col;
}

const char* Row::Raw(int col) const {
  assert(col >= 0 && col < column_count());
  assert(!IsNull(col) && "NULL value read with a non-optional getter");
  return PQgetvalue(result_.get(), index_, col);
}

bool Row::IsNull(int col) const { return PQgetisnull(result_.get(), index_, col) != 0; }

std::string Row::Text(int col) const {
  return std::string(Raw(col), PQgetlength(result_.get(), index_, col));
}

std::string_view Row::View(int col) const {
  return std::string_view(Raw(col), PQgetlength(result_.get(), index_, col));
}

int32_t Row::Int32(int col) const { return ParseInt<int32_t>(Raw(col)); }
int64_t Row::Int64(int col) const { return ParseInt<int64_t>(Raw(col)); }
double Row::Double(int col) const { return std::strtod(Raw(col), nullptr); }
bool Row::Bool(int col) const { return Raw(col)[0] == 't'; }

std::string Row::Bytes(int col) const {
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(Raw(col)), &n);
  if (raw == nullptr) return std::string();
  std::string out(reinterpret_cast<char*>(raw), n);
  PQfreemem(raw);
  return out;
}

TimePoint Row::Time(int col) const {
  auto t = ParseTimestamp(Raw(col));
  assert(t.ok() && "not a timestamptz column");
  return t.ok() ? *t : TimePoint();
}

nlohmann::json Row::Json(int col) const {
  return nlohmann::json::parse(Text(col), nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Row::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

std::optional<TimePoint> Row::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Time(col);
}

Rows::Rows(std::shared_ptr<const pg_result> result) : result_(std::move(result)) {}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

Row Rows::operator[](int i) const {
  assert(i >= 0 && i < size());
  return Row(result_, i);
}

int64_t Rows::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(Mutable(result_));
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

std::string Rows::command() const {
  if (!result_) return std::string();
  const char* tag = PQcmdStatus(Mutable(result_));
  return tag ? tag : "";
}

Result<TimePoint> ParseTimestamp(std::string_view s) {
  // Format (DateStyle ISO): YYYY-MM-DD HH:MM:SS[.ffffff](+|-)HH[:MM[:SS]]
  size_t p = 0;
  auto bad = [&] { return Status::InvalidArgument("unreadable timestamp: " + std::string(s)); };
  int year = Digits(s, p, 4);
  if (year < 0 || p >= s.size() || s[p++] != '-') return bad();
  int month = Digits(s, p, 2);
  if (month < 0 || p >= s.size() || s[p++] != '-') return bad();
  int day = Digits(s, p, 2);
  if (day < 0 || p >= s.size() || (s[p] != ' ' && s[p] != 'T')) return bad();
  ++p;
  int hour = Digits(s, p, 2);
  if (hour < 0 || p >= s.size() || s[p++] != ':') return bad();
  int minute = Digits(s, p, 2);
  if (minute < 0 || p >= s.size() || s[p++] != ':') return bad();
  int second = Digits(s, p, 2);
  if (second < 0) return bad();
  long micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int scale = 100000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      micros += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  long offset = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p++] == '-' ? -1 : 1;
    int oh = Digits(s, p, 2), om = 0, os = 0;
    if (oh < 0) return bad();
    if (p < s.size() && s[p] == ':') { ++p; om = Digits(s, p, 2); }
    if (p < s.size() && s[p] == ':') { ++p; os = Digits(s, p, 2); }
    if (om < 0 || os < 0) return bad();
    offset = sign * (oh * 3600L + om * 60L + os);
  }
  if (p != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t utc = timegm(&tm) - offset;
  return TimePoint(std::chrono::seconds(utc) + std::chrono::microseconds(micros));
}

}  // namespace korvane::pg

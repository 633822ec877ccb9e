#include "platform/pg/param.h"

#include <cstdio>
#include <ctime>

namespace korvane::pg {

Param::Param(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  text_ = buf;
}

Param::Param(std::chrono::system_clock::time_point value) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(value.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {  // floor toward the past for times before 1970
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  text_ = buf;
}

Param Param::Bytes(std::string_view raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + raw.size() * 2);
  for (unsigned char c : raw) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return Param(std::move(text));
}

}  // namespace korvane::pg

#include "app/library/demos.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "app/http/api_handler.h"
#include "app/accounts/quota.h"
#include "app/http/request_frame.h"
#include "app/http/router.h"
#include "app/server.h"
#include "app/site/site.h"
#include "platform/pg/connection.h"
#include "platform/pg/rows.h"

namespace korvane::app {

nlohmann::ordered_json Demo::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["source"] = source;
  j["bytes"] = bytes;
  j["status"] = status;
  j["progress"] = progress;
  if (!error.empty()) j["error"] = error;
  j["createdAt"] = Rfc3339(created);
  if (!map.empty()) j["map"] = map;
  if (!duplicate_of.empty()) j["duplicateOf"] = duplicate_of;
  return j;
}

Demo ReadDemo(const pg::Row& row) {
  Demo d;
  d.id = row.Text(0);
  d.name = row.Text(1);
  d.source = row.Text(2);
  d.bytes = row.Int64(3);
  d.status = row.Text(4);
  d.progress = row.Int32(5);
  d.error = row.Text(6);
  d.created = row.Time(7);
  d.map = row.Text(8);
  d.duplicate_of = row.Text(9);
  d.key = row.Text(10);
  d.upload_id = row.OptText(11);
  return d;
}

Result<Demo> LookupDemo(const ContextPtr& ctx, pg::Connection& db, const std::string& id, const std::string& owner,
                        bool lock) {
  std::string sql = std::string("SELECT ") + kDemoColumns +
                    " FROM demos WHERE id = $1 AND owner = $2 AND NOT deleted" + (lock ? " FOR UPDATE" : "");
  auto row = db.QueryRow(ctx, sql, {id, owner});
  if (!row.ok()) return row.status();
  return ReadDemo(*row);
}

Result<int64_t> ParsePositive(const std::string& text, const std::string& label) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value <= 0) {
    return ApiError(400, "无效的" + label);
  }
  return value;
}

std::string NormalizeDemoName(const std::string& raw) {
  std::string name = raw;
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) return ".";
  if (name != "/") {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
  return Trim(name);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

}  // namespace korvane::app

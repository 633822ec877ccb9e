// The program's metrics: who may read them, and what a Prometheus server
// scraping them sees after a parse and some requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/forged_match.h"
#include "app/service_harness.h"
#include "platform/process.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The service receives this as METRICS_TOKEN and the scrape config as its bearer credentials, so
// both sides have to share the one constant.
constexpr const char* kToken = "scrape-token-for-the-test-0123456789";

// Uploads `bytes` as one demo through the API and the signed part URL and
// waits until it is parsed; returns its status.
std::string UploadAndParse(const Service& svc, const TempDatabase& db, const std::string& cookie,
                           const std::string& bytes) {
  // Adds the session cookie and the JSON headers to the API calls below. The part upload bypasses
  // it: the signed URL is fetched with no headers at all.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return Fetch(method, svc.base() + path, {cookie, "X-Demo-Request: 1", "Content-Type: application/json"}, body);
  };
  auto created = call("POST", "/api/demos",
                      json{{"name", "metrics.dem"}, {"bytes", bytes.size()}, {"requestId", "request-metrics-1"},
                           {"source", "upload"}}
                          .dump());
  // gtest's ASSERT macros need a void function, so a failed create is just recorded here; a reply
  // without the id then makes the next statement throw, which ends the test.
  EXPECT_EQ(created.status, 201) << created.body;
  std::string id = json::parse(created.body)["demo"]["id"];
  constexpr size_t kPart = 8 << 20;
  // Parts are numbered from 1, so part p starts at (p - 1) * 8 MiB. A 20 MiB file gives parts at
  // 0, 8 and 16 MiB; a file of exactly 16 MiB stops after part 2, since part 3 would start at the
  // end, and no empty part is sent.
  for (size_t part = 1; (part - 1) * kPart < bytes.size(); ++part) {
    std::string url = json::parse(call("GET", "/api/demos/" + id + "/parts/" + std::to_string(part)).body)["url"];
    // substr cuts the length off at the end of the file, so the last part may be shorter than
    // kPart.
    EXPECT_EQ(Fetch("PUT", url, {}, bytes.substr((part - 1) * kPart, kPart)).status, 200) << part;
  }
  EXPECT_EQ(call("POST", "/api/demos/" + id + "/complete").status, 202);
  std::string status;
  // After 120 s the last status seen is returned as it is, so the caller's comparison with "ready"
  // fails and shows where the demo got stuck.
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    status = db.Scalar("SELECT status FROM demos WHERE id = '" + id + "'");
    if (status == "ready" || status == "failed") break;
    std::this_thread::sleep_for(50ms);
  }
  return status;
}

// A Prometheus server scraping `target` every second with the bearer token,
// on a free loopback port, storing into a folder removed afterwards.
class Prometheus {
 public:
  // The port number here merely makes the folder name distinct; the port to listen on is picked
  // separately below.
  explicit Prometheus(const std::string& target) : dir_("/tmp/korvane-prom-" + std::to_string(FreePort())) {
    std::filesystem::create_directories(dir_ + "/data");
    // The stream is a temporary, destroyed at the end of this statement, so the config is flushed
    // and closed before the process starts and reads it.
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                            << "scrape_configs:\n  - job_name: korvane\n"
                                            << "    authorization:\n      type: Bearer\n      credentials: " << kToken
                                            << "\n    static_configs:\n      - targets: ['" << target << "']\n";
    port_ = FreePort();
    ProcessOptions o;
    o.argv = {"prometheus", "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/data",
              "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    o.stdout_path = o.stderr_path = dir_ + "/prometheus.log";
    o.own_group = true;
    auto p = Process::Start(o);
    // A constructor cannot use ASSERT. If the start fails, process_ stays empty and later queries
    // run into their timeout and return nullopt.
    EXPECT_TRUE(p.ok()) << p.status().ToString();
    if (p.ok()) process_.emplace(std::move(*p));
  }
  ~Prometheus() {
    // The process has to be gone before the folder is removed, as it still writes its data and log
    // there.
    process_.reset();  // killed with its group
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor,
    // which would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The value of an instant query with one result, once it has one within
  // `timeout` (scrapes take a moment to arrive); nullopt otherwise.
  std::optional<double> Query(const std::string& promql, std::chrono::seconds timeout = 30s) {
    std::string encoded;
    // Percent-encodes the expression: "up == 1" becomes "up%20%3D%3D%201". The unsigned type
    // matters, because isalnum is undefined for negative values and %02X would print more than two
    // digits for them.
    for (unsigned char c : promql) {
      if (std::isalnum(c) || c == '_' || c == '.') {
        encoded += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the terminating null.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        encoded += buf;
      }
    }
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      auto r = Fetch("GET", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + encoded);
      if (r.ok && r.status == 200) {
        // Without exceptions, a malformed body yields a discarded value and the loop tries again.
        auto body = json::parse(r.body, nullptr, false);
        // A PromQL comparison drops the series that fail it, so a condition that does not hold yet
        // gives zero results and is polled again. Several matching series are not accepted either,
        // so an expression must narrow down to one.
        if (!body.is_discarded() && body["data"]["result"].size() == 1) {
          // Prometheus returns a sample as a pair of timestamp and value, the value being a
          // string.
          return std::stod(body["data"]["result"][0]["value"][1].get<std::string>());
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }
  std::string Log() const { return ReadFile(dir_ + "/prometheus.log"); }

 private:
  std::string dir_;
  int port_ = 0;
  std::optional<Process> process_;
};

TEST(Metrics, OnlyThisMachineOrTheTokenReadsThem) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  int metrics_port = FreePort();
  Service svc({{"DATABASE_URL", db.url()}, {"METRICS_TOKEN", kToken},
               {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}});
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  std::string own = "http://127.0.0.1:" + std::to_string(metrics_port);
  // Without a token, a direct local request to the main address is let in, but a forwarding header
  // turns it into a 404. A wrong token gives 401 even locally, also when it merely begins with the
  // right one. The right token works despite a forwarding header, and the separate metrics address
  // does not serve the API.
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {svc.base() + "/metrics", {}, 200},
      {svc.base() + "/metrics", {"X-Forwarded-For: 203.0.113.9"}, 404},
      {svc.base() + "/metrics", {"Forwarded: for=203.0.113.9"}, 404},
      {svc.base() + "/metrics", {"Authorization: Bearer wrong"}, 401},
      {svc.base() + "/metrics", {"Authorization: Bearer " + std::string(kToken) + "x"}, 401},
      {svc.base() + "/metrics", {"X-Forwarded-For: 203.0.113.9", "Authorization: Bearer " + std::string(kToken)}, 200},
      {own + "/metrics", {"Authorization: Bearer " + std::string(kToken)}, 200},
      {own + "/api/health", {}, 404},
  };
  for (const auto& c : cases) {
    auto r = Fetch("GET", c.url, c.headers);
    EXPECT_EQ(r.status, c.status) << c.url << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 200) {
      EXPECT_NE(r.body.find("# TYPE korvane_http_requests_total counter"), std::string::npos) << r.body;
      EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    }
  }
  EXPECT_EQ(svc.Stop(), 0) << svc.Output();
}

TEST(Metrics, APrometheusServerSeesTheParseAndTheRequests) {
  KORVANE_REQUIRE_ENGINES();
  TempDatabase db;
  int metrics_port = FreePort();
  Service svc({{"DATABASE_URL", db.url()}, {"METRICS_TOKEN", kToken},
               {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}});
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  // Scraping begins before the upload, so the queries below wait for a later scrape to bring the
  // final counts.
  Prometheus prom("127.0.0.1:" + std::to_string(metrics_port));

  const std::string& bytes = ForgedFullMatch();
  ASSERT_FALSE(bytes.empty());
  std::string cookie = SignedInCookie(db, "metrics");
  // The expressions with "== 1" for parses and jobs rely on this being the sole upload against a
  // fresh database.
  ASSERT_EQ(UploadAndParse(svc, db, cookie, bytes), "ready") << svc.Output();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Fetch("GET", svc.base() + "/api/health").status, 200);
  // Counted under the route template with status 4xx, where exactly one is expected below; another
  // failing GET on that route would break the test.
  EXPECT_EQ(Fetch("GET", svc.base() + "/api/demos/nope", {cookie}).status, 404);

  // Each expression holds once a scrape after the work above has arrived
  // (a filter's result is empty until then).
  std::string n = std::to_string(bytes.size());
  for (const std::string& expr : std::vector<std::string>{
           "up{job=\"korvane\"} == 1",
           "korvane_parses_total == 1",
           "korvane_parse_bytes_total == " + n,
           "korvane_parse_rounds_total > 0",
           "korvane_parse_frames_total > korvane_parse_rounds_total",
           "korvane_jobs{kind=\"parse_demo\",state=\"completed\"} == 1",
           "korvane_job_attempts_total{kind=\"parse_demo\",outcome=\"completed\"} == 1",
           "korvane_job_duration_seconds_count{kind=\"parse_demo\",outcome=\"completed\"} == 1",
           // Seven health checks besides the harness's own readiness polls.
           "korvane_http_requests_total{route=\"/api/health\",method=\"GET\",status=\"2xx\"} >= 7",
           "korvane_http_requests_total{route=\"/api/demos/{id}\",method=\"GET\",status=\"4xx\"} == 1",
           "korvane_http_requests_total{route=\"/api/demos/{id}/parts/{part}\",status=\"2xx\"} >= 2",
           "korvane_db_pool_max_connections == 16",
           "korvane_store_request_duration_seconds_count{operation=\"complete_multipart_upload\"} >= 1",
           "korvane_store_request_duration_seconds_count{operation=\"get_object\"} >= 1",
           "korvane_db_pool_acquire_wait_seconds_count > 0",
           "korvane_process_resident_memory_bytes > 1e6",
           "korvane_process_open_fds > 3",
           // What a dashboard draws: parse throughput in bytes per second.
           "korvane_parse_bytes_total / korvane_parse_seconds_total > 1e6",
       }) {
    // Tests that a result arrived, not its value, so a sample of 0 would pass too. An expression
    // that never holds costs the full 30 s before it fails.
    EXPECT_TRUE(prom.Query(expr)) << expr << "\n" << prom.Log();
  }
  EXPECT_EQ(svc.Stop(), 0) << svc.Output();
}

}  // namespace
}  // namespace korvane::testing

// Slow clients on the open internet: connections that hold a partial head, a
// partial body, or read a large answer a byte a second must neither delay
// other requests nor grow the process without bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/accounts_fixture.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A loopback connection that sends `text` and then stays open. A small
// receive buffer makes a reader that takes a byte a second hold the server's
// answer back after a few kilobytes.
int OpenSlow(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Latency {
  std::vector<long long> ms;
  void Add(Clock::time_point start) {
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  long long Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  long long Median() {
    if (ms.empty()) return 0;
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    return ms[ms.size() / 2];
  }
};

class SlowClientsTest : public AccountsTest {};

TEST_F(SlowClientsTest, AThousandSlowConnectionsDelayNeitherHealthNorSignedInRoutes) {
  KORVANE_REQUIRE_ENGINES();
  constexpr int kConnections = 1000;
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::max<rlim_t>(fds.rlim_cur, std::min<rlim_t>(fds.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < 2 * kConnections + 512) GTEST_SKIP() << "descriptor limit too low: " << fds.rlim_cur;

  std::string dist = TempDir();
  std::ofstream(dist + "/big.bin") << std::string(8 << 20, 'b');  // a multi-megabyte answer
  Start({{"DIST_DIR", dist}});
  std::string token = AddSession(AddAccount("slow@example.com"));
  const std::vector<std::string> cookie = {"Cookie: demo_session=" + token};
  ASSERT_EQ(Get("/api/me", cookie).status, 200);
  int port = std::stoi(base_.substr(base_.rfind(':') + 1));

  long rss_before = RssKiB();
  const std::string partial_head = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  const std::string partial_body =
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nX-Demo-Request: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{";
  const std::string slow_read = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> heads, bodies, readers;
  for (int i = 0; i < kConnections; ++i) {
    auto& group = i % 3 == 0 ? heads : i % 3 == 1 ? bodies : readers;
    int fd = OpenSlow(port, i % 3 == 0 ? partial_head : i % 3 == 1 ? partial_body : slow_read);
    ASSERT_GE(fd, 0) << "connection " << i;
    group.push_back(fd);
  }

  // For six seconds the slow readers take a byte a second while other
  // clients use the API.
  Latency health, me;
  auto end = Clock::now() + 6s;
  auto next_byte = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next_byte) {
      char c;
      for (int fd : readers) (void)::recv(fd, &c, 1, 0);
      next_byte += 1s;
    }
    auto start = Clock::now();
    EXPECT_EQ(Get("/api/health").status, 200);
    health.Add(start);
    start = Clock::now();
    EXPECT_EQ(Get("/api/me", cookie).status, 200);
    me.Add(start);
    std::this_thread::sleep_for(100ms);
  }
  long rss_after = RssKiB();
  std::cout << kConnections << " slow connections: /api/health median " << health.Median() << " ms, max "
            << health.Max() << " ms; /api/me median " << me.Median() << " ms, max " << me.Max()
            << " ms; resident memory +" << (rss_after - rss_before) / 1024 << " MiB\n";
  // The goal is well under 100 ms; the bound leaves room for a loaded
  // machine while still catching any stall behind the slow clients.
  EXPECT_LT(health.Max(), 1000);
  EXPECT_LT(me.Max(), 1000);
  EXPECT_LT(rss_after - rss_before, 256 * 1024);

  // The held connections still work: a finished body is answered.
  const std::string rest = std::string(98, ' ') + "}";
  for (int i = 0; i < 3; ++i) {
    int fd = bodies[i];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    char buf[64] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 12);
    EXPECT_EQ(std::string(buf, 10), "HTTP/1.1 4");  // an empty login is refused
  }
  for (auto* group : {&heads, &bodies, &readers}) {
    for (int fd : *group) ::close(fd);
  }
}

}  // namespace
}  // namespace korvane::app

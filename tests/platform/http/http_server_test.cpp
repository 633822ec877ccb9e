// The HTTP server over real loopback sockets: connection reuse, limits,
// timeouts, streaming in both directions, client disconnects and shutdown.
#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "platform/http/http_test_client.h"
#include "platform/memory_file.h"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RequestText;

constexpr auto kWait = 5s;  // how long a test waits for something that must happen

std::unique_ptr<Server> StartServer(Handler handler, ServerOptions options = {}) {
  options.listen = "127.0.0.1:0";
  auto server = Server::Start(options, std::move(handler));
  EXPECT_TRUE(server.ok()) << server.status().ToString();
  return server.ok() ? std::move(*server) : nullptr;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto server = StartServer([](Request& req, ResponseWriter& w) {
    if (req.path() == "/empty") return;
    if (req.path() == "/throw") throw std::runtime_error("boom");
    w.SetHeader("Content-Type", "text/plain");
    w.Write(req.method() + "|" + req.path() + "|" + req.raw_query() + "|" + Join(req.QueryValues("q")) + "|" +
            Join(req.HeaderValues("x-multi")) + "|" + req.Cookie("sid").value_or("-") + "|" +
            std::to_string(req.remote_port()));
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.Send(RequestText("GET", "/a%20b?q=x+y&q=%2F",
                                 "X-Multi: 1\r\nx-multi: 2\r\nCookie: a=1; sid=\"abc\"\r\nCookie: sid=zzz\r\n")));
  auto first = c.Read();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  std::string port = first.body.substr(first.body.rfind('|') + 1);
  EXPECT_EQ(first.body, "GET|/a b|q=x+y&q=%2F|x y,/|1,2|abc|" + port);

  ASSERT_TRUE(c.Send(RequestText("HEAD", "/h")));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(("HEAD|/h||||-|" + port).size()));

  ASSERT_TRUE(c.Send(RequestText("GET", "/empty")));
  auto empty = c.Read();
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Length"), "0");

  ASSERT_TRUE(c.Send(RequestText("GET", "/throw")));
  EXPECT_EQ(c.Read().status, 500);

  // Two requests sent back to back are answered in order.
  ASSERT_TRUE(c.Send(RequestText("POST", "/p1", "Content-Length: 3\r\n") + "abc" + RequestText("GET", "/p2")));
  auto p1 = c.Read();
  auto p2 = c.Read();
  EXPECT_EQ(p1.body.substr(0, 8), "POST|/p1");
  EXPECT_EQ(p2.body, "GET|/p2||||-|" + port);  // still the same connection
}

TEST(HttpServer, OversizedHeaderIsRefused) {
  auto server = StartServer([](Request&, ResponseWriter& w) { w.Write("ok"); });
  ASSERT_TRUE(server);
  {
    Conn c(server->port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33000, 'a') + "\r\n\r\n");
    auto r = c.Read();
    if (r.ok) {
      EXPECT_EQ(r.status, 431);  // or the connection was simply closed
    }
    EXPECT_TRUE(c.ClosedByServer());
  }
  Conn fine(server->port());
  fine.Send(RequestText("GET", "/", "X-Fits: " + std::string(30000, 'a') + "\r\n"));
  EXPECT_EQ(fine.Read().body, "ok");
}

TEST(HttpServer, SlowAndIdleClientsAreDisconnected) {
  ServerOptions options;
  options.read_header_timeout = 1s;
  options.idle_timeout = 1s;
  auto server = StartServer([](Request&, ResponseWriter& w) { w.Write("ok"); }, options);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string before;  // sent before waiting
    bool answered;       // a full request: expect its response first
  } cases[] = {
      {"silent", "", false},
      {"partial head", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"idle keep-alive", RequestText("GET", "/"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(server->port());
    ASSERT_TRUE(c.Send(tc.before));
    if (tc.answered) {
      EXPECT_EQ(c.Read().body, "ok");
    }
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST(HttpServer, StreamedResponseArrivesInPieces) {
  std::binary_semaphore more(0);
  auto server = StartServer([&](Request&, ResponseWriter& w) {
    w.Write("first");
    w.Flush();
    more.try_acquire_for(kWait);
    w.Write("second");
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  c.Send(RequestText("GET", "/feed"));
  std::string seen;
  while (seen.find("first") == std::string::npos) {
    std::string got = c.ReadSome();
    ASSERT_FALSE(got.empty()) << seen;
    seen += got;
  }
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(seen.find("second"), std::string::npos);
  more.release();
  while (seen.find("0\r\n\r\n") == std::string::npos) {
    std::string got = c.ReadSome();
    ASSERT_FALSE(got.empty()) << seen;
    seen += got;
  }
  EXPECT_NE(seen.find("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos);
}

TEST(HttpServer, AWholeBodyIsSentAsItIs) {
  const std::string big(3 << 20, 'j');
  auto server = StartServer([&](Request& req, ResponseWriter& w) {
    std::string body = req.path() == "/big" ? big : "small";
    if (req.path() != "/undeclared") w.SetHeader("Content-Length", std::to_string(body.size()));
    w.WriteAll(body);
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  // Declared or not, large or small: the same bytes, and the connection stays usable.
  for (const char* path : {"/big", "/small", "/undeclared", "/big"}) {
    c.Send(RequestText("GET", path));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string(path) == "/big" ? big : "small") << path;
  }
  c.Send(RequestText("HEAD", "/big"));
  auto head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");
}

// A stream that holds its bytes in pieces: the connection writes them from
// where they are and never reads.
class HeldPieces : public BodyStream {
 public:
  explicit HeldPieces(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char*, size_t) override { return Status::Internal("the pieces are written as they are"); }
  const std::vector<std::string_view>* Pieces() const override { return &pieces_; }

 private:
  std::vector<std::string_view> pieces_;
};

TEST(HttpServer, AStreamsHeldPiecesAreSentAsTheyAre) {
  const std::string big(3 << 20, 'k');
  const std::vector<std::string_view> pieces = {"a", "", big, "z"};
  const std::string want = "a" + big + "z";
  auto server = StartServer([&](Request& req, ResponseWriter& w) {
    std::string prefix = req.path() == "/prefixed" ? "head:" : "";
    w.SetHeader("Content-Length", std::to_string(prefix.size() + want.size()));
    w.Write(prefix);
    w.Stream(std::make_unique<HeldPieces>(pieces), want.size());
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  for (const char* path : {"/plain", "/prefixed", "/plain"}) {  // one connection throughout
    c.Send(RequestText("GET", path));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, (std::string(path) == "/prefixed" ? "head:" : "") + want) << path;
  }
  c.Send(RequestText("HEAD", "/plain"));
  auto head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head.body, "");
  c.Send(RequestText("GET", "/plain"));
  EXPECT_EQ(c.Read().body, want);
}

// A stream that offers a span of a file: the connection sends it with
// sendfile and never reads.
class HeldFile : public BodyStream {
 public:
  HeldFile(std::shared_ptr<const MemoryFile> file, uint64_t offset)
      : file_(std::move(file)), span_{file_->fd(), offset, file_->size() - offset} {}
  Result<size_t> Read(char*, size_t) override { return Status::Internal("the file is sent as it is"); }
  const FileSpan* File() const override { return &span_; }

 private:
  std::shared_ptr<const MemoryFile> file_;
  FileSpan span_;
};

TEST(HttpServer, AStreamsFileIsSentFromTheFile) {
  // Larger than the socket takes at once, so that sending waits for the
  // client; bytes that differ, so that a piece sent twice or skipped shows.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  auto file = MemoryFile::Make({"<", big, "", ">"});
  ASSERT_TRUE(file.ok()) << file.status().ToString();
  ASSERT_EQ((*file)->size(), big.size() + 2);
  EXPECT_LT(pwrite((*file)->fd(), "x", 1, 0), 0) << "the file is sealed";
  const std::string want = big + ">";  // the span starts after the first byte
  auto server = StartServer([&](Request& req, ResponseWriter& w) {
    std::string prefix = req.path() == "/prefixed" ? "head:" : "";
    w.SetHeader("Content-Length", std::to_string(prefix.size() + want.size()));
    w.Write(prefix);
    w.Stream(std::make_unique<HeldFile>(*file, 1), want.size());
  });
  ASSERT_TRUE(server);
  {
    // A client that leaves in the middle of the body ends only its own connection.
    Conn gone(server->port());
    gone.Send(RequestText("GET", "/plain"));
    EXPECT_FALSE(gone.ReadSome().empty());
  }
  Conn c(server->port());
  for (const char* path : {"/plain", "/prefixed", "/plain"}) {  // one connection throughout
    c.Send(RequestText("GET", path));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body == (std::string(path) == "/prefixed" ? "head:" : "") + want) << path;
  }
  c.Send(RequestText("HEAD", "/plain"));
  auto head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head.body, "");
  c.Send(RequestText("GET", "/plain"));
  EXPECT_TRUE(c.Read().body == want);
}

// The body arrives on the I/O side: a handler runs only once the whole
// request is there (in memory, or spooled to a file past body_in_memory), so
// a slow sender holds no handler thread.
TEST(HttpServer, HandlerRunsOnceTheWholeBodyHasArrived) {
  std::atomic<int> entered{0};
  ServerOptions options;
  options.body_in_memory = 8;  // the 10-byte bodies below go through a spool file
  options.max_body_bytes = 64;
  auto server = StartServer(
      [&](Request& req, ResponseWriter& w) {
        ++entered;
        if (req.path() == "/limited") req.LimitBody(4);
        auto all = req.ReadAll(1 << 20);
        w.WriteHeader(all.ok() ? 200 : 413);
        w.Write(all.ok() ? *all : all.status().message());
      },
      options);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string head, part1, part2;
  } cases[] = {
      {"content-length", "Content-Length: 10\r\n", "01234", "56789"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\n01234\r\n", "5\r\n56789\r\n0\r\n\r\n"},
  };
  Conn c(server->port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int before = entered;
    c.Send(RequestText("POST", "/echo", tc.head) + tc.part1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(entered, before);  // half a body: no handler yet
    c.Send(tc.part2);
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(entered, before + 1);
  }
  // A client that waits for "100 Continue" before sending the body gets it
  // from the server, which then reads the body.
  c.Send(RequestText("POST", "/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n"));
  EXPECT_EQ(c.Read().status, 100);
  c.Send("hello");
  EXPECT_EQ(c.Read().body, "hello");

  c.Send(RequestText("POST", "/limited", "Content-Length: 10\r\n") + "0123456789");
  auto r = c.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large");

  // Past max_body_bytes, declared or found while reading: the handler sees a
  // body that is too large, and the connection ends with the answer.
  for (std::string head : {std::string("Content-Length: 100\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
    SCOPED_TRACE(head);
    Conn big(server->port());
    std::string body = head[0] == 'C' ? std::string(100, 'x') : "50\r\n" + std::string(80, 'x') + "\r\n0\r\n\r\n";
    big.Send(RequestText("POST", "/echo", head) + body);
    auto refused = big.Read();
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "request body too large");
    EXPECT_EQ(refused.headers.Get("Connection"), "close");
    EXPECT_TRUE(big.ClosedByServer());
  }
}

// A body the spool budget cannot take (other bodies hold it) is no body that
// is too large: the handler can tell the server is busy.
TEST(HttpServer, ABodyPastTheSpoolBudgetReadsAsBusyNotTooLarge) {
  ServerOptions options;
  options.body_in_memory = 8;
  options.max_spooled_bytes = 32;
  options.max_body_bytes = 64;
  auto server = StartServer(
      [&](Request& req, ResponseWriter& w) {
        auto all = req.ReadAll(1 << 20);
        w.WriteHeader(all.ok() ? 200 : all.status().IsUnavailable() ? 503 : 413);
        w.Write(all.ok() ? *all : all.status().message());
      },
      options);
  ASSERT_TRUE(server);
  Conn fits(server->port());
  fits.Send(RequestText("POST", "/echo", "Content-Length: 30\r\n") + std::string(30, 'a'));
  EXPECT_EQ(fits.Read().status, 200);
  Conn over(server->port());
  over.Send(RequestText("POST", "/echo", "Content-Length: 40\r\n") + std::string(40, 'b'));
  auto busy = over.Read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "request body spool full");
  Conn big(server->port());
  big.Send(RequestText("POST", "/echo", "Content-Length: 100\r\n") + std::string(100, 'c'));
  EXPECT_EQ(big.Read().status, 413);
}

// Raw loopback sockets for clients that never finish: a small receive buffer
// makes a non-reading client stall a large answer after a few kilobytes.
int SlowSocket(uint16_t port, std::string_view send) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(HttpServer, SlowClientsHoldNoHandlerThread) {
  const std::string big(4 << 20, 'b');
  ServerOptions options;
  options.handler_threads = 1;  // one slow client holding it would stall everyone
  auto server = StartServer(
      [&](Request& req, ResponseWriter& w) {
        if (req.path() == "/big") {
          w.SetHeader("Content-Length", std::to_string(big.size()));
          w.WriteAll(big);
          return;
        }
        auto body = req.ReadAll(1 << 20);
        w.Write(body.ok() ? "fast:" + *body : "bad");
      },
      options);
  ASSERT_TRUE(server);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    fds.push_back(SlowSocket(server->port(), RequestText("POST", "/x", "Content-Length: 100\r\n") + "{"));
    fds.push_back(SlowSocket(server->port(), "GET /x HTTP/1.1\r\nHost: x\r\n"));
    fds.push_back(SlowSocket(server->port(), RequestText("GET", "/big")));
  }
  for (int fd : fds) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    Conn c(server->port());
    c.Send(RequestText("POST", "/x", "Content-Length: 2\r\n") + "ok");
    auto r = c.Read();
    EXPECT_EQ(r.body, "fast:ok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  for (int fd : fds) ::close(fd);
}

TEST(HttpServer, ConnectionsPerAddressAreLimited) {
  for (bool exempt : {false, true}) {
    SCOPED_TRACE(exempt ? "exempt address" : "limited address");
    ServerOptions options;
    options.max_connections_per_address = 2;
    options.limit_connections_of = [exempt](const std::string& address) { return !(exempt && address == "127.0.0.1"); };
    auto server = StartServer([](Request&, ResponseWriter& w) { w.Write("ok"); }, options);
    ASSERT_TRUE(server);
    auto a = std::make_unique<Conn>(server->port());
    Conn b(server->port());
    for (Conn* c : {a.get(), &b}) {
      c->Send(RequestText("GET", "/"));
      ASSERT_EQ(c->Read().body, "ok");
    }
    Conn third(server->port());
    third.Send(RequestText("GET", "/"));
    if (exempt) {
      EXPECT_EQ(third.Read().body, "ok");
      continue;
    }
    EXPECT_TRUE(third.ClosedByServer());
    a.reset();  // a closed connection frees its place
    std::this_thread::sleep_for(200ms);
    Conn fourth(server->port());
    fourth.Send(RequestText("GET", "/"));
    EXPECT_EQ(fourth.Read().body, "ok");
  }
}

TEST(HttpServer, ClientLeavingCancelsHandlerAndNothingIsWritten) {
  std::binary_semaphore entered(0), finished(0);
  std::atomic<bool> cancelled{false}, wrote{true};
  auto server = StartServer([&](Request& req, ResponseWriter& w) {
    entered.release();
    req.context()->WaitFor(kWait);
    cancelled = req.context()->Done();
    w.WriteHeader(500);
    wrote = w.Write("late") && w.Flush();
    finished.release();
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  c.Send(RequestText("GET", "/slow"));
  ASSERT_TRUE(entered.try_acquire_for(kWait));
  c.HalfClose();  // the client hangs up but can still see what we would send
  ASSERT_TRUE(finished.try_acquire_for(kWait));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServer, ShutdownLetsInFlightRequestFinish) {
  std::binary_semaphore entered(0), proceed(0);
  auto server = StartServer([&](Request& req, ResponseWriter& w) {
    if (req.path() == "/slow") {
      entered.release();
      proceed.try_acquire_for(kWait);
    }
    w.Write("done");
  });
  ASSERT_TRUE(server);
  Conn idle(server->port());
  idle.Send(RequestText("GET", "/fast"));
  ASSERT_EQ(idle.Read().body, "done");
  Conn busy(server->port());
  busy.Send(RequestText("GET", "/slow"));
  ASSERT_TRUE(entered.try_acquire_for(kWait));

  korvane::Status result = korvane::Status::Internal("not run");
  std::thread stopper([&] { result = server->Shutdown(std::chrono::steady_clock::now() + kWait); });
  EXPECT_TRUE(idle.ClosedByServer());  // idle connections go at once
  EXPECT_FALSE(Conn(server->port()).connected());
  proceed.release();
  auto r = busy.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(result.ok()) << result.ToString();
}

TEST(HttpServer, ShutdownDeadlineCancelsStuckHandlers) {
  std::binary_semaphore entered(0);
  std::atomic<bool> cancelled{false};
  auto server = StartServer([&](Request& req, ResponseWriter&) {
    entered.release();
    req.context()->WaitFor(30s);
    cancelled = req.context()->Done();
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  c.Send(RequestText("GET", "/stuck"));
  ASSERT_TRUE(entered.try_acquire_for(kWait));
  auto result = server->Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_TRUE(result.IsDeadlineExceeded()) << result.ToString();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(c.ClosedByServer());
}

// The deadline is hard: a handler that ignores its cancelled context is
// left behind rather than waited for.
TEST(HttpServer, ShutdownEndsAtItsDeadlineWhateverHandlersDo) {
  auto entered = std::make_shared<std::binary_semaphore>(0);
  auto server = StartServer([entered](Request&, ResponseWriter& w) {
    entered->release();
    std::this_thread::sleep_for(2s);  // deaf to cancellation
    w.Write("late");
  });
  ASSERT_TRUE(server);
  Conn c(server->port());
  c.Send(RequestText("GET", "/deaf"));
  ASSERT_TRUE(entered->try_acquire_for(kWait));
  auto start = std::chrono::steady_clock::now();
  auto result = server->Shutdown(start + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(result.IsDeadlineExceeded()) << result.ToString();
  EXPECT_TRUE(server->HandlersLeftRunning());
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServer, ListenAddresses) {
  struct Case {
    std::string listen;
    bool ok;
  } cases[] = {{"127.0.0.1:0", true}, {"[::1]:0", true}, {"localhost:0", true},
               {"127.0.0.1", false}, {"::1:0", false}, {"127.0.0.1:70000", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.listen);
    ServerOptions options;
    options.listen = tc.listen;
    auto server = Server::Start(options, [](Request&, ResponseWriter&) {});
    EXPECT_EQ(server.ok(), tc.ok) << server.status().ToString();
    if (server.ok()) {
      EXPECT_NE((*server)->port(), 0);
    }
  }
}

}  // namespace
}  // namespace korvane::http

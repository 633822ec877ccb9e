// Transfers under the caller's control: cancellation through the context,
// concurrent use of one client, an unreachable store.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/s3/s3_test_bucket.h"

namespace korvane::s3 {
namespace {

// Hands out `size` bytes and cancels `ctx` once `cancel_at` bytes are out;
// keeps producing afterwards, so only the context can stop the upload.
class CancellingReader : public Reader {
 public:
  CancellingReader(ContextPtr ctx, uint64_t cancel_at) : ctx_(std::move(ctx)), cancel_at_(cancel_at) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_ >= cancel_at_) ctx_->Cancel();
    std::memset(buf, 'x', n);
    sent_ += n;
    return n;
  }

 private:
  ContextPtr ctx_;
  uint64_t cancel_at_;
  uint64_t sent_ = 0;
};

using S3Transfer = S3BucketTest;

TEST_F(S3Transfer, CancelledContextStopsAnUpload) {
  ContextPtr ctx = Context::WithCancel(ctx_);
  CancellingReader r(ctx, 1 << 20);
  Status s = client_->PutObject(ctx, "cancelled", "application/octet-stream", r, 1ull << 30);
  EXPECT_TRUE(s.IsCancelled()) << s.ToString();
  EXPECT_EQ(client_->HeadObject(ctx_, "cancelled").status().remote_code(), "NotFound");
}

TEST_F(S3Transfer, CancelledContextStopsADownload) {
  const std::string data = RandomBytes(16 << 20, 4);
  ASSERT_TRUE(Put("big", data).ok());
  ContextPtr ctx = Context::WithCancel(ctx_);
  auto body = client_->GetObject(ctx, "big");
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  char buf[65536];
  ASSERT_TRUE((*body)->Read(buf, sizeof buf).ok());
  ctx->Cancel();
  Result<size_t> n = size_t{1};
  // What is already buffered may still come out; then the cancellation shows.
  while (n.ok() && *n > 0) n = (*body)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().IsCancelled()) << n.status().ToString();

  // A context already done refuses to start.
  EXPECT_TRUE(client_->HeadObject(ctx, "big").status().IsCancelled());
  // The client stays usable afterwards.
  EXPECT_TRUE(client_->HeadObject(ctx_, "big").ok());
}

TEST_F(S3Transfer, AbandonedDownloadLeavesTheClientUsable) {
  ASSERT_TRUE(Put("big", RandomBytes(8 << 20, 5)).ok());
  for (int i = 0; i < 3; ++i) {
    auto body = client_->GetObject(ctx_, "big");
    ASSERT_TRUE(body.ok());
    char buf[1024];
    ASSERT_TRUE((*body)->Read(buf, sizeof buf).ok());
  }  // each body closed early
  auto info = client_->HeadObject(ctx_, "big");
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->size, 8 << 20);
}

TEST_F(S3Transfer, OneClientServesManyThreads) {
  constexpr int kThreads = 6, kRounds = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        std::string data = RandomBytes(100000 + t * 1000 + i, t * 100 + i);
        StringReader r(data);
        if (!client_->PutObject(ctx_, key, "application/octet-stream", r, data.size()).ok()) ++failures;
        auto body = client_->GetObject(ctx_, key);
        if (!body.ok()) {
          ++failures;
          continue;
        }
        auto got = ReadAll(**body);
        if (!got.ok() || *got != data) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A store that refuses connections is Unavailable, not a store refusal: the
// caller may wait for it.
TEST(S3Unreachable, RefusedConnectionIsUnavailable) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // the port is now closed

  ClientOptions o;
  o.bucket = "cs2-private";
  o.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  o.access_key = "AK";
  o.secret_key = "SK";
  auto client = Client::Create(o);
  ASSERT_TRUE(client.ok());
  Status s = (*client)->HeadBucket(Context::Background());
  EXPECT_EQ(s.code(), Status::Code::kUnavailable) << s.ToString();
  EXPECT_FALSE(s.IsRemote());
}

}  // namespace
}  // namespace korvane::s3

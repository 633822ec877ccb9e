#include "app/pipeline/demo_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/library/storage.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/thread_cpu.h"

namespace korvane::app {

DemoDownload::~DemoDownload() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

Status DemoDownload::Start(Server& s, const ContextPtr& ctx, const std::string& key, int64_t bytes,
                           const std::string& path) {
  bytes_ = bytes;
  write_fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (write_fd_ < 0) return Status::IOError("cannot write " + path);
  read_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (read_fd_ < 0) return Status::IOError("cannot read " + path);
  thread_ = std::thread([this, &s, ctx, key] { Copy(s, ctx, key); });
  return Status::OK();
}

void DemoDownload::Copy(Server& s, ContextPtr ctx, std::string key) {
  auto run = [&]() -> Status {
    auto body = s.s3->Open(ctx, key);
    if (!body.ok()) return body.status();
    crypto::Sha256Stream hash;
    std::vector<char> buf(1 << 20);
    int64_t copied = 0, limit = bytes_ + 1;
    while (copied < limit) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return Status::Cancelled("the parse no longer needs the copy");
      }
      auto n = (*body)->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(limit - copied, buf.size())));
      if (!n.ok()) return n.status();
      if (*n == 0) break;
      for (size_t at = 0; at < *n;) {
        ssize_t w = ::write(write_fd_, buf.data() + at, *n - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Status::IOError("cannot write the demo copy");
        at += static_cast<size_t>(w);
      }
      hash.Update(std::string_view(buf.data(), *n));
      copied += static_cast<int64_t>(*n);
      std::lock_guard<std::mutex> lock(mu_);
      written_ = copied;
      grew_.notify_all();
    }
    if (copied != bytes_) return Status::Corruption("原文件大小不一致");
    std::lock_guard<std::mutex> lock(mu_);
    hex_ = crypto::HexEncode(hash.Finish());
    return Status::OK();
  };
  Status st;
  try {
    st = run();
  } catch (const std::exception& e) {
    st = Status::Internal(std::string("copying the demo failed: ") + e.what());
  }
  auto cpu = ThreadCpuTime();
  std::lock_guard<std::mutex> lock(mu_);
  copy_cpu_ = cpu;
  status_ = st;
  done_ = true;
  grew_.notify_all();
}

int64_t DemoDownload::WaitBeyond(int64_t offset) {
  std::unique_lock<std::mutex> lock(mu_);
  if (written_ <= offset && !done_) {
    auto t = std::chrono::steady_clock::now();
    grew_.wait(lock, [&] { return written_ > offset || done_; });
    reader_wait_ += std::chrono::steady_clock::now() - t;
  }
  return written_;
}

std::unique_ptr<demo::ByteSource> DemoDownload::Source() {
  auto pos = std::make_shared<int64_t>(0);
  auto read = [this, pos](uint8_t* out, size_t n) -> int64_t {
    if (*pos >= bytes_) return 0;  // a longer object is the copy's error, not more input
    int64_t have = std::min(WaitBeyond(*pos), bytes_);
    if (have <= *pos) return 0;
    size_t want = static_cast<size_t>(std::min<int64_t>(have - *pos, static_cast<int64_t>(n)));
    ssize_t got;
    do {
      got = ::pread(read_fd_, out, want, *pos);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    *pos += got;
    return got;
  };
  return demo::CallbackSource(std::move(read), bytes_);
}

std::chrono::steady_clock::duration DemoDownload::ReaderWait() {
  std::lock_guard<std::mutex> lock(mu_);
  return reader_wait_;
}

std::chrono::nanoseconds DemoDownload::CopyCpu() {
  std::lock_guard<std::mutex> lock(mu_);
  return copy_cpu_;
}

bool DemoDownload::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

Status DemoDownload::Finish(std::string* hex) {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_.ok()) return status_;
  *hex = hex_;
  return Status::OK();
}

}  // namespace korvane::app

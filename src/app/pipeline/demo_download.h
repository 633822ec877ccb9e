// The parse job's copy of a stored demo, written on a thread of its own while
// the parse reads the file behind it.
//
// Copying and hashing a large demo takes a good part of a parse; the parse
// needs the bytes only in order and the hash only at the end (for the
// duplicate check), so the two need not run one after the other. The reader
// waits for bytes the copy has not written yet and sees the end of the file
// once the copy has ended, however it ended; the copy's own outcome (a read
// error, a size other than the recorded one) comes from Finish.
// Start, Source and Finish are called by one thread; the source is read by
// one thread (the parse).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "demo/byte_source.h"
#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app {

class Server;

class DemoDownload {
 public:
  DemoDownload() = default;
  ~DemoDownload();  // stops the copy and waits for its thread
  DemoDownload(const DemoDownload&) = delete;
  DemoDownload& operator=(const DemoDownload&) = delete;

  // Starts copying object `key` (recorded as `bytes` long) into the existing
  // file `path`, at most bytes + 1 of it, hashing it on the way.
  Status Start(Server& s, const ContextPtr& ctx, const std::string& key, int64_t bytes, const std::string& path);

  // The file's first `bytes` bytes as the copy writes them. Valid while this
  // object lives.
  std::unique_ptr<demo::ByteSource> Source();

  // True once the copy has ended (Finish then returns at once).
  bool Done();

  // Waits for the copy to end. OK with the SHA-256 of the object in hex when
  // it was read whole and is exactly the recorded size; otherwise the error
  // ("原文件大小不一致" for another size).
  Status Finish(std::string* hex);

  // How long the reader has waited for bytes the copy had not written yet.
  std::chrono::steady_clock::duration ReaderWait();
  // The CPU time of the copy's thread, once it has ended.
  std::chrono::nanoseconds CopyCpu();

 private:
  void Copy(Server& s, ContextPtr ctx, std::string key);
  // Waits until more than `offset` bytes are written or the copy has ended;
  // returns the bytes written.
  int64_t WaitBeyond(int64_t offset);

  int64_t bytes_ = 0;
  int write_fd_ = -1, read_fd_ = -1;
  std::mutex mu_;
  std::condition_variable grew_;
  int64_t written_ = 0;    // guarded by mu_
  bool done_ = false;      // guarded by mu_
  bool stop_ = false;      // guarded by mu_
  Status status_;          // guarded by mu_
  std::string hex_;        // guarded by mu_
  std::chrono::steady_clock::duration reader_wait_{};  // guarded by mu_
  std::chrono::nanoseconds copy_cpu_{};                // guarded by mu_
  std::thread thread_;
};

}  // namespace korvane::app

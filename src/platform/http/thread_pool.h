// ThreadPool: a fixed set of threads running queued tasks in order of arrival.
//
// The HTTP server runs blocking handlers here so that socket I/O threads never
// block. The queue is unbounded; the server bounds it in practice because a
// connection has at most one request in flight. Post is safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::http {

class ThreadPool {
 public:
  // Starts `threads` (>= 1) threads.
  explicit ThreadPool(int threads);
  // Runs every queued task, then joins the threads.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace korvane::http

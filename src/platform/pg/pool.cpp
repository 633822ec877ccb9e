#include "platform/pg/pool.h"

#include "platform/pg/error.h"

#include <libpq-fe.h>

namespace korvane::pg {

namespace {
// How often a waiting Acquire looks at its context.
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::chrono::seconds kIdlePingTimeout{5};
}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::Release() {
  if (conn_) pool_->Return(std::move(conn_));
}

Result<std::unique_ptr<Pool>> Pool::Create(std::string url, PoolOptions options) {
  if (options.max_connections <= 0) return Status::InvalidArgument("postgres pool: max_connections must be positive");
  if (options.max_waiters < 0) return Status::InvalidArgument("postgres pool: max_waiters must not be negative");
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &err);
  if (parsed == nullptr) {
    std::string msg = err ? err : "unreadable connection URL";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Status::InvalidArgument("postgres: " + msg);
  }
  PQconninfoFree(parsed);
  return std::unique_ptr<Pool>(new Pool(std::move(url), options));
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<Idle> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    doomed.swap(idle_);
    open_ -= static_cast<int>(doomed.size());
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  PoolStats st;
  st.max_connections = options_.max_connections;
  st.open = open_;
  st.idle = static_cast<int>(idle_.size());
  st.waiting = waiting_;
  st.statement_timeouts = statement_timeouts_.load(std::memory_order_relaxed);
  return st;
}

int Pool::open_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void Pool::Return(std::unique_ptr<Connection> conn) {
  bool keep = !conn->broken() && !conn->in_transaction();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  // A dropped connection is closed here, outside the lock.
}

// Pops idle connections until one is known usable. Called with `lock` held;
// releases it around the ping.
std::unique_ptr<Connection> Pool::TakeIdle(const ContextPtr& ctx, std::unique_lock<std::mutex>& lock) {
  while (!idle_.empty()) {
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    if (std::chrono::steady_clock::now() - idle.since < options_.ping_after_idle) return std::move(idle.conn);
    lock.unlock();
    bool alive = idle.conn->Ping(Context::WithTimeout(ctx, kIdlePingTimeout)).ok();
    if (!alive) idle.conn.reset();
    lock.lock();
    if (alive) return std::move(idle.conn);
    --open_;
  }
  return nullptr;
}

namespace {
// Counts one caller among the pool's waiters while it lives; touched only
// under the pool's lock.
class WaiterSlot {
 public:
  explicit WaiterSlot(int& count) : count_(count) {}
  ~WaiterSlot() { Leave(); }
  bool held() const { return held_; }
  void Take() {
    ++count_;
    held_ = true;
  }
  void Leave() {
    if (held_) --count_;
    held_ = false;
  }

 private:
  int& count_;
  bool held_ = false;
};
}  // namespace

Result<Lease> Pool::Acquire(const ContextPtr& parent) {
  auto started = std::chrono::steady_clock::now();
  auto waited = [&] {
    if (options_.on_acquire_wait) {
      options_.on_acquire_wait(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  };
  // The whole wait, including opening a connection, ends at acquire_timeout.
  ContextPtr ctx = Context::WithTimeout(parent, options_.acquire_timeout);
  std::unique_lock<std::mutex> lock(mu_);
  WaiterSlot slot(waiting_);  // declared after the lock: left while it is held
  while (true) {
    if (closed_) return Status::Unavailable("postgres pool is closed");
    if (Status s = ctx->Err(); !s.ok()) {
      if (parent->Done()) return parent->Err();
      return Status::Unavailable("postgres pool: no connection came free in time");
    }
    if (auto conn = TakeIdle(ctx, lock)) {
      slot.Leave();
      lock.unlock();
      waited();
      return Lease(this, std::move(conn));
    }
    if (closed_) continue;
    if (open_ < options_.max_connections) {
      ++open_;  // the slot is ours while we connect
      slot.Leave();
      lock.unlock();
      auto conn = Connection::Open(ctx, url_, options_.statement_timeout);
      if (conn.ok()) {
        (*conn)->CountStatementTimeouts(&statement_timeouts_);
        waited();
        return Lease(this, std::move(*conn));
      }
      lock.lock();
      --open_;
      cv_.notify_one();
      if (conn.status().IsDeadlineExceeded() && !parent->Done()) {
        return Status::Unavailable("postgres pool: no connection could be opened in time", kCannotConnect);
      }
      return conn.status();
    }
    if (!slot.held()) {
      if (waiting_ >= options_.max_waiters) return Status::Unavailable("postgres pool: too many callers waiting");
      slot.Take();
    }
    cv_.wait_for(lock, kWaitSlice);
  }
}

Result<Rows> Pool::Query(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->Query(ctx, sql, params);
}

Result<Row> Pool::QueryRow(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->QueryRow(ctx, sql, params);
}

Result<Row> Pool::QueryRowPrepared(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->QueryRowPrepared(ctx, sql, params);
}

Result<int64_t> Pool::Exec(const ContextPtr& ctx, std::string_view sql, const Params& params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->Exec(ctx, sql, params);
}

Status Pool::Ping(const ContextPtr& ctx) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->Ping(ctx);
}

}  // namespace korvane::pg

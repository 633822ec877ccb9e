#include "platform/s3/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace korvane::s3 {

namespace {

// What curl receives at once.
constexpr long kReceiveBuffer = 256L << 10;
// A download pauses when this much is waiting for the reader.
constexpr size_t kHighWater = 1 << 20;
constexpr size_t kMaxWholeBody = 64u << 20;
constexpr int kPollMillis = 100;

std::once_flag g_curl_init;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

struct HttpStream::Session {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  ~Session() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

class SessionPool {
 public:
  SessionPool(TransportOptions options) : options(options) {}

  std::unique_ptr<HttpStream::Session> Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<HttpStream::Session>();
    if (s->easy == nullptr || s->multi == nullptr) return nullptr;
    return s;
  }

  void Release(std::unique_ptr<HttpStream::Session> s) {
    curl_easy_reset(s->easy);
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < options.max_idle_sessions) idle_.push_back(std::move(s));
  }

  const TransportOptions options;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<HttpStream::Session>> idle_;  // guarded by mu_
};

std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpStream::HttpStream(std::shared_ptr<SessionPool> pool, ContextPtr ctx)
    : pool_(std::move(pool)), ctx_(std::move(ctx)) {}

HttpStream::~HttpStream() {
  if (session_) {
    // Removing an unfinished transfer closes its connection; a finished one
    // leaves the connection in the session's cache for the next call.
    if (added_) curl_multi_remove_handle(session_->multi, session_->easy);
    pool_->Release(std::move(session_));
  }
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

Status HttpStream::Begin(const HttpRequest& req) {
  session_ = pool_->Acquire();
  if (!session_) return Status::Internal("s3: cannot create a curl session");
  what_ = req.method + " " + req.url.substr(0, req.url.find('?'));
  CURL* e = session_->easy;
  const TransportOptions& opt = pool_->options;

  curl_slist* list = nullptr;
  for (const std::string& h : req.headers) list = curl_slist_append(list, h.c_str());
  // Sending the body at once saves a round trip; the store answers errors
  // after reading it, which costs little for our part sizes.
  list = curl_slist_append(list, "Expect:");
  header_list_ = list;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // The path is a signed object key: "." and ".." segments are part of the
  // key and must reach the store as they were signed, not be resolved away.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.stall_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // A large download (a demo is tens to hundreds of megabytes) in 16 KiB
  // receives, curl's default, costs a system call and a hand-over each.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpStream::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "PUT" || req.method == "POST") {
      upload_ = req.body;
      upload_left_ = req.body ? req.body_length : 0;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_left_));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpStream::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
    }
  }
  if (curl_multi_add_handle(session_->multi, e) != CURLM_OK) return Status::Internal("s3: curl_multi_add_handle");
  added_ = true;
  return Status::OK();
}

Status HttpStream::Pump() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(session_->multi, &running);
  if (mc != CURLM_OK) return Status::Internal(std::string("s3: ") + curl_multi_strerror(mc));
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(session_->multi, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = m->data.result;
    }
  }
  return Status::OK();
}

void HttpStream::Poll() { curl_multi_poll(session_->multi, nullptr, 0, kPollMillis, nullptr); }

Status HttpStream::WaitForHeaders() {
  while (!headers_done_ && !finished_) {
    if (ctx_->Done()) return ctx_->Err().WithContext("s3 " + what_);
    Status s = Pump();
    if (!s.ok()) return s;
    if (!headers_done_ && !finished_) Poll();
  }
  if (finished_ && result_ != CURLE_OK) return TransferError();
  if (!headers_done_) return Status::Unavailable("s3 " + what_ + ": no answer");
  return Status::OK();
}

Status HttpStream::TransferError() const {
  if (!upload_status_.ok()) return upload_status_;
  if (ctx_->Done()) return ctx_->Err().WithContext("s3 " + what_);
  std::string detail = error_[0] != '\0' ? error_ : curl_easy_strerror(static_cast<CURLcode>(result_));
  return Status::Unavailable("s3 " + what_ + ": " + detail);
}

void HttpStream::Resume() {
  paused_ = false;
  curl_easy_pause(session_->easy, CURLPAUSE_CONT);
}

Result<size_t> HttpStream::Read(char* buf, size_t n) {
  for (;;) {
    if (buffer_pos_ < buffer_.size()) {
      size_t take = std::min(n, buffer_.size() - buffer_pos_);
      std::memcpy(buf, buffer_.data() + buffer_pos_, take);
      buffer_pos_ += take;
      if (buffer_pos_ == buffer_.size()) {
        buffer_.clear();
        buffer_pos_ = 0;
      }
      return take;
    }
    if (finished_) {
      if (result_ != CURLE_OK) return TransferError();
      return size_t{0};
    }
    if (ctx_->Done()) return ctx_->Err().WithContext("s3 " + what_);
    if (paused_) Resume();
    Status s = Pump();
    if (!s.ok()) return s;
    if (buffer_.empty() && !finished_) Poll();
  }
}

size_t HttpStream::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* st = static_cast<HttpStream*>(self);
  size_t len = size * n;
  if (st->buffer_.size() - st->buffer_pos_ >= kHighWater) {
    st->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (st->buffer_pos_ > 0) {
    st->buffer_.erase(0, st->buffer_pos_);
    st->buffer_pos_ = 0;
  }
  st->buffer_.append(data, len);
  return len;
}

size_t HttpStream::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* st = static_cast<HttpStream*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer, a fresh set of headers).
    st->head_.headers.clear();
    size_t sp = line.find(' ');
    st->head_.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (Trim(line).empty()) {
    if (st->head_.status >= 200) st->headers_done_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    st->head_.headers[Lower(std::string(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return len;
}

size_t HttpStream::OnRead(char* buf, size_t size, size_t n, void* self) {
  auto* st = static_cast<HttpStream*>(self);
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, st->upload_left_));
  if (want == 0) return 0;
  Result<size_t> got = st->upload_->Read(buf, want);
  if (!got.ok()) {
    st->upload_status_ = got.status().WithContext("s3 " + st->what_ + ": reading the body");
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    st->upload_status_ = Status::InvalidArgument("s3 " + st->what_ + ": body shorter than its declared length");
    return CURL_READFUNC_ABORT;
  }
  st->upload_left_ -= *got;
  return *got;
}

int HttpStream::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<HttpStream*>(self)->ctx_->Done() ? 1 : 0;
}

Transport::Transport(TransportOptions options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  pool_ = std::make_shared<SessionPool>(options);
}

Transport::~Transport() = default;

Result<std::unique_ptr<HttpStream>> Transport::Open(const ContextPtr& ctx, const HttpRequest& req) {
  std::unique_ptr<HttpStream> st(new HttpStream(pool_, ctx));
  Status s = st->Begin(req);
  if (s.ok()) s = st->WaitForHeaders();
  if (!s.ok()) return s;
  return st;
}

Result<HttpResponse> Transport::Do(const ContextPtr& ctx, const HttpRequest& req) {
  Result<std::unique_ptr<HttpStream>> st = Open(ctx, req);
  if (!st.ok()) return st.status();
  HttpResponse out = (*st)->head();
  char buf[65536];
  for (;;) {
    Result<size_t> got = (*st)->Read(buf, sizeof buf);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    if (out.body.size() + *got > kMaxWholeBody) return Status::Corruption("s3: answer body too large");
    out.body.append(buf, *got);
  }
  return out;
}

}  // namespace korvane::s3

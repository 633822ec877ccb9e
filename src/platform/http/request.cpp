#include "platform/http/request.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/http/url.h"

namespace korvane::http {

namespace {

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t count = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, count);
    pos_ += count;
    return count;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips "http://host" from an absolute-form target, leaving "/..." (or "/"
// when the target names only the host).
std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      return rest.substr(slash);
    }
  }
  return target;
}

Status BodyTooLarge() { return Status::InvalidArgument("request body too large"); }

}  // namespace

std::unique_ptr<BodySource> BodyFromString(std::string bytes) {
  return std::make_unique<StringBody>(std::move(bytes));
}

Result<Request> Request::Make(RequestInit init) {
  Request r;
  std::string_view target = OriginForm(init.target);
  if (target.empty() || (target.front() != '/' && target != "*")) {
    return Status::InvalidArgument("request target is not a path");
  }
  size_t q = target.find('?');
  r.raw_path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query_ = std::string(target.substr(q + 1));
  auto path = PercentDecode(r.raw_path_, /*plus_is_space=*/false);
  if (!path.ok()) return path.status();
  r.path_ = std::move(*path);
  r.query_ = ParseQuery(r.raw_query_);

  r.method_ = std::move(init.method);
  r.target_ = std::move(init.target);
  r.version_ = init.version;
  r.headers_ = std::move(init.headers);
  r.remote_address_ = std::move(init.remote_address);
  r.remote_port_ = init.remote_port;
  r.body_ = init.body ? std::move(init.body) : BodyFromString("");
  r.context_ = init.context ? std::move(init.context) : Context::WithCancel(Context::Background());
  std::string_view length = r.headers_.Get("Content-Length");
  if (!length.empty() && !HasToken(r.headers_.Get("Transfer-Encoding"), "chunked")) {
    uint64_t v = 0;
    bool digits = true;
    for (char c : length) {
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && length.size() < 20) r.content_length_ = v;
  }
  return r;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [n, line] : headers_.lines()) {
    if (!EqualsIgnoreCase(n, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (body_done_ || n == 0) return size_t{0};
  if (body_read_ >= body_limit_) {
    // At the limit: the body is fine only if nothing follows.
    char probe;
    auto more = body_->Read(&probe, 1);
    if (!more.ok()) return more.status();
    if (*more > 0) return BodyTooLarge();
    body_done_ = true;
    return size_t{0};
  }
  n = static_cast<size_t>(std::min<uint64_t>(n, body_limit_ - body_read_));
  auto got = body_->Read(buf, n);
  if (!got.ok()) return got.status();
  if (*got == 0) body_done_ = true;
  body_read_ += *got;
  return got;
}

Result<std::string> Request::ReadAll(uint64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = ReadBody(buf, sizeof buf);
    if (!got.ok()) return got.status();
    if (*got == 0) return out;
    if (out.size() + *got > limit) return BodyTooLarge();
    out.append(buf, *got);
  }
}

std::string_view Request::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace korvane::http

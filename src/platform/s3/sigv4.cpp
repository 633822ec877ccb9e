#include "platform/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cassert>
#include <ctime>

namespace korvane::s3 {

namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header values are trimmed and runs of spaces collapse to one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalQuery(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

Signer::Signer(std::string access_key, std::string secret_key, std::string region, std::string service)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      region_(std::move(region)),
      service_(std::move(service)) {}

std::string Signer::CanonicalRequest(const SignedRequest& req, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) headers.emplace_back(Lower(name), TrimValue(value));
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ':' + value + '\n';
    if (!names.empty()) names += ';';
    names += name;
  }
  if (signed_headers != nullptr) *signed_headers = names;
  return req.method + '\n' + req.canonical_uri + '\n' + CanonicalQuery(req.query) + '\n' + canonical_headers +
         '\n' + names + '\n' + req.payload_hash;
}

std::string Signer::Scope(std::string_view amz_date) const {
  return std::string(amz_date.substr(0, 8)) + '/' + region_ + '/' + service_ + "/aws4_request";
}

std::string Signer::StringToSign(std::string_view amz_date, std::string_view canonical_request) const {
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + '\n' + Scope(amz_date) + '\n' +
         Sha256Hex(canonical_request);
}

std::string Signer::Signature(std::string_view amz_date, std::string_view string_to_sign) const {
  std::string key = Hmac("AWS4" + secret_key_, amz_date.substr(0, 8));
  key = Hmac(key, region_);
  key = Hmac(key, service_);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, string_to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string Signer::Authorization(const SignedRequest& req, std::string_view amz_date) const {
  assert(amz_date.size() == 16);
  std::string signed_headers;
  std::string canonical = CanonicalRequest(req, &signed_headers);
  return "AWS4-HMAC-SHA256 Credential=" + access_key_ + '/' + Scope(amz_date) +
         ",SignedHeaders=" + signed_headers + ",Signature=" + Signature(amz_date, StringToSign(amz_date, canonical));
}

std::string Signer::PresignQuery(SignedRequest req, std::string_view amz_date, int expires_seconds) const {
  assert(amz_date.size() == 16);
  assert(expires_seconds >= 1 && expires_seconds <= 604800);
  std::string signed_headers;
  CanonicalRequest(req, &signed_headers);  // only for the list of names
  req.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  req.query.emplace_back("X-Amz-Credential", access_key_ + '/' + Scope(amz_date));
  req.query.emplace_back("X-Amz-Date", std::string(amz_date));
  req.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  req.query.emplace_back("X-Amz-SignedHeaders", signed_headers);
  std::string canonical = CanonicalRequest(req, nullptr);
  std::string signature = Signature(amz_date, StringToSign(amz_date, canonical));
  return CanonicalQuery(req.query) + "&X-Amz-Signature=" + signature;
}

}  // namespace korvane::s3

/*
 * Builds presigned URLs and checks the queries that come back from them. Both directions compute
 * the signature with the same function over a SignedTerms, so a term left out of the URL has to
 * hold its default value: the verifier starts from a default SignedTerms and fills in what the
 * query carries. Nothing is stored between signing and verifying.
 */
#include "platform/objstore/folder_urls.h"

#include <cstdlib>

#include "platform/crypto.h"

namespace korvane::objstore {

namespace {

// Fields "ab" and "c" give 2:ab and 1:c, while "a" and "bc" give 1:a and 2:bc, so moving a
// boundary changes the text.
std::string Field(const std::string& s) { return std::to_string(s.size()) + ":" + s + "\n"; }

std::string Signature(const std::string& secret, const SignedTerms& t) {
  // The leading line and the field order are part of what is signed; changing either invalidates
  // URLs already handed out.
  std::string text = "korvane-object-url-1\n" + Field(t.method) + Field(t.key) + Field(t.upload_id) +
                     Field(std::to_string(t.part)) + Field(std::to_string(t.length)) + Field(t.content_type) +
                     Field(t.disposition) + Field(std::to_string(t.expires));
  return crypto::HexEncode(crypto::HmacSha256(secret, text));
}

std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps those above 127 positive, so c >> 4 stays within kHex. A space
  // (0x20) becomes %20.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Status Malformed(const char* what) {
  return Status::Remote(400, "AuthorizationQueryParametersError", std::string("object URL: ") + what);
}

// A decimal integer made of digits only (no sign, no spaces), below 2^62.
std::optional<int64_t> Decimal(const std::optional<std::string>& text) {
  // Eighteen digits reach at most 10^18 - 1, which fits int64_t, so the loop below cannot
  // overflow.
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string SignURL(const std::string& secret, const std::string& base, const SignedTerms& t) {
  std::string url = base + "?key=" + QueryEscape(t.key);
  // Without an upload id, part and length are signed but not sent, so they must be 0 and -1 for
  // the URL to verify.
  if (!t.upload_id.empty()) {
    url += "&uploadId=" + QueryEscape(t.upload_id) + "&partNumber=" + std::to_string(t.part) +
           "&length=" + std::to_string(t.length);
  }
  if (!t.content_type.empty()) url += "&type=" + QueryEscape(t.content_type);
  if (!t.disposition.empty()) url += "&disposition=" + QueryEscape(t.disposition);
  url += "&expires=" + std::to_string(t.expires) + "&signature=" + Signature(secret, t);
  return url;
}

Result<SignedTerms> VerifyURL(const std::string& secret, const std::string& method,
                              const std::function<std::optional<std::string>(const char*)>& query, int64_t now) {
  SignedTerms t;
  t.method = method == "HEAD" ? "GET" : method;  // a GET URL also answers HEAD, as S3's do
  auto key = query("key");
  auto signature = query("signature");
  auto expires = Decimal(query("expires"));
  if (!key || key->empty() || !signature || !expires) return Malformed("missing key, expiry or signature");
  t.key = *key;
  t.expires = *expires;
  if (auto id = query("uploadId")) {
    auto part = Decimal(query("partNumber"));
    auto length = Decimal(query("length"));
    if (id->empty() || !part || *part < 1 || *part > 10000 || !length) return Malformed("malformed part terms");
    t.upload_id = *id;
    t.part = static_cast<int>(*part);
    t.length = *length;
  }
  t.content_type = query("type").value_or("");
  t.disposition = query("disposition").value_or("");
  // Checked before the expiry, so an altered expiry is refused as a bad signature.
  if (!crypto::ConstantTimeEqual(Signature(secret, t), *signature)) {
    return Status::Remote(403, "SignatureDoesNotMatch", "object URL: signature does not match");
  }
  if (now > t.expires) return Status::Remote(403, "AccessDenied", "object URL: request has expired");
  return t;
}

}  // namespace korvane::objstore

// AWS Signature Version 4 for S3: signed request headers and presigned URLs.
//
// The signer is pure: callers pass the request's parts and the signing time,
// and get back the Authorization value or the signed query string. It never
// touches the network or the clock. Immutable after construction; safe to share
// between threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::s3 {

// The payload hash that tells the store the body is not covered by the signature.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty string, the payload hash of a request without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Params = std::vector<std::pair<std::string, std::string>>;

// One request as the signer sees it.
struct SignedRequest {
  std::string method;        // "GET", "PUT", ...
  std::string canonical_uri; // the path exactly as sent, already URI-encoded ("/bucket/key")
  Params query;              // raw (not yet encoded) names and values; order does not matter
  Params headers;            // headers to sign, including "host"; names in any case
  std::string payload_hash;  // hex SHA-256 of the body, or kUnsignedPayload
};

class Signer {
 public:
  Signer(std::string access_key, std::string secret_key, std::string region, std::string service = "s3");

  // The Authorization header value for `req` signed at `amz_date`
  // ("YYYYMMDDTHHMMSSZ"). The caller must send every header in req.headers
  // with the same values; x-amz-date and x-amz-content-sha256 belong there too.
  std::string Authorization(const SignedRequest& req, std::string_view amz_date) const;

  // The complete, encoded query string of a presigned URL for `req` (its own
  // query parameters plus the X-Amz-* ones and the signature), valid for
  // `expires_seconds` (1..604800) from `amz_date`. req.payload_hash is usually
  // kUnsignedPayload; req.headers must hold "host" and may hold headers the
  // eventual sender must send with exactly these values (content-type,
  // content-length).
  std::string PresignQuery(SignedRequest req, std::string_view amz_date, int expires_seconds) const;

  const std::string& access_key() const { return access_key_; }
  const std::string& region() const { return region_; }

  // Exposed for tests: the intermediate texts of the algorithm.
  static std::string CanonicalRequest(const SignedRequest& req, std::string* signed_headers);
  std::string StringToSign(std::string_view amz_date, std::string_view canonical_request) const;

 private:
  std::string Scope(std::string_view amz_date) const;
  std::string Signature(std::string_view amz_date, std::string_view string_to_sign) const;

  std::string access_key_;
  std::string secret_key_;
  std::string region_;
  std::string service_;
};

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and '/' when
// keep_slash), as signature version 4 requires.
std::string UriEncode(std::string_view s, bool keep_slash);

// Lowercase hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// The query string for `params`: names and values encoded, sorted by name then
// value, joined with '&'. This is also the canonical query string.
std::string CanonicalQuery(const Params& params);

}  // namespace korvane::s3

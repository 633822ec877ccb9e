// Presigned URLs of the folder store: the service's own route (by default
// "/api/objects") with the request's terms in the query and an HMAC-SHA256
// signature over them, keyed with the installation's secret.
//
// Signed are the method, the key, for a part its upload id, number and exact
// length, for a PUT its content type, for a GET the Content-Disposition to
// answer with, and the expiry (seconds since the epoch). Each field goes into
// the signed text with its length in front, so no two sets of terms sign
// alike. Verification recomputes the signature from the query and compares
// it in constant time; a URL is good up to and including its expiry second.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace korvane::objstore {

struct SignedTerms {
  std::string method;  // "GET" or "PUT"
  std::string key;
  std::string upload_id;    // a part upload; empty otherwise
  int part = 0;             // with upload_id
  int64_t length = -1;      // a part's exact length
  std::string content_type; // a PUT's
  std::string disposition;  // a GET's Content-Disposition, may be empty
  int64_t expires = 0;
};

// `base` (a path or absolute URL) followed by the query of `terms`.
std::string SignURL(const std::string& secret, const std::string& base, const SignedTerms& terms);

// The terms of a request to the route with method `method`, whose query
// parameters `query` returns (nullopt when absent). Refusals are
// Status::Remote: 403 "AccessDenied" for an expired URL, 403
// "SignatureDoesNotMatch" for a signature that does not fit, 400
// "AuthorizationQueryParametersError" for missing or malformed terms.
Result<SignedTerms> VerifyURL(const std::string& secret, const std::string& method,
                              const std::function<std::optional<std::string>(const char*)>& query, int64_t now);

}  // namespace korvane::objstore

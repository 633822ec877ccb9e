// Internal to the S3 client: one server-side call before signing.
#pragma once

#include <string>

#include "platform/s3/client.h"

namespace korvane::s3 {

struct Client::Call {
  std::string method;
  std::string key{};    // empty: the bucket itself
  Params query{};       // raw names and values
  Params headers{};     // extra headers, signed and sent (content-type, content-md5)
  // The body: either text held in memory (hashed into the signature) or a
  // stream of `length` bytes (sent unsigned, as hashing would need two reads).
  const std::string* text = nullptr;
  Reader* stream = nullptr;
  uint64_t length = 0;
};

// A store refusal as a Status: the code and message from the store's XML
// error body when there is one, otherwise a code named after the HTTP status.
Status RemoteError(const std::string& what, long http_status, const std::string& body);

}  // namespace korvane::s3

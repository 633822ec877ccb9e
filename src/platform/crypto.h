// Cryptographic helpers: random tokens, SHA-256, HMAC-SHA256, constant-time
// comparison and bcrypt. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvane::crypto {

// 24 bytes from the operating system's random source as 48 lowercase hex digits.
// Aborts the process if the random source fails: no id may be guessable.
std::string Token();

// `n` random bytes (raw).
std::string RandomBytes(size_t n);

// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// SHA-256 as 64 lowercase hex digits.
std::string Fingerprint(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);

std::string HexEncode(std::string_view raw);

// True when a and b are equal; the time taken depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// bcrypt ("$2b$") hash of `password` at `cost`. Fails only if the library does.
Result<std::string> BcryptHash(std::string_view password, int cost);
// True when `password` matches `hash`; false for malformed hashes.
bool BcryptVerify(std::string_view password, std::string_view hash);

// Incremental SHA-256 for streams that must not be held in memory.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // Raw digest. The object must not be updated afterwards.
  std::string Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace korvane::crypto

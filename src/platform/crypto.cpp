#include "platform/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::crypto {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Token() { return HexEncode(RandomBytes(24)); }

std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 32);
}

std::string Fingerprint(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  // crypt() reads the password as a C string: everything after a NUL would be
  // ignored, so such a password is refused rather than hashed short.
  if (password.find('\0') != std::string_view::npos) return Status::InvalidArgument("password contains a NUL byte");
  std::string salt_bytes = RandomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt_bytes.data(),
                        static_cast<int>(salt_bytes.size()), setting, sizeof setting)) {
    return Status::Internal("bcrypt salt generation failed");
  }
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  if (!hash || hash[0] == '*') return Status::Internal("bcrypt hashing failed");
  return std::string(hash);
}

bool BcryptVerify(std::string_view password, std::string_view hash) {
  if (hash.size() < 29 || hash[0] != '$') return false;
  if (password.find('\0') != std::string_view::npos) return false;  // see BcryptHash
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256Stream::Finish() {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return std::string(reinterpret_cast<char*>(digest), 32);
}

}  // namespace korvane::crypto

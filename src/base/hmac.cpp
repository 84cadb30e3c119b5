/*
 * Computes HMAC-SHA-256 through OpenSSL's one-shot call, as raw bytes or as hex, and compares byte
 * strings in constant time.
 */
#include "base/hmac.h"

#include "base/crypto.h"
#include "base/error.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>

namespace trevix {

std::string hmacSha256Raw(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  // HMAC takes the key length as an int, so a longer key is refused before the cast could change
  // it.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(),
           &length) == nullptr) {
    throw Error("digest_failed", "Could not compute an HMAC-SHA-256.");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string hmacSha256Hex(std::string_view key, std::string_view bytes) {
  return toHex(hmacSha256Raw(key, bytes));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only equally long inputs reach the constant-time comparison.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace trevix

/*
 * Issues and checks tokens made of a version, encoded claims and a keyed digest, joined by dots.
 * The factories obtain a key and pass it through the constructor, which enforces the minimum
 * length. Both sign and verify run the same private digest over the version and encoded claims, so
 * a token verifies only under the key that signed it.
 */
#include "backend/embedded/server/auth_token_signer.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kVersion = "v1";

}  // namespace

AuthTokenSigner::AuthTokenSigner(std::string key) : m_key(std::move(key)) {
  if (m_key.size() < kMinimumKeySize) {
    throw backendError(backend_code::kInvalidArgument,
                       "The authentication signing key must be at least 32 bytes long.");
  }
}

AuthTokenSigner AuthTokenSigner::withRandomKey() {
  return AuthTokenSigner(secureRandomBytes(kMinimumKeySize));
}

AuthTokenSigner AuthTokenSigner::fromKeyFile(const std::filesystem::path& file) {
  // An existing key is reused, which keeps tokens signed before a restart verifiable.
  std::optional<std::string> stored = readOwnerOnlyFile(file);
  if (!stored) {
    // Another process may create it at the same moment: whoever loses reads the winner's key.
    createOwnerOnlyFile(file, base64Encode(secureRandomBytes(kMinimumKeySize)) + "\n");
    // Reading back, rather than keeping the bytes just drawn, makes processes that start together
    // share one key. If there is still nothing to read, the empty text ends in the
    // failed-precondition error below.
    stored = readOwnerOnlyFile(file);
  }
  std::string text = stored.value_or(std::string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string key;
  try {
    key = base64Decode(text);
  } catch (const Error&) {
    throw backendError(backend_code::kFailedPrecondition,
                       "The authentication key file " + file.string() + " is not valid.");
  }
  // Checked ahead of the constructor so that a short stored key is reported as failed-precondition
  // with the file's name, not as invalid-argument.
  if (key.size() < kMinimumKeySize) {
    throw backendError(backend_code::kFailedPrecondition,
                       "The authentication key file " + file.string() + " is not valid.");
  }
  return AuthTokenSigner(std::move(key));
}

// Returns the raw digest bytes, 32 for SHA-256; callers encode them for the token.
std::string AuthTokenSigner::mac(std::string_view signedPart) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), m_key.data(), static_cast<int>(m_key.size()),
            reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), digest,
            &length)) {
    throw backendError(backend_code::kInternal, "Could not sign the authentication token.");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string AuthTokenSigner::sign(const Value& claims) const {
  if (!claims.is_object()) {
    throw backendError(backend_code::kInvalidArgument, "Token claims must be an object.");
  }
  // The digest covers the encoded text, not the JSON, so verify needs no identical
  // re-serialization of the claims.
  const std::string signedPart = std::string(kVersion) + "." + base64UrlEncode(toJson(claims));
  return signedPart + "." + base64UrlEncode(mac(signedPart));
}

std::optional<Value> AuthTokenSigner::verify(std::string_view token) const {
  const std::size_t last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view signedPart = token.substr(0, last);
  // At least one character must follow "v1.": for "v1.abc" the last dot leaves only "v1", which is
  // refused.
  if (signedPart.size() <= kVersion.size() + 1 ||
      signedPart.substr(0, kVersion.size() + 1) != std::string(kVersion) + ".") {
    return std::nullopt;
  }
  std::string given;
  std::string payload;
  try {
    given = base64UrlDecode(token.substr(last + 1));
    payload = base64UrlDecode(signedPart.substr(kVersion.size() + 1));
  } catch (const Error&) {
    return std::nullopt;
  }
  const std::string expected = mac(signedPart);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but it needs equal lengths, hence
  // the size test first.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // The payload is parsed only once the digest matches. No single claim is interpreted here, so a
  // limit such as an expiry is the caller's to apply.
  std::optional<Value> claims = tryParseJson(payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  return claims;
}

}  // namespace trevix

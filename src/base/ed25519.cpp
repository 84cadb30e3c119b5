/*
 * Derives public keys, signs and verifies over raw byte strings through OpenSSL's EVP calls.
 * Deriving and signing first turn the raw private bytes into an OpenSSL key and throw on failure,
 * while verifying builds its key from the public bytes and answers false instead. The thread's
 * OpenSSL error queue is shared state: failure texts are taken from it, and verifying empties it.
 */
#include "base/ed25519.h"

#include "base/error.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace trevix {

namespace {

std::string ed25519ErrorText() {
  // Takes the oldest queued error before the rest are dropped; clearing first would lose the code.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

namespace {

using PrivateEd25519 = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PrivateEd25519 ed25519PrivateKey(std::string_view privateKey) {
  // Checked first because the call below is told 32 whatever the view holds: a 31-byte key would
  // be read past its end.
  if (privateKey.size() != 32) {
    throw Error("invalid_private_key", "The Ed25519 private key is not 32 bytes.");
  }
  PrivateEd25519 key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(privateKey.data()), 32),
      &EVP_PKEY_free);
  if (!key) throw Error("invalid_private_key", "The Ed25519 private key is invalid.");
  return key;
}

}  // namespace

std::string ed25519PublicKey(std::string_view privateKey) {
  const PrivateEd25519 key = ed25519PrivateKey(privateKey);
  std::string publicKey(32, '\0');
  std::size_t length = publicKey.size();
  // The length goes in as the buffer's capacity and comes back as the bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                  &length) != 1 ||
      length != 32) {
    throw Error("signature_failed",
                "Could not derive the Ed25519 public key: " + ed25519ErrorText());
  }
  return publicKey;
}

std::string ed25519Sign(std::string_view privateKey, std::string_view bytes) {
  const PrivateEd25519 key = ed25519PrivateKey(privateKey);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // No digest is named because Ed25519 hashes internally, and the message goes in whole because it
  // cannot be fed in pieces.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      length != 64) {
    throw Error("signature_failed", "Could not sign with Ed25519: " + ed25519ErrorText());
  }
  return signature;
}

bool ed25519Verify(std::string_view publicKey, std::string_view bytes, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  const PrivateEd25519 key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  // Only 1 means a match; 0 and negative results both become false. The null tests must stay
  // first.
  const bool valid =
      key && context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) == 1;
  // A failed check can leave queued errors, which a later ed25519ErrorText would otherwise report
  // as its own.
  ERR_clear_error();
  return valid;
}

}  // namespace trevix

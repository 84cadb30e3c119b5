#pragma once

// Digests, encodings and identifiers over byte strings (std::string holds bytes here). Digests and
// randomness come from OpenSSL; the secure source never falls back to a weaker one: it throws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

// 32 raw bytes / 64 lower-case hex digits.
std::string sha256Raw(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// 16 raw bytes / 32 lower-case hex digits.
std::string md5Raw(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces. Finishing ends the hasher: a later update() or
// finish throws trevix::Error "digest_finished".
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  std::string finishRaw();
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Reads the file in chunks; blocking, so callers on the event loop offload it with runBlocking.
// Throws trevix::Error "file_read_failed".
std::string sha256FileHex(const std::filesystem::path& path);

std::string toHex(std::string_view bytes);  // lower case

enum class Base64Alphabet { Standard, Url };  // "+/" or "-_"
enum class Base64Padding { Padded, Unpadded };

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         Base64Padding padding = Base64Padding::Padded);

// Strict: Padded wants a length that is a multiple of four with the right number of "=";
// Unpadded refuses "=". Characters of the other alphabet, white space and stray bits in the last
// character are refused too. Throws trevix::Error "invalid_base64" naming the fault.
std::string base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         Base64Padding padding = Base64Padding::Padded);

inline std::string base64UrlEncode(std::string_view bytes,
                                   Base64Padding padding = Base64Padding::Unpadded) {
  return base64Encode(bytes, Base64Alphabet::Url, padding);
}
inline std::string base64UrlDecode(std::string_view text,
                                   Base64Padding padding = Base64Padding::Unpadded) {
  return base64Decode(text, Base64Alphabet::Url, padding);
}

// `count` bytes from the operating system's secure generator. Throws trevix::Error
// "secure_random_failed" when it cannot deliver.
std::string secureRandomBytes(std::size_t count);

// A random (version 4, variant 1) UUID in lower case: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string uuidV4();

// FNV-1a with the published offset bases and primes. The UTF-16 form feeds each code unit
// (not each byte) into the 32-bit hash, for rules that hash text by code units.
std::uint32_t fnv1a32(std::string_view bytes);
std::uint32_t fnv1a32(std::u16string_view units);
std::uint64_t fnv1a64(std::string_view bytes);

// Lower-case digits 0-9a-z; negative values carry a leading "-".
std::string toBase36(std::int64_t value);

// The RSASSA-PKCS1-v1_5 signature with SHA-256 (JWS "RS256") of `bytes` under an RSA private key
// in PEM form. Throws trevix::Error "invalid_private_key" when the key does not parse or is not
// RSA (the message never holds the key), "signature_failed" when signing fails.
std::string rsaSha256Signature(std::string_view privateKeyPem, std::string_view bytes);

}  // namespace trevix

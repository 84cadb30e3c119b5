/*
 * Computes digests, random bytes and RSA signatures through OpenSSL, and does hex, base64, base 36
 * and FNV-1a in plain code. Raw digests travel as binary std::strings, which the hex variants pass
 * through toHex(). Sha256Hasher takes input in pieces, as sha256FileHex() does with a file:
 * update() as often as needed, then one finish call, after which further use throws. Failures
 * surface as Error with a code that names the kind of operation.
 */
#include "base/crypto.h"

#include "base/error.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace trevix {

namespace {

// OpenSSL's exit handler frees the state of every thread, while a pool thread that Qt has already
// reported finished may still be running its own thread-exit cleanup of that state: a double free
// as the program ends. Asked before any other use, OpenSSL leaves that memory to the system.
[[maybe_unused]] const bool kOpenSslWithoutExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::string openSslErrorText() {
  // Takes the oldest queued error and drops the rest. The queue belongs to the thread, so
  // leftovers would otherwise be reported as the cause of a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

[[noreturn]] void throwDigestFailure(const char* what) {
  throw Error("digest_failed", std::string("The ") + what +
                                   " digest could not be computed: " + openSslErrorText() + ".");
}

std::string digest(const EVP_MD* md, const char* name, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1) {
    throwDigestFailure(name);
  }
  // The buffer fits the largest digest OpenSSL offers; length says how much was written, 32 bytes
  // for SHA-256 and 16 for MD5. Passing it explicitly keeps zero bytes inside the digest.
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a character, or -1 outside the chosen alphabet. The padding sign also
// gives -1, so base64Decode() has to strip it beforehand.
int base64Digit(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

[[noreturn]] void throwInvalidBase64(const std::string& reason) {
  throw Error("invalid_base64", "The text is not valid base64: " + reason + ".");
}

}  // namespace

std::string sha256Raw(std::string_view bytes) {
  return digest(EVP_sha256(), "SHA-256", bytes);
}
std::string sha256Hex(std::string_view bytes) {
  return toHex(sha256Raw(bytes));
}
std::string md5Raw(std::string_view bytes) {
  return digest(EVP_md5(), "MD5", bytes);
}
std::string md5Hex(std::string_view bytes) {
  return toHex(md5Raw(bytes));
}

struct Sha256Hasher::State {
  EVP_MD_CTX* context = nullptr;
  // Freeing a null context does nothing, so this also holds after finishRaw() has freed it and set
  // it to null.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher() : m_state(std::make_unique<State>()) {
  m_state->context = EVP_MD_CTX_new();
  // If this throws, m_state is already a complete member, so its destructor still frees the
  // context.
  if (m_state->context == nullptr ||
      EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1) {
    throwDigestFailure("SHA-256");
  }
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view bytes) {
  // m_state is null in a moved-from hasher, and the context is null after finishRaw(); both are
  // refused with the same error.
  if (!m_state || m_state->context == nullptr) {
    throw Error("digest_finished", "The SHA-256 hasher was already finished.");
  }
  if (EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size()) != 1) {
    throwDigestFailure("SHA-256");
  }
}

std::string Sha256Hasher::finishRaw() {
  if (!m_state || m_state->context == nullptr) {
    throw Error("digest_finished", "The SHA-256 hasher was already finished.");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(m_state->context, out.data(), &length);
  // Freed before the result is checked, so the hasher counts as finished even when the final step
  // failed.
  EVP_MD_CTX_free(m_state->context);
  m_state->context = nullptr;
  if (ok != 1) throwDigestFailure("SHA-256");
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string Sha256Hasher::finishHex() {
  return toHex(finishRaw());
}

std::string sha256FileHex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error("file_read_failed",
                "Could not open " + path.string() + " for hashing: " + std::strerror(errno) + ".");
  }
  Sha256Hasher hasher;
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet the bytes it
    // did get still have to be hashed.
    const auto got = in.gcount();
    if (got > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Reaching the end of the file sets failbit as well, so only badbit tells a real read error from
  // a normal end.
  if (in.bad()) {
    throw Error("file_read_failed", "Could not read " + path.string() + " for hashing.");
  }
  return hasher.finishHex();
}

std::string toHex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed; without the cast a byte such as 0xaf could be negative and give an index
    // outside the table. As unsigned it splits into 10 and 15, which gives "af".
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view table =
      alphabet == Base64Alphabet::Standard ? kStandardAlphabet : kUrlAlphabet;
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes. "Man" is 0x4d616e,
    // which gives 19, 22, 5 and 46, or "TWFu".
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte needs two characters and two leftover bytes need three, with the missing
    // low bits left at zero. "M" becomes 0x4d0000, indexes 19 and 16, so "TQ" and, when padded,
    // "TQ==".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    if (rest == 2) out += table[(n >> 6) & 63];
    if (padding == Base64Padding::Padded) out.append(3 - rest, '=');
  }
  return out;
}

std::string base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  std::size_t dataLength = text.size();
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) {
      throwInvalidBase64("its length " + std::to_string(text.size()) +
                         " is not a multiple of four");
    }
    // Strips at most two padding signs, so "TQ==" leaves two data characters. A third one stays in
    // the data and is rejected in the loop below, as is padding in text that was declared
    // unpadded.
    while (dataLength > 0 && text.size() - dataLength < 2 && text[dataLength - 1] == '=') {
      --dataLength;
    }
  }
  // One character carries just 6 bits, too few for a byte. Padded text cannot get here, because a
  // multiple of four less at most two never leaves a remainder of one.
  if (dataLength % 4 == 1) {
    throwInvalidBase64("its length leaves a single character at the end");
  }
  std::string out;
  out.reserve(dataLength / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    const int digit = base64Digit(text[i], alphabet);
    if (digit < 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const std::string shown = c >= 0x21 && c < 0x7f ? "\"" + std::string(1, text[i]) + "\""
                                                      : "byte " + std::to_string(c);
      throwInvalidBase64("unexpected " + shown + " at position " + std::to_string(i));
    }
    // Over four characters the count of pending bits goes 6, 12 down to 4, 10 down to 2, and 8
    // down to 0. What is shifted off the top of the unsigned accumulator has already been written
    // out.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xff);
    }
  }
  // The leftover bits must be zero, as base64Encode() leaves them, so that two texts cannot decode
  // to the same bytes. "TQ==" passes; "TR==" ends in index 17, whose low four bits are 0001, and
  // is refused.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
    throwInvalidBase64("its last character carries stray bits");
  }
  return out;
}

std::string secureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes its length as an int, so a larger count would not survive the cast below.
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error("secure_random_failed", "Too many secure random bytes were requested.");
  }
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw Error("secure_random_failed",
                "Could not read secure random bytes: " + openSslErrorText() + ".");
  }
  return out;
}

std::string uuidV4() {
  std::string bytes = secureRandomBytes(16);
  // Sets the version digit to 4 and, in byte 8, the two top bits to the RFC 4122 variant, keeping
  // the other bits random. A byte of 0xff becomes 0x4f here and 0xbf there.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  const std::string hex = toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    // The cast keeps a negative char from being sign-extended into the upper bits, which would
    // make the hash depend on the platform's char type.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::uint32_t fnv1a32(std::u16string_view units) {
  std::uint32_t hash = 2166136261u;
  for (const char16_t unit : units) {
    // Mixes in a whole 16-bit unit per step. ASCII text therefore hashes as in the byte version,
    // but a unit above 0xff is not split into two bytes.
    hash ^= static_cast<std::uint32_t>(unit);
    hash *= 16777619u;
  }
  return hash;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string toBase36(std::int64_t value) {
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Work in unsigned so that the most negative value has a magnitude.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string out;
  // The body runs at least once, so zero gives "0". Digits come out lowest first and are put in
  // front: -37 has magnitude 37, yields 1 and 1, and ends as "-11".
  do {
    out.insert(out.begin(), digits[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  if (value < 0) out.insert(out.begin(), '-');
  return out;
}

std::string rsaSha256Signature(std::string_view privateKeyPem, std::string_view bytes) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> source(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), &BIO_free);
  // No passphrase callback: an encrypted key fails instead of prompting on a terminal.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      source ? PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, const_cast<char*>(""))
             : nullptr,
      &EVP_PKEY_free);
  // A failed parse leaves entries in the thread's error queue, where openSslErrorText() could
  // later pick them up for another failure.
  ERR_clear_error();
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    throw Error("invalid_private_key", "The private key is not an RSA private key in PEM form.");
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, bytes.size()) != 1) {
    ERR_clear_error();
    throw Error("signature_failed", "The data could not be signed.");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     data, bytes.size()) != 1) {
    ERR_clear_error();
    throw Error("signature_failed", "The data could not be signed.");
  }
  // The signing call replaced length with the size actually written, which may be below the size
  // allocated.
  signature.resize(length);
  return signature;
}

}  // namespace trevix

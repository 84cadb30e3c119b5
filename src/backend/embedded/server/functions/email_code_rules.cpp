/*
 * Rules for email codes that work once: an address is normalized, a six-digit code is drawn, and a
 * later attempt is judged against a stored challenge by digest. The check only reads the
 * challenge, so marking it used and counting attempts is left to the caller. Addresses are
 * compared byte for byte there, so both sides must already be in normalized form.
 */
#include "backend/embedded/server/functions/email_code_rules.h"

#include "base/crypto.h"
#include "base/text.h"

#include <cstdint>

namespace trevix::email_code {

namespace {

// Bytes from 0x80 up pass, so non-ASCII UTF-8 text is accepted; spaces and control characters are
// not.
bool isPlainAddressCharacter(unsigned char c) {
  return c > 0x20 && c != 0x7f && c != '@' && c != ',' && c != ';' && c != '<' && c != '>' &&
         c != '"' && c != '(' && c != ')' && c != '[' && c != ']' && c != '\\';
}

bool isPlainPart(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    if (!isPlainAddressCharacter(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Equal lengths compared without stopping at the first difference.
bool sameCodeDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

std::optional<std::string> normalizedAddress(std::string_view address) {
  std::string normal = text::toLower(text::trim(address));
  if (normal.empty() || normal.size() > kMaximumAddressSize) return std::nullopt;
  const std::size_t at = normal.find('@');
  if (at == std::string::npos || normal.find('@', at + 1) != std::string::npos) return std::nullopt;
  const std::string_view local = std::string_view(normal).substr(0, at);
  const std::string_view domain = std::string_view(normal).substr(at + 1);
  if (!isPlainPart(local) || !isPlainPart(domain)) return std::nullopt;
  // The domain needs an inner dot and no empty label: "a.b" passes, "localhost", ".b", "a." and
  // "a..b" do not. Calling back() is valid because isPlainPart has refused an empty domain.
  const std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return normal;
}

std::string drawCode() {
  // Rejection sampling keeps the six digits uniform: 4'294'000'000 is a multiple of 1'000'000.
  constexpr std::uint32_t kLimit = 4'294'000'000u;
  for (;;) {
    const std::string bytes = secureRandomBytes(4);
    std::uint32_t value = 0;
    for (const char b : bytes) value = (value << 8) | static_cast<unsigned char>(b);
    // Keeping the top 967,296 values would make the low remainders slightly more likely.
    if (value >= kLimit) continue;
    std::string code = std::to_string(value % 1'000'000u);
    // Restores leading zeros: 1,000,042 leaves 42, which becomes "000042".
    return std::string(6 - code.size(), '0') + code;
  }
}

std::string codeDigest(std::string_view challengeId, std::string_view code) {
  // Hashing the id along with the code gives the same code a different digest under each
  // challenge.
  std::string bound(challengeId);
  bound.push_back('\n');
  bound.append(code);
  return sha256Hex(bound);
}

Verdict check(const Challenge& challenge, std::string_view address, std::string_view deviceId,
              std::string_view code, Instant now) {
  // The first failing rule decides the verdict, so the code is compared only for an unused,
  // unexpired challenge with attempts left.
  if (challenge.used) return Verdict::spent;
  if (challenge.address != address || challenge.deviceId != deviceId) {
    return Verdict::otherRequester;
  }
  if (now >= challenge.expiresAt) return Verdict::expired;
  if (challenge.attempts >= kMaximumAttempts) return Verdict::attemptsUsedUp;
  if (!sameCodeDigest(codeDigest(challenge.id, code), challenge.digest)) return Verdict::wrongCode;
  return Verdict::accepted;
}

std::string_view statusOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::accepted:
      return "ok";
    case Verdict::spent:
      return "failed-precondition";
    // Both share one status, so it does not reveal which of the two failed.
    case Verdict::otherRequester:
    case Verdict::wrongCode:
      return "permission-denied";
    case Verdict::expired:
      return "deadline-exceeded";
    case Verdict::attemptsUsedUp:
      return "resource-exhausted";
  }
  return "internal";
}

}  // namespace trevix::email_code

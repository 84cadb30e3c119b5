#pragma once

// The rules of sign-in by e-mail code on the server side, apart from where challenges are kept:
// which addresses are accepted, how codes are drawn and kept (only a digest), and in which order a
// typed code is checked. The status codes are those the client turns into its sentences.

#include "base/time.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::email_code {

inline constexpr Duration kCodeLifetime = std::chrono::minutes(10);
inline constexpr Duration kResendInterval = std::chrono::seconds(30);
inline constexpr int kMaximumAttempts = 5;
// Codes mailed to one address within the window; more are refused until the window moves on.
inline constexpr int kRequestsPerWindow = 5;
inline constexpr Duration kRequestWindow = std::chrono::hours(1);
inline constexpr std::size_t kMaximumAddressSize = 254;

// The address trimmed and lower-cased, or none when it is not a plausible single address
// (one "@", a local part, a dotted domain, no blanks or control characters).
std::optional<std::string> normalizedAddress(std::string_view address);

// Six decimal digits from the secure source, every code equally likely.
std::string drawCode();

// What a challenge keeps instead of its code: bound to the challenge, so equal codes of two
// challenges do not share a digest.
std::string codeDigest(std::string_view challengeId, std::string_view code);

struct Challenge {
  std::string id;
  std::string address;
  std::string deviceId;
  std::string digest;
  Instant expiresAt;
  int attempts = 0;  // wrong codes typed so far
  bool used = false;
};

enum class Verdict {
  accepted,
  spent,           // used already, or unknown: "failed-precondition"
  otherRequester,  // another address or device: "permission-denied"
  expired,         // "deadline-exceeded"
  attemptsUsedUp,  // "resource-exhausted"
  wrongCode,       // "permission-denied"; counts as an attempt
};

// Checks in the order that gives nothing away: a spent or foreign challenge before its expiry,
// its expiry and attempts before the code.
Verdict check(const Challenge& challenge, std::string_view address, std::string_view deviceId,
              std::string_view code, Instant now);

// The callable status of a refusal.
std::string_view statusOf(Verdict verdict);

}  // namespace trevix::email_code

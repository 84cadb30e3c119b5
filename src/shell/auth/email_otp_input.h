#pragma once

// The sign-in page's input rules: the address check, the code's digits, idempotency keys and the
// resend wait.

#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

struct RivuOtpChallenge;

class EmailOtpInput {
 public:
  // A first "@" not at the start, and a last "." at least two places after it. Nothing more.
  static bool isValidEmail(std::string_view email);
  // Trimmed and lower-cased.
  static std::string normalizedEmail(std::string_view email);
  // Every decimal digit, in order; the rest dropped.
  static std::string digits(std::string_view code);
  // "<purpose>-<microseconds since the epoch>".
  static std::string idempotencyKey(std::string_view purpose, Instant now);
  // Whole seconds left until a resend, plus one; 0 when a resend is allowed.
  static std::int64_t resendWaitSeconds(const RivuOtpChallenge& challenge, Instant now);
};

}  // namespace trevix

/*
 * Stateless helpers that check and normalise what is typed on the sign-in page and work out keys
 * and waits from a given time.
 */
#include "shell/auth/email_otp_input.h"

#include "base/text.h"
#include "models/rivu_otp_challenge.h"

namespace trevix {

bool EmailOtpInput::isValidEmail(std::string_view email) {
  const std::size_t at = email.find('@');
  const std::size_t dot = email.rfind('.');
  if (at == std::string_view::npos || at < 1 || dot == std::string_view::npos) return false;
  return dot > at + 1;
}

std::string EmailOtpInput::normalizedEmail(std::string_view email) {
  return text::toLower(text::trim(email));
}

std::string EmailOtpInput::digits(std::string_view code) {
  std::string kept;
  for (const char c : code) {
    if (c >= '0' && c <= '9') kept.push_back(c);
  }
  return kept;
}

std::string EmailOtpInput::idempotencyKey(std::string_view purpose, Instant now) {
  return std::string(purpose) + "-" + std::to_string(now.microsecondsSinceEpoch());
}

std::int64_t EmailOtpInput::resendWaitSeconds(const RivuOtpChallenge& challenge, Instant now) {
  const std::optional<Instant> resendAt = challenge.resendAvailableAt();
  if (!resendAt || !(*resendAt > now)) return 0;
  const std::int64_t remaining = resendAt->microsecondsSinceEpoch() - now.microsecondsSinceEpoch();
  // With 1.5 seconds left this gives 2, with exactly 2 seconds it gives 3, so a wait still running
  // never reads as 0.
  return remaining / 1'000'000 + 1;
}

}  // namespace trevix

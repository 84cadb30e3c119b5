#pragma once

#include "base/time.h"
#include "models/record_fields.h"

#include <optional>
#include <string>

namespace trevix {

// The backend's answer to a request for an e-mail sign-in code.
struct RivuOtpChallenge {
  const std::string challengeId{};  // empty when the request failed
  const std::string resendAvailableAtIso8601{};

  static RivuOtpChallenge fromMap(const Value& map,
                                  const FieldPath& path = FieldPath("otpChallenge"));

  std::optional<Instant> resendAvailableAt() const;
  // An unreadable resend time allows a resend at once.
  bool canResendAt(Instant now) const;
};

}  // namespace trevix

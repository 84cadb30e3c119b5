#pragma once

#include "base/enum_names.h"
#include "base/time.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>

namespace trevix {

// The backend's answer to a request for an e-mail sign-in code.
struct RivuOtpChallenge {
  std::string challengeId{};  // empty when the request failed
  std::string resendAvailableAtIso8601{};

  static RivuOtpChallenge fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("otpChallenge"));

  std::optional<Instant> resendAvailableAt() const;
  // An unreadable resend time allows a resend at once.
  bool canResendAt(Instant now) const;
};

}  // namespace trevix

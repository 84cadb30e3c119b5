/*
 * Decodes the challenge for a sign-in code and decides when another code may be requested.
 */
#include "models/rivu_otp_challenge.h"

#include "base/field_reader.h"

namespace trevix {
RivuOtpChallenge RivuOtpChallenge::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The expiry is read under both of its keys but not kept.
  r.optionalText({"expiresAtIso8601", "expiresAt"});
  return RivuOtpChallenge{
      .challengeId = r.text("challengeId"),
      .resendAvailableAtIso8601 = r.text({"resendAvailableAtIso8601", "resendAvailableAt"}),
  };
}

std::optional<Instant> RivuOtpChallenge::resendAvailableAt() const {
  return parseIso8601(resendAvailableAtIso8601);
}

bool RivuOtpChallenge::canResendAt(Instant now) const {
  const auto at = resendAvailableAt();
  // The limit is inclusive, so a resend is allowed at the exact instant.
  return !at || *at <= now;
}

}  // namespace trevix

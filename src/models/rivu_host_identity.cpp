/*
 * Decodes a host document into RivuHostIdentity and answers whether the host is revoked, in
 * session, online or reconciled. Revocation overrides both the session and the online answer.
 * isCheckInRecent is static because RivuHostPresence applies the same rule without an identity.
 */
#include "models/rivu_host_identity.h"

#include "base/field_reader.h"

namespace trevix {

RivuHostIdentity RivuHostIdentity::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // These values are read and dropped, as the struct has no place for them; only the reader's own
  // checks on them count.
  for (const char* ignored :
       {"accountId", "deviceFamily", "osVersion", "architecture", "appVersion", "appBuildNumber",
        "identityPublicKey", "createdAtIso8601", "updatedAtIso8601",
        "sessionIneligibilityReason"}) {
    r.optionalText(ignored);
  }
  r.optionalNumber("identityGeneration");
  // "liveRunLeases" is read by skipping anything unusable, so it never fails a decode.
  return RivuHostIdentity{
      .id = r.text({"id", "deviceId"}),
      .displayName = r.text({"displayName", "name"}),
      .platform = r.text("platform"),
      .activeSessionId = r.optionalText("activeSessionId"),
      .status = r.optionalText("status"),
      .livenessReconciledLastSeenAtIso8601 = r.optionalText("livenessReconciledLastSeenAtIso8601"),
      .lastSeenAtIso8601 = r.time("lastSeenAtIso8601"),
      .revokedAtIso8601 = r.optionalTime("revokedAtIso8601"),
      .capabilities = r.nested<RivuHostCapabilities>("capabilities"),
      .sessionEligible = r.optionalFlag("sessionEligible"),
  };
}

bool RivuHostIdentity::isRevoked() const {
  return revokedAtIso8601 && !revokedAtIso8601->empty();
}

bool RivuHostIdentity::hasActiveExecutionSession() const {
  return !isRevoked() && status == "active" && activeSessionId && !activeSessionId->empty();
}

bool RivuHostIdentity::isOnlineAt(Instant now) const {
  return !isRevoked() && isCheckInRecent(lastSeenAtIso8601, now);
}

bool RivuHostIdentity::hasReconciledCurrentCheckIn() const {
  // The empty check keeps a host without a check-in from matching an equally empty reconciled
  // time.
  return !lastSeenAtIso8601.empty() && livenessReconciledLastSeenAtIso8601 == lastSeenAtIso8601;
}

bool RivuHostIdentity::isCheckInRecent(const std::string& lastSeenAtIso8601, Instant now) {
  const auto seen = parseIso8601(lastSeenAtIso8601);
  // Text that doesn't parse counts as not recent, and a check-in exactly 120 seconds old is
  // already outside.
  return seen && *seen > now - kOnlineWindow;
}

}  // namespace trevix

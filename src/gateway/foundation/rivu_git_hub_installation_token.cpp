/*
 * Decodes a minted installation token and decides whether it may still be used at a given instant.
 * Decoding checks only the kinds of the fields. An expiry that is text but no readable time gets
 * through fromMap and surfaces later, when requireUnexpiredAt asks isExpiredAt.
 */
#include "gateway/foundation/rivu_git_hub_installation_token.h"

#include "base/field_reader.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

RivuGitHubInstallationToken RivuGitHubInstallationToken::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("gitHubInstallationToken"));
  // The values read here are dropped; the calls matter for the error they raise on a field that is
  // not text.
  for (const char* checked : {"organizationId", "projectId", "providerRepositoryId",
                              "providerInstallationId", "repositorySelection"}) {
    r.optionalText(checked);
  }
  // Only string-to-string entries of the permissions would count, and none is kept.
  if (const Value& permissions = r.value("permissions");
      !permissions.is_null() && !permissions.is_object()) {
    throw RecordDecodeError("map", r.pathOf("permissions"));
  }
  return RivuGitHubInstallationToken{
      .repositoryId = r.text("repositoryId"),
      .token = r.text("token"),
      .expiresAtIso8601 = r.text("expiresAtIso8601"),
  };
}

bool RivuGitHubInstallationToken::isExpiredAt(Instant time) const {
  const std::optional<Instant> expiry = parseIso8601(expiresAtIso8601);
  return !expiry || !(*expiry > time);
}

void RivuGitHubInstallationToken::requireUnexpiredAt(Instant time) const {
  if (isExpiredAt(time)) {
    throw PlatformStateError("The GitHub installation credential already expired.");
  }
}

}  // namespace trevix

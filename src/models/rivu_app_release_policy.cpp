/*
 * Decodes a release policy from a map, and works out from its requirement and mandatory time
 * whether an update is mandatory at a given instant.
 */
#include "models/rivu_app_release_policy.h"

#include "base/field_reader.h"

namespace trevix {

RivuAppReleasePolicy RivuAppReleasePolicy::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The record has no members for these keys, so the results are dropped and only the reader's
  // check of their kind remains.
  for (const char* ignored : {"appId", "downloadUrl", "releaseNotesUrl", "artifactSha256",
                              "artifactSignature", "publishedAtIso8601"}) {
    r.optionalText(ignored);
  }
  r.optionalFlag("automaticUpdates");
  r.optionalNumber("rolloutPercentage");
  return RivuAppReleasePolicy{
      .id = r.text("id"),
      .platform = r.text("platform"),
      .channel = r.text("channel", "stable"),
      .distribution = r.text("distribution", "direct"),
      .latestVersion = r.text("latestVersion"),
      .requirement = r.optionalText("requirement"),
      .minimumSupportedVersion = r.optionalText("minimumSupportedVersion"),
      .minimumSupportedBuildNumber = r.optionalText("minimumSupportedBuildNumber"),
      .latestBuildNumber = r.optionalText("latestBuildNumber"),
      .updateFeedUrl = r.optionalText("updateFeedUrl"),
      .mandatoryAtIso8601 = r.optionalText("mandatoryAtIso8601"),
      .updatedAtIso8601 = r.text("updatedAtIso8601"),
  };
}

std::string RivuAppReleasePolicy::resolvedRequirement() const {
  // The match is exact, so "Required" or an absent requirement falls through to the mandatory
  // time.
  if (requirement == "required") return "required";
  if (requirement == "standard") return "standard";
  return mandatoryAtIso8601 ? "required" : "standard";
}

bool RivuAppReleasePolicy::isMandatoryAt(Instant now) const {
  if (resolvedRequirement() != "required") return false;
  const auto mandatoryAt = parseIso8601(mandatoryAtIso8601.value_or(""));
  // A stated "required" needs no time, so the update is then mandatory at once. Otherwise the
  // bound is inclusive: at the mandatory instant itself the answer is already true.
  if (!mandatoryAt) return true;
  return *mandatoryAt <= now;
}

}  // namespace trevix

/*
 * Decodes an organization's work policy and answers what follows from it: which merge policy
 * applies to quick fixes, and whether the consent on record is still current. Consent is tied to a
 * version, so raising the required version makes earlier answers count as not given.
 */
#include "models/rivu_organization_work_policy.h"

#include "base/field_reader.h"

namespace trevix {

namespace {

// The consent is a map of its own, or lies flat in the policy document beside its fields.
std::shared_ptr<const RivuAutomaticMergeConsent> consentOf(const FieldReader& r) {
  // Only an object counts as the nested form; null or a plain value under this key falls through
  // to the flat one.
  const Value& nested = r.value("automaticMergeConsent");
  if (nested.is_object()) {
    return std::make_shared<const RivuAutomaticMergeConsent>(
        RivuAutomaticMergeConsent::fromMap(nested, r.path().child("automaticMergeConsent")));
  }
  // The status key alone marks the flat form. The whole policy document is then read as the
  // consent, under the policy's own path because there is no nested level to name.
  if (r.has("automaticMergeConsentStatus")) {
    return std::make_shared<const RivuAutomaticMergeConsent>(
        RivuAutomaticMergeConsent::fromMap(r.map(), r.path()));
  }
  return nullptr;
}

}  // namespace

RivuOrganizationWorkPolicy RivuOrganizationWorkPolicy::fromMap(const Value& map) {
  return fromMap(map, ValuePath("workPolicy"));
}

RivuOrganizationWorkPolicy RivuOrganizationWorkPolicy::fromMap(const Value& map,
                                                               const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuOrganizationWorkPolicy{
      .organizationId = r.text("organizationId"),
      .ticketMergePolicy = readMergePolicy(r, "ticketMergePolicy"),
      .mainChatQuickFixMergePolicy = readMergePolicy(r, "mainChatQuickFixMergePolicy"),
      .automaticMergeConsent = consentOf(r),
      .requiredAutomaticMergeConsentVersion =
          r.text("requiredAutomaticMergeConsentVersion", kDefaultRequiredConsentVersion),
      .updatedByAccountId = r.optionalText("updatedByAccountId"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

// The ticket policy comes first: when it is absent or automatic the result is automatic, whatever
// the quick-fix policy says. Only with a ticket policy of review does the quick-fix policy decide,
// and if that is absent the result is review.
RivuMergePolicy RivuOrganizationWorkPolicy::resolvedMainChatQuickFixMergePolicy() const {
  if (!ticketMergePolicy || *ticketMergePolicy == RivuMergePolicy::automatic) {
    return RivuMergePolicy::automatic;
  }
  return mainChatQuickFixMergePolicy.value_or(RivuMergePolicy::review);
}

// An accepted consent for "automatic-merge-v1" gives false once the policy requires a different
// version.
bool RivuOrganizationWorkPolicy::hasCurrentAutomaticMergeConsent() const {
  return automaticMergeConsent &&
         automaticMergeConsent->status == RivuAutomaticMergeConsentStatus::accepted &&
         automaticMergeConsent->version.value_or("") == requiredAutomaticMergeConsentVersion;
}

// Differs from hasCurrentAutomaticMergeConsent in that a refusal counts too: declined for the
// required version gives true here and false there.
bool RivuOrganizationWorkPolicy::hasCurrentMergePolicyDecision() const {
  return automaticMergeConsent &&
         (automaticMergeConsent->status == RivuAutomaticMergeConsentStatus::accepted ||
          automaticMergeConsent->status == RivuAutomaticMergeConsentStatus::declined) &&
         automaticMergeConsent->version.value_or("") == requiredAutomaticMergeConsentVersion;
}

}  // namespace trevix

/*
 * Decodes the recorded answer to the consent request, from a record of its own or from a flat
 * policy document with prefixed keys. A status that is not known ends as `unresolved`, so it does
 * not pass for an acceptance.
 */
#include "models/rivu_automatic_merge_consent.h"

#include "base/field_reader.h"

namespace trevix {

template <>
RivuAutomaticMergeConsentStatus fromPersistedValue<RivuAutomaticMergeConsentStatus>(
    const Value& value) {
  // get_ref needs a value that holds a string, so null, numbers and other kinds must be answered
  // before it.
  if (!value.is_string()) return RivuAutomaticMergeConsentStatus::unresolved;
  // Only the exact names count: "accepted" gives `accepted`, while " accepted" gives `unresolved`.
  return enumFromName<RivuAutomaticMergeConsentStatus>(value.get_ref<const std::string&>())
      .value_or(RivuAutomaticMergeConsentStatus::unresolved);
}

RivuAutomaticMergeConsent RivuAutomaticMergeConsent::fromMap(const Value& map) {
  return fromMap(map, ValuePath("automaticMergeConsent"));
}

RivuAutomaticMergeConsent RivuAutomaticMergeConsent::fromMap(const Value& map,
                                                             const ValuePath& path) {
  const FieldReader r(map, path);
  // Read only to check their kind.
  r.optionalText({"decidedByAccountId", "automaticMergeConsentDecidedByAccountId",
                  "automaticMergeConsentByAccountId", "automaticMergeConsentAccountId"});
  r.optionalTime({"decidedAtIso8601", "automaticMergeConsentDecidedAtIso8601",
                  "automaticMergeConsentAtIso8601"});
  return RivuAutomaticMergeConsent{
      .status = r.enumByName({"status", "automaticMergeConsentStatus"},
                             RivuAutomaticMergeConsentStatus::unresolved),
      .version = r.optionalText({"version", "automaticMergeConsentVersion"}),
  };
}

}  // namespace trevix

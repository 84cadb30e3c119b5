/*
 * Holds an organization's merge settings and its consent, with queries that derive the effective
 * state on each call instead of storing it.
 */
#pragma once

#include "base/value_fwd.h"
#include "models/rivu_automatic_merge_consent.h"
#include "models/rivu_merge_policy.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class FieldPath;

// An organization's merge policies and its answer to the automatic-merge consent request.
// Decoded only; it has no map form.
struct RivuOrganizationWorkPolicy {
  // Used both by the field default below and by fromMap as the fallback for a document that names
  // no version.
  static constexpr const char* kDefaultRequiredConsentVersion = "automatic-merge-v1";

  const std::string organizationId{};
  // Absent is not the same as review: resolvedMainChatQuickFixMergePolicy treats a missing ticket
  // policy as automatic.
  const std::optional<RivuMergePolicy> ticketMergePolicy{};
  const std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy{};
  // Null when the document holds no consent in either form, so test it before use.
  const std::shared_ptr<const RivuAutomaticMergeConsent> automaticMergeConsent{};
  const std::string requiredAutomaticMergeConsentVersion = kDefaultRequiredConsentVersion;
  const std::optional<std::string> updatedByAccountId{};
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};

  static RivuOrganizationWorkPolicy fromMap(const Value& map);
  static RivuOrganizationWorkPolicy fromMap(const Value& map, const FieldPath& path);

  RivuMergePolicy resolvedMainChatQuickFixMergePolicy() const;
  bool hasCurrentAutomaticMergeConsent() const;
  bool hasCurrentMergePolicyDecision() const;
  // A current refusal also settles the question, so false does not mean that consent was given.
  bool requiresAutomaticMergeConsent() const { return !hasCurrentMergePolicyDecision(); }
};

}  // namespace trevix

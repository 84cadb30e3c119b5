#pragma once

#include "base/value_fwd.h"
#include "models/rivu_automatic_merge_consent.h"
#include "models/rivu_merge_policy.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ValuePath;

// An organization's merge policies and its answer to the automatic-merge consent request.
// Decoded only; it has no map form.
struct RivuOrganizationWorkPolicy {
  static constexpr const char* kDefaultRequiredConsentVersion = "automatic-merge-v1";

  std::string organizationId{};
  std::optional<RivuMergePolicy> ticketMergePolicy{};
  std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy{};
  std::shared_ptr<const RivuAutomaticMergeConsent> automaticMergeConsent{};
  std::string requiredAutomaticMergeConsentVersion = kDefaultRequiredConsentVersion;
  std::optional<std::string> updatedByAccountId{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};

  static RivuOrganizationWorkPolicy fromMap(const Value& map);
  static RivuOrganizationWorkPolicy fromMap(const Value& map, const ValuePath& path);

  RivuMergePolicy resolvedMainChatQuickFixMergePolicy() const;
  bool hasCurrentAutomaticMergeConsent() const;
  bool hasCurrentMergePolicyDecision() const;
  bool requiresAutomaticMergeConsent() const { return !hasCurrentMergePolicyDecision(); }
};

}  // namespace trevix

#pragma once

// The callables of an organization's work policy: its merge policies and the automatic-merge
// consent. Both answer with the policy as the backend stored it.

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct SetOrganizationWorkPolicy {
  static constexpr std::string_view kName = "setOrganizationWorkPolicy";

  struct Request {
    std::string organizationId;
    std::string ticketMergePolicy;
    // Absent (written as null) keeps the stored quick-fix policy.
    std::optional<std::string> mainChatQuickFixMergePolicy;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    // The stored policy: the answer's "policy" map, or the answer itself when it has none.
    Value policy;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct ResolveAutomaticMergeConsent {
  static constexpr std::string_view kName = "resolveAutomaticMergeConsent";

  struct Request {
    std::string organizationId;
    std::string decision;
    std::string consentVersion;
    std::string ticketMergePolicy;
    std::string mainChatQuickFixMergePolicy;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    Value policy;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract

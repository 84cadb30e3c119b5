#pragma once

// The organization work policy a host keeps warm for its conversation turns: the ticket proposal
// path reads the current organization's policy without waiting on the backend when the cache
// already holds it, and falls back to the first value of the policy stream otherwise. Keeping
// the cache on an organization (target) and closing it (dispose) are the host coordinator's.
//
// Lifetime: one per host, held by std::shared_ptr by the coordinator and handed to each turn.
// policy() keeps the gateway alive until its first value arrives. Runs on the engine's event
// loop.

#include "models/rivu_organization_work_policy.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuFoundationGateway;

class FoundationConversationContextCache {
 public:
  explicit FoundationConversationContextCache(std::shared_ptr<RivuFoundationGateway> foundation);

  // The cached policy when the cache targets this organization, else none.
  std::optional<RivuOrganizationWorkPolicy> policyOrNull(const std::string& organizationId) const;
  // The cached policy, else the first value of the organization's work policy stream.
  QCoro::Task<RivuOrganizationWorkPolicy> policy(std::string organizationId) const;

 private:
  std::shared_ptr<RivuFoundationGateway> m_foundationGateway;
  // The current target and the latest policy of its organization; the coordinator's target()
  // keeps them.
  std::optional<std::string> m_organizationId;
  std::optional<RivuOrganizationWorkPolicy> m_policy;
};

}  // namespace trevix

#pragma once

// The organization work policy a host keeps warm for its conversation turns: the ticket proposal
// path reads the current organization's policy without waiting on the backend when the cache
// already holds it, and falls back to the first value of the policy stream otherwise. Keeping
// the cache on an organization (target) and closing it (dispose) are the host coordinator's.
//
// Lifetime: one per host, held by std::shared_ptr by the coordinator and handed to each turn.
// policy() keeps the gateway alive until its first value arrives. Runs on the engine's event
// loop.

#include "base/async/stream.h"
#include "models/rivu_organization_work_policy.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class DebugLog;
class RivuFoundationGateway;

class FoundationConversationContextCache
    : public std::enable_shared_from_this<FoundationConversationContextCache> {
 public:
  // Without a log a failed policy stream is not reported.
  explicit FoundationConversationContextCache(std::shared_ptr<RivuFoundationGateway> foundation,
                                              std::shared_ptr<DebugLog> log = nullptr);

  // Follows the organization's work policy while the pair is the target; an unchanged pair
  // changes nothing.
  void target(const std::string& organizationId, const std::string& projectId);
  // Once: stops following the policy.
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // The cached policy when the cache targets this organization, else none.
  std::optional<RivuOrganizationWorkPolicy> policyOrNull(const std::string& organizationId) const;
  // The cached policy, else the first value of the organization's work policy stream.
  QCoro::Task<RivuOrganizationWorkPolicy> policy(std::string organizationId) const;

 private:
  void acceptPolicy(const std::string& organizationId, RivuOrganizationWorkPolicy policy);
  void handlePolicyError(std::exception_ptr error);

  std::shared_ptr<RivuFoundationGateway> m_foundationGateway;
  std::shared_ptr<DebugLog> m_log;
  std::optional<StreamSubscription> m_policySubscription;
  // The current target and the latest policy of its organization.
  std::optional<std::string> m_organizationId;
  std::optional<std::string> m_projectId;
  std::optional<RivuOrganizationWorkPolicy> m_policy;
  bool m_disposed = false;
};

}  // namespace trevix

/*
 * Holds the latest work policy of one targeted organization. target() drops the old subscription
 * and value and listens to the new organization's stream, which feeds acceptPolicy() and, on
 * errors, handlePolicyError(). Readers get the stored value from policyOrNull(), while policy()
 * opens a stream of its own when nothing is stored.
 */
#include "agents/host/conversation/foundation_conversation_context_cache.h"

#include "base/log.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <utility>

namespace trevix {

FoundationConversationContextCache::FoundationConversationContextCache(
    std::shared_ptr<RivuFoundationGateway> foundation, std::shared_ptr<DebugLog> log)
    : m_foundationGateway(std::move(foundation)), m_log(std::move(log)) {}

void FoundationConversationContextCache::target(const std::string& organizationId,
                                                const std::string& projectId) {
  if (m_disposed) return;
  // The same organization with another project passes this check, so the policy is dropped and
  // subscribed to again.
  if (m_organizationId == organizationId && m_projectId == projectId) return;
  if (auto previous = std::exchange(m_policySubscription, std::nullopt)) previous->cancel();
  m_organizationId = organizationId;
  m_projectId = projectId;
  // Without this reset policyOrNull() would give the former organization's policy under the new id
  // until the first value arrives.
  m_policy.reset();
  // The callbacks hold the cache weakly, so an open stream does not keep it alive and a late event
  // does nothing.
  const std::weak_ptr<FoundationConversationContextCache> weak = weak_from_this();
  m_policySubscription = m_foundationGateway->observeOrganizationWorkPolicy(organizationId)
                             .listen(
                                 [weak, organizationId](const RivuOrganizationWorkPolicy& policy) {
                                   if (const auto self = weak.lock())
                                     self->acceptPolicy(organizationId, policy);
                                 },
                                 [weak](std::exception_ptr error) {
                                   if (const auto self = weak.lock())
                                     self->handlePolicyError(error);
                                 });
}

void FoundationConversationContextCache::acceptPolicy(const std::string& organizationId,
                                                      RivuOrganizationWorkPolicy policy) {
  // A value still in flight from an earlier target must not land on the new one.
  if (m_disposed || m_organizationId != organizationId) return;
  m_policy = std::move(policy);
}

// An error leaves the stored policy in place, so readers go on getting the last value received.
void FoundationConversationContextCache::handlePolicyError(std::exception_ptr error) {
  if (m_log) m_log->couldNot("warm the work policy cache", error);
}

void FoundationConversationContextCache::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  if (auto subscription = std::exchange(m_policySubscription, std::nullopt)) {
    subscription->cancel();
  }
}

std::optional<RivuOrganizationWorkPolicy> FoundationConversationContextCache::policyOrNull(
    const std::string& organizationId) const {
  // Before the first target the id is unset and equals no string, so the answer is none.
  if (m_organizationId != organizationId) return std::nullopt;
  return m_policy;
}

QCoro::Task<RivuOrganizationWorkPolicy> FoundationConversationContextCache::policy(
    std::string organizationId) const {
  if (auto cached = policyOrNull(organizationId)) co_return *cached;
  // From here on the coroutine uses no member, so the cache may go away during the wait. The
  // awaited value is returned without being stored.
  const std::shared_ptr<RivuFoundationGateway> foundation = m_foundationGateway;
  const auto stream = foundation->observeOrganizationWorkPolicy(std::move(organizationId));
  co_return co_await stream.first();
}

}  // namespace trevix

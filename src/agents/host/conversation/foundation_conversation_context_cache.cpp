#include "agents/host/conversation/foundation_conversation_context_cache.h"

#include "gateway/foundation/rivu_foundation_gateway.h"

#include <utility>

namespace trevix {

FoundationConversationContextCache::FoundationConversationContextCache(
    std::shared_ptr<RivuFoundationGateway> foundation)
    : m_foundationGateway(std::move(foundation)) {}

std::optional<RivuOrganizationWorkPolicy> FoundationConversationContextCache::policyOrNull(
    const std::string& organizationId) const {
  if (m_organizationId != organizationId) return std::nullopt;
  return m_policy;
}

QCoro::Task<RivuOrganizationWorkPolicy> FoundationConversationContextCache::policy(
    std::string organizationId) const {
  if (auto cached = policyOrNull(organizationId)) co_return *cached;
  const std::shared_ptr<RivuFoundationGateway> foundation = m_foundationGateway;
  const auto stream = foundation->observeOrganizationWorkPolicy(std::move(organizationId));
  co_return co_await stream.first();
}

}  // namespace trevix

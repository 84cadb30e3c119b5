/*
 * Decides when two proposals are the same and when one is settled, going by the canonical action
 * id.
 */
#include "chat/proposals/plan_proposal_action_state.h"

namespace trevix {

// The copy's id and its only alias both become the canonical id; other aliases are dropped.
RivuPlanProposal PlanProposalIdentity::remember(const RivuPlanProposal& proposal) {
  const std::string canonical = proposal.canonicalActionId();
  return proposal.copyWith({.id = canonical,
                            .canonicalActionId = canonical,
                            .identityAliases = std::vector<std::string>{canonical}});
}

// Proposals without a canonical id match nothing, not even each other.
bool PlanProposalIdentity::matches(const RivuPlanProposal& a, const RivuPlanProposal& b) {
  const std::string canonical = a.canonicalActionId();
  return a.conversationId == b.conversationId && !canonical.empty() &&
         canonical == b.canonicalActionId();
}

// A proposal being applied is still open.
bool PlanProposalIdentity::isFinal(RivuPlanProposalStatus status) {
  return status == RivuPlanProposalStatus::accepted || status == RivuPlanProposalStatus::rejected ||
         status == RivuPlanProposalStatus::superseded;
}

}  // namespace trevix

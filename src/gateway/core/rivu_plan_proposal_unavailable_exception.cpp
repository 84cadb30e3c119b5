/*
 * Builds the error for a plan proposal that can no longer be used.
 */
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"

#include <utility>

namespace trevix {

// The base is initialized first, so the message reads canonicalActionId before it is moved.
RivuPlanProposalUnavailableException::RivuPlanProposalUnavailableException(
    std::string canonicalActionId, std::optional<RivuPlanProposalStatus> status)
    : GatewayException("plan-proposal-unavailable",
                       "Plan proposal " + canonicalActionId + " is no longer available."),
      m_canonicalActionId(std::move(canonicalActionId)),
      m_status(status) {}

}  // namespace trevix

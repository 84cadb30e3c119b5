#pragma once

#include "gateway/core/gateway_exception.h"
#include "models/rivu_plan_proposal.h"

#include <optional>
#include <string>

namespace trevix {

// A plan proposal whose ticket draft is gone (no status) or is no longer a draft. It always
// classifies as notFound.
class RivuPlanProposalUnavailableException : public GatewayException {
 public:
  RivuPlanProposalUnavailableException(std::string canonicalActionId,
                                       std::optional<RivuPlanProposalStatus> status);

  const std::string& canonicalActionId() const noexcept { return m_canonicalActionId; }
  const std::optional<RivuPlanProposalStatus>& status() const noexcept { return m_status; }
  RivuFailure failure() const override { return RivuFailure::notFound; }
  // "Plan proposal <action id> is no longer available."
  std::string toString() const override { return message(); }

 private:
  std::string m_canonicalActionId;
  std::optional<RivuPlanProposalStatus> m_status;
};

}  // namespace trevix

#pragma once

#include "chat/state/conversation_state.h"
#include "gateway/core/rivu_failure.h"
#include "models/rivu_plan_proposal.h"

#include <optional>

namespace trevix {

enum class PlanProposalActionKind { plan, queue, start, dismiss };

// What a proposal's card needs to know about the action on it, built afresh for each query.
struct PlanProposalActionState {
  bool inProgress = false;
  std::optional<RivuPlanProposalApprovalMode> approvalMode{};
  std::optional<PlanProposalActionError> error{};
  std::optional<PlanProposalActionKind> kind{};
  std::optional<RivuFailure> failure{};
  bool isPersistenceFailure = false;
  bool canRetry = false;

  friend bool operator==(const PlanProposalActionState&, const PlanProposalActionState&) = default;
};

// The identity rules of plan proposals: a proposal is known by its canonical action id.
struct PlanProposalIdentity {
  // A copy whose id, canonical action id and only alias are the canonical action id.
  static RivuPlanProposal remember(const RivuPlanProposal& proposal);
  // The same conversation and the same non-empty canonical action id.
  static bool matches(const RivuPlanProposal& a, const RivuPlanProposal& b);
  static bool isFinal(RivuPlanProposalStatus status);
};

}  // namespace trevix

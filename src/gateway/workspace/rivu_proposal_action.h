#pragma once

#include "base/value_fwd.h"
#include "gateway/core/rivu_failure.h"
#include "models/rivu_plan_proposal.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ValuePath;

// Whose decision on which proposal of which project: one action per proposal, project and account.
struct RivuProposalActionIdentity {
  std::string_view accountId;
  std::string_view organizationId;
  std::string_view projectId;
  std::string_view canonicalActionId;
};

// One decision on a plan proposal, as the proposal outbox journals it: discard (no approval mode)
// or accept under a mode, with what came of it.
struct RivuProposalAction {
  std::string accountId{};
  std::string organizationId{};
  std::string projectId{};
  RivuPlanProposal proposal{};
  std::optional<RivuPlanProposalApprovalMode> approvalMode{};
  std::string requestId{};
  std::optional<RivuFailure> failure{};
  std::optional<RivuPlanProposalStatus> resolvedStatus{};
  std::optional<RivuPlanProposalApprovalMode> resolvedMode{};

  // Every key is written, null where a field is empty. Decoding fails (RecordDecodeError) on a
  // missing identifier or proposal, and on a mode or status that names no value; an unknown
  // failure name reads as unknown.
  static RivuProposalAction fromMap(const Value& map);
  static RivuProposalAction fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;

  // The SHA-256 hex digest of "<account>/<organization>/<project>/<canonical action id>".
  static std::string keyFor(const RivuProposalActionIdentity& identity);
  std::string key() const;

  bool isResolved() const { return resolvedStatus.has_value(); }
};

}  // namespace trevix

/*
 * Turns a backend map into a discard cleanup lease and judges separately whether that lease may be
 * acted on. Reading and judging are two steps: fromMap() does not call isValid(), so the caller
 * has to do so before using the lease.
 */
#include "gateway/host/rivu_ticket_review_discard_cleanup_lease.h"

#include "base/field_reader.h"

namespace trevix {

RivuTicketReviewDiscardCleanupLease RivuTicketReviewDiscardCleanupLease::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("ticketReviewDiscardCleanupLease"));
  // These values are read and dropped, as is the pull request number; the reads matter only for
  // the checks the reader makes on them.
  for (const char* checked :
       {"ticketRivu", "pullRequestUrl", "pullRequestState", "branchRetirementState"}) {
    r.optionalText(checked);
  }
  r.optionalNumber("pullRequestNumber");
  return RivuTicketReviewDiscardCleanupLease{
      .discardId = r.text("discardId"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
      .candidateReadyId = r.text("candidateReadyId"),
      .candidateRevision = r.text("candidateRevision"),
      .candidateBranch = r.text("candidateBranch"),
      .repositoryId = r.text("repositoryId"),
      .sourceControlProvider = r.text("sourceControlProvider"),
      .defaultBranch = r.text("defaultBranch"),
      .ticketState = r.enumByName("ticketState", RivuTicketLifecycle::planned),
      .runPhase = r.tolerantEnum<RivuRunPhase>("runPhase"),
      .preparedByHostId = r.text("preparedByHostId"),
      .preparedByHostSessionId = r.text("preparedByHostSessionId"),
      .claimedByHostId = r.text("claimedByHostId"),
      .claimedByHostSessionId = r.text("claimedByHostSessionId"),
      .previewRestoreRevision = r.text("previewRestoreRevision"),
      .leaseToken = r.text("leaseToken"),
      .fence = r.integer("fence"),
      .leaseExpiresAtIso8601 = r.text("leaseExpiresAtIso8601"),
  };
}

// The claiming host must be the one that prepared the candidate, but its session may differ:
// prepared by h1 in s1 and claimed by h1 in s2 passes, while a claim by h2 fails. A fence of 0
// fails too. The expiry only has to be present; it is not compared with the clock.
bool RivuTicketReviewDiscardCleanupLease::isValid() const {
  // An exact, case-sensitive match: "github" passes, "GitHub" does not.
  const bool provider = sourceControlProvider == "github" || sourceControlProvider == "local";
  return !discardId.empty() && !organizationId.empty() && !projectId.empty() && !ticketId.empty() &&
         !runId.empty() && !candidateReadyId.empty() && !candidateRevision.empty() &&
         !candidateBranch.empty() && !repositoryId.empty() && !defaultBranch.empty() &&
         candidateBranch != defaultBranch && provider &&
         ticketState == RivuTicketLifecycle::review &&
         runPhase == RivuRunPhase::awaitingMergeAuthorization && !preparedByHostId.empty() &&
         !preparedByHostSessionId.empty() && claimedByHostId == preparedByHostId &&
         !claimedByHostSessionId.empty() && !previewRestoreRevision.empty() &&
         !leaseToken.empty() && fence > 0 && !leaseExpiresAtIso8601.empty();
}

}  // namespace trevix

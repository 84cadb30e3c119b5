/*
 * Decodes the answer to a finished review discard and compares it with what the host expects.
 * fromMap does not judge the content, so an answer for another ticket can still decode;
 * requireMatches, which the caller runs afterwards, is what stops it.
 */
#include "gateway/core/rivu_ticket_review_discard.h"

#include "base/field_reader.h"
#include "base/value_path.h"
#include "gateway/core/rivu_host_gateway_exception.h"

namespace trevix {

RivuTicketReviewDiscard RivuTicketReviewDiscard::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("reviewDiscard"));
  // candidateRevision comes before candidateBranch here but after it in Expected. Both are
  // strings, so filling either struct by position instead of by name could swap them unnoticed.
  RivuTicketReviewDiscard discard{
      .discardId = r.text({"discardId", "id"}),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
      .candidateReadyId = r.text("candidateReadyId"),
      .candidateRevision = r.text("candidateRevision"),
      .candidateBranch = r.text("candidateBranch"),
      .ticketState = r.enumByName("ticketState", RivuTicketLifecycle::planned),
      .runPhase = r.tolerantEnum<RivuRunPhase>("runPhase"),
      .candidateLaneCleanupRequired = r.flag("candidateLaneCleanupRequired"),
      .previewRestoreRequired = r.flag("previewRestoreRequired"),
      .previewRestoreRevision = r.optionalText("previewRestoreRevision"),
  };
  // Read for the reader's check alone: these values are not kept, so neither requireMatches nor
  // operator== sees them.
  for (const char* key :
       {"ticketRivu", "repositoryId", "sourceControlProvider", "defaultBranch", "pullRequestUrl",
        "pullRequestState", "branchRetirementState", "discardedAtIso8601"}) {
    r.optionalText(key);
  }
  r.optionalNumber("pullRequestNumber");
  r.optionalFlag("idempotent");
  return discard;
}

void RivuTicketReviewDiscard::requireMatches(const Expected& expected) const {
  // The optional revision must agree in presence too: none on both sides matches, while none
  // against an empty string does not. The exception is the same whichever term fails and does not
  // name it.
  const bool matches =
      discardId == expected.discardId && organizationId == expected.organizationId &&
      projectId == expected.projectId && ticketId == expected.ticketId && runId == expected.runId &&
      candidateReadyId == expected.candidateReadyId &&
      candidateBranch == expected.candidateBranch &&
      candidateRevision == expected.candidateRevision &&
      previewRestoreRevision == expected.previewRestoreRevision &&
      ticketState == RivuTicketLifecycle::planned && runPhase == RivuRunPhase::cancelled &&
      !candidateLaneCleanupRequired && !previewRestoreRequired;
  if (matches) return;
  throw RivuHostGatewayException("data-loss", "complete-ticket-review-discard",
                                 "Trevix Rivu received a mismatched cleanup completion.");
}

}  // namespace trevix

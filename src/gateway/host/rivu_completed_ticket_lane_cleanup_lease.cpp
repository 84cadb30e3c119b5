/*
 * Decodes a cleanup lease and decides whether it is complete enough to act on. fromMap fills gaps
 * with empty values instead of refusing them, and isValid then rejects the gaps that matter. When
 * a cleanup context is attached, isValid also has cleanupContextMatchesLease compare it with the
 * lease field by field.
 */
#include "gateway/host/rivu_completed_ticket_lane_cleanup_lease.h"

#include "base/field_reader.h"

namespace trevix {

RivuCompletedTicketLaneCleanupLease RivuCompletedTicketLaneCleanupLease::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("completedTicketLaneCleanupLease"));
  std::shared_ptr<const RivuCompletedTicketLaneCleanupContext> context;
  // A value that is not an object leaves the pointer null, which the match check accepts. An
  // object with a broken descriptor or lane makes the whole lease fail to decode.
  if (const Value& given = r.value("cleanupContext"); given.is_object()) {
    context = std::make_shared<const RivuCompletedTicketLaneCleanupContext>(
        RivuCompletedTicketLaneCleanupContext::fromMap(given));
  }
  return RivuCompletedTicketLaneCleanupLease{
      .cleanupId = r.text("cleanupId"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
      .repositoryId = r.text("repositoryId"),
      .sourceControlProvider = r.text("sourceControlProvider"),
      .defaultBranch = r.text("defaultBranch"),
      .candidateBranch = r.text("candidateBranch"),
      .candidateRevision = r.text("candidateRevision"),
      .integratedRevision = r.text("integratedRevision"),
      .verifiedMainRevision = r.text("verifiedMainRevision"),
      .cleanupHostId = r.text("cleanupHostId"),
      .cleanupHostAccountId = r.text("cleanupHostAccountId"),
      .completionHostSessionId = r.text("completionHostSessionId"),
      .claimedByHostSessionId = r.text("claimedByHostSessionId"),
      .leaseToken = r.text("leaseToken"),
      .fence = r.integer("fence"),
      .leaseExpiresAtIso8601 = r.text("leaseExpiresAtIso8601"),
      .cleanupContext = std::move(context),
      .cleanupContextDigest = r.optionalText("cleanupContextDigest"),
  };
}

bool RivuCompletedTicketLaneCleanupLease::isValid() const {
  const bool provider = sourceControlProvider == "github" || sourceControlProvider == "local";
  // A missing fence decodes as 0, so the test for a positive fence rejects it. The expiry only has
  // to be present: it is not compared with a clock, so true does not mean that the lease is still
  // running. The host account and completion session may be empty here, as they are required only
  // together with a context.
  return !cleanupId.empty() && !organizationId.empty() && !projectId.empty() && !ticketId.empty() &&
         !runId.empty() && !repositoryId.empty() && provider && !defaultBranch.empty() &&
         !candidateBranch.empty() && defaultBranch != candidateBranch &&
         !candidateRevision.empty() && !integratedRevision.empty() &&
         !verifiedMainRevision.empty() && !cleanupHostId.empty() && cleanupContextMatchesLease() &&
         !claimedByHostSessionId.empty() && !leaseToken.empty() && fence > 0 &&
         !leaseExpiresAtIso8601.empty();
}

bool RivuCompletedTicketLaneCleanupLease::cleanupContextMatchesLease() const {
  if (!cleanupContext) return true;
  const RivuCompletedTicketLaneCleanupContext& c = *cleanupContext;
  // An unset optional never equals a string, so the context must carry all three host fields
  // itself. Its isValid demands a full lowercase hex revision, and the equality with
  // candidateRevision holds the lease to that form too.
  return !cleanupHostAccountId.empty() && !completionHostSessionId.empty() &&
         cleanupContextDigest && !cleanupContextDigest->empty() && c.isValid() &&
         c.cleanupHostAccountId == cleanupHostAccountId && c.cleanupHostId == cleanupHostId &&
         c.completionHostSessionId == completionHostSessionId &&
         c.organizationId == organizationId && c.projectId == projectId &&
         c.repositoryId == repositoryId && c.ticketId == ticketId && c.runId == runId &&
         c.sourceControlProvider == sourceControlProvider && c.defaultBranch == defaultBranch &&
         c.candidateBranch == candidateBranch && c.candidateRevision == candidateRevision;
}

}  // namespace trevix

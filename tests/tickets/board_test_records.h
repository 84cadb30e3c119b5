/*
 * Builds tickets, jobs, review records and a plan proposal around one fixed project, so a test
 * passes just the ids, statuses and times it cares about. The records link up by ticket id alone:
 * a job or record belongs to the ticket whose id it is given.
 */
#pragma once

// Small records for the board's tests: only the fields the board reads.

#include "base/value.h"
#include "gateway/workspace/rivu_proposal_action.h"
#include "models/rivu_job.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"

#include <string>

namespace trevix::board_test {

inline constexpr const char* kProject = "project-1";

// The id "p1" gives the title "Ticket p1", read from t.id because id has been moved from by then.
// The number is 1 for each ticket, so tell tickets apart by id.
inline RivuTicket ticket(std::string id, RivuTicketStatus status,
                         std::string updatedAt = "2026-12-16T10:00:00.000Z") {
  RivuTicket t;
  t.id = std::move(id);
  t.projectId = kProject;
  t.number = 1;
  t.title = "Ticket " + t.id;
  t.status = status;
  t.createdAtIso8601 = "2026-12-16T09:00:00.000Z";
  t.updatedAtIso8601 = std::move(updatedAt);
  return t;
}

// The default update time equals the one of ticket(), so a test that depends on which is newer
// must pass its own.
inline RivuJob job(std::string id, std::string ticketId, RivuJobStatus status,
                   std::string updatedAt = "2026-12-16T10:00:00.000Z") {
  RivuJob j;
  j.id = std::move(id);
  j.projectId = kProject;
  j.ticketId = std::move(ticketId);
  j.status = status;
  j.updatedAtIso8601 = std::move(updatedAt);
  return j;
}

inline RivuReviewItem record(std::string id, std::string ticketId, std::string createdAt) {
  RivuReviewItem r;
  r.id = std::move(id);
  r.ticketId = std::move(ticketId);
  r.projectId = kProject;
  r.createdAtIso8601 = std::move(createdAt);
  return r;
}

// Takes a copy and returns it changed, so it can wrap a call to record().
inline RivuReviewItem verified(RivuReviewItem r) {
  r.decision = RivuReviewDecision::approve;
  r.archiveStatus = "complete";
  r.mergeCommit = "abc123";
  return r;
}

// An approved plan proposal that creates the ticket "proposal-1-action" in the project.
inline RivuProposalAction proposalAction(RivuPlanProposalApprovalMode mode) {
  RivuProposalAction action;
  action.accountId = "account-1";
  action.organizationId = "org-1";
  action.projectId = kProject;
  action.requestId = "request-1";
  action.approvalMode = mode;
  action.proposal.id = "proposal-1";
  action.proposal.conversationId = "project-project-1";
  action.proposal.storedCanonicalActionId = "proposal-1-action";
  action.proposal.createdAtIso8601 = "2026-12-16T11:00:00.000Z";
  action.proposal.updatedAtIso8601 = "2026-12-16T11:30:00.000Z";
  action.proposal.mutations = {
      RivuPlanMutation{.id = "m1",
                       .kind = RivuPlanMutationKind::createTicket,
                       .data = std::make_shared<const Value>(Value{{"title", "Add search"}})}};
  return action;
}

}  // namespace trevix::board_test

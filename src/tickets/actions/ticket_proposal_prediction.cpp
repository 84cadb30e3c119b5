/*
 * Works out the board that an approved plan proposal leads to and tells when the state itself has
 * caught up. Once isConfirmed() holds, apply() returns the state unchanged. Until then it takes
 * the ticket already held under the action id, or builds one from the proposal's createTicket
 * mutation, and passes it through TicketStartPrediction. That result stands for the start mode and
 * is cut back for the other modes.
 */
#include "tickets/actions/ticket_proposal_prediction.h"

#include "tickets/actions/ticket_start_prediction.h"

#include <algorithm>

namespace trevix {
namespace {

const RivuTicket* proposedTicketIn(const TicketCollectionState& state, const std::string& id) {
  const auto& tickets = state.tickets();
  const auto it = std::find_if(tickets.begin(), tickets.end(),
                               [&](const RivuTicket& ticket) { return ticket.id == id; });
  return it == tickets.end() ? nullptr : &*it;
}

}  // namespace

bool TicketProposalPrediction::isConfirmed(const RivuProposalAction& action,
                                           const TicketCollectionState& state) {
  const std::string id = action.proposal.canonicalActionId();
  const RivuTicket* ticket = proposedTicketIn(state, id);
  // Number 0 marks a ticket that apply() made up itself, so a prediction cannot confirm itself.
  if (!ticket || ticket->number < 1) return false;
  // Plan mode expects no job, so the numbered ticket is proof enough.
  if (action.approvalMode == RivuPlanProposalApprovalMode::plan) return true;
  // A ticket that has already ended confirms the action even when the state holds no job for it.
  if (ticket->status == RivuTicketStatus::merged || ticket->status == RivuTicketStatus::failed ||
      ticket->status == RivuTicketStatus::cancelled) {
    return true;
  }
  return std::any_of(state.jobs().begin(), state.jobs().end(),
                     [&](const RivuJob& job) { return job.ticketId == id; });
}

TicketCollectionState TicketProposalPrediction::apply(const RivuProposalAction& action,
                                                      const TicketCollectionState& state) {
  const std::string id = action.proposal.canonicalActionId();
  if (isConfirmed(action, state)) return state;
  const auto& mutations = action.proposal.mutations;
  const auto creation = std::find_if(mutations.begin(), mutations.end(), [](const auto& m) {
    return m.kind == RivuPlanMutationKind::createTicket;
  });
  if (creation == mutations.end()) return state;
  // The resolved mode wins over the one asked for; with neither, the proposal is shown as started.
  const RivuPlanProposalApprovalMode mode = action.resolvedMode.value_or(
      action.approvalMode.value_or(RivuPlanProposalApprovalMode::start));

  RivuTicket base;
  if (const RivuTicket* held = proposedTicketIn(state, id)) {
    base = *held;
  } else {
    // Missing or non-object data becomes an empty object, so the fields below can be set in either
    // case and override whatever the proposal carried under those names.
    Value data = creation->data && creation->data->is_object() ? *creation->data : Value::object();
    data["id"] = id;
    data["projectId"] = action.projectId;
    data["number"] = 0;
    data["status"] = "planned";
    data["createdAtIso8601"] = action.proposal.createdAtIso8601;
    data["updatedAtIso8601"] = action.proposal.updatedAtIso8601;
    base = RivuTicket::fromMap(data);
  }
  // The state is first predicted as started in every mode; the steps after the return undo what a
  // planned or queued ticket must not show.
  const TicketCollectionState started =
      TicketStartPrediction::apply(state, base, action.proposal.updatedAtIso8601);
  if (mode == RivuPlanProposalApprovalMode::start) return started;

  const bool planned = mode == RivuPlanProposalApprovalMode::plan;
  std::vector<RivuTicket> tickets = started.tickets();
  for (RivuTicket& ticket : tickets) {
    if (ticket.id != id) continue;
    Value map = ticket.toMap();
    map["status"] = planned ? "planned" : "queued";
    map["startRequestedAtIso8601"] = nullptr;
    ticket = RivuTicket::fromMap(map);
  }
  std::vector<RivuJob> jobs;
  for (RivuJob job : started.jobs()) {
    if (job.ticketId == id) {
      // A planned ticket loses its job altogether, while a queued one keeps the job without its
      // start request.
      if (planned) continue;
      job.startRequestedAtIso8601.reset();
    }
    jobs.push_back(std::move(job));
  }
  return started.copyWith({.tickets = std::move(tickets), .jobs = std::move(jobs)});
}

}  // namespace trevix

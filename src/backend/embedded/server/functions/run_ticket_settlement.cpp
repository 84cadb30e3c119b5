/*
 * Carries the end of a run over to the ticket it worked on. The settlement loads the ticket, stops
 * unless that ticket still names the run as its current one, and lets the run's phase pick the
 * ticket's new state. It stores the ticket and then hands the same value to the board and to the
 * project's activity, so they cannot disagree about the outcome. Completed and failed ends also
 * get a terminal record, built purely from the run, the ticket and the given time.
 */
#include "backend/embedded/server/functions/run_ticket_settlement.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/server_context.h"

#include <utility>

namespace trevix::foundation {

namespace {

std::string settledTextOf(const Value& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What the agent last said of its work: the newest checkpoint's hand-off summary.
std::string lastHandoffSummary(const Value& run) {
  const auto checkpoints = run.find("checkpoints");
  if (checkpoints == run.end() || !checkpoints->is_array()) return {};
  // Goes from the back and passes over checkpoints without a usable summary: with the summaries
  // "a", "b" and "", the answer is "b".
  for (auto checkpoint = checkpoints->rbegin(); checkpoint != checkpoints->rend(); ++checkpoint) {
    if (!checkpoint->is_object()) continue;
    const auto handoff = checkpoint->find("handoff");
    if (handoff == checkpoint->end() || !handoff->is_object()) continue;
    if (std::string summary = settledTextOf(*handoff, "summary"); !summary.empty()) return summary;
  }
  return {};
}

}  // namespace

Value terminalRecordOfRun(const std::string& ticketId, const std::string& runId, const Value& run,
                          const Value& ticket, bool succeeded, const std::string& time) {
  // The first text that is not empty wins. The failure message is a last resort for failed runs
  // only, so a completed run that said nothing keeps an empty summary.
  std::string summary = settledTextOf(run, "candidateSummary");
  if (summary.empty()) summary = lastHandoffSummary(run);
  if (summary.empty() && !succeeded) summary = settledTextOf(run, "failureMessage");
  Value terminal{{"id", "foundation-ticket-terminal-" + ticketId},
                 {"succeeded", succeeded},
                 {"summary", summary},
                 {"createdAtIso8601", settledTextOf(ticket, "createdAtIso8601")},
                 {"acceptedAtIso8601", time},
                 {"archiveStatus", succeeded ? "complete" : "error"},
                 // The run is the ticket's delivery job: the card finds the run's usage by it.
                 {"deliveryJobId", runId}};
  // Each pair is the run's field and the record's name for it. Empty values are left out, so a key
  // that is present has a text.
  for (const auto& [from, to] :
       {std::pair{"integratedRevision", "mergeCommit"}, std::pair{"draftPullRequestUrl", "prUrl"},
        std::pair{"agentBackend", "agentBackend"}, std::pair{"providerThreadId", "providerThreadId"},
        std::pair{"failureCode", "failureRivu"}}) {
    if (std::string value = settledTextOf(run, from); !value.empty()) terminal[to] = value;
  }
  return terminal;
}

void settleTicketOfEndedRun(ServerContext& context, const std::string& organizationId,
                            const std::string& runId, const Value& run) {
  const std::string projectId = settledTextOf(run, "projectId");
  const std::string ticketId = settledTextOf(run, "ticketId");
  if (projectId.empty() || ticketId.empty()) return;
  const std::string path = ticketPath(organizationId, projectId, ticketId);
  const auto stored = context.get(path);
  if (!stored) return;
  Value ticket = toValue(*stored);
  // A cancelled end erases "currentRunId" below, so settling the same run a second time also stops
  // here.
  if (settledTextOf(ticket, "currentRunId") != runId) return;

  const std::string phase = settledTextOf(run, "phase");
  const std::string now = context.clock().now().toIso8601();
  ticket["id"] = ticketId;
  if (phase == "completed") {
    ticket["state"] = "completed";
    ticket["completedAtIso8601"] = now;
    ticket["terminal"] = terminalRecordOfRun(ticketId, runId, run, ticket, true, now);
    // A run may complete without an integrated revision; its record then carries no publication
    // outcome.
    if (!settledTextOf(run, "integratedRevision").empty()) {
      ticket["terminal"]["publicationOutcome"] = "merged";
    }
  } else if (phase == "cancelled") {
    // As a member's cancel of a waiting run: the ticket is planned again, without a run.
    ticket["state"] = "planned";
    ticket.erase("currentRunId");
    ticket["cancelledAtIso8601"] = now;
  } else {
    // Every phase other than completed and cancelled lands here, so the caller must pass a run
    // whose final phase is already set.
    ticket["state"] = "errors";
    ticket["erroredAtIso8601"] = now;
    ticket["terminal"] = terminalRecordOfRun(ticketId, runId, run, ticket, false, now);
  }
  ticket.erase("executionControlState");
  ticket["updatedAtIso8601"] = now;
  context.set(path, documentDataFromValue(ticket));

  BoardProjection board(context, organizationId, projectId);
  board.place(ticket);
  board.removeHostWork(ticketId);
  recordProjectActivity(context, organizationId, projectId, ticket);
}

}  // namespace trevix::foundation

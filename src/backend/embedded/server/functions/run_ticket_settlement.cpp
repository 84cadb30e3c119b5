#include "backend/embedded/server/functions/run_ticket_settlement.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/server_context.h"

namespace trevix::foundation {

namespace {

std::string settledTextOf(const Value& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void settleTicketOfEndedRun(ServerContext& context, const std::string& organizationId,
                            const std::string& runId, const Value& run) {
  const std::string projectId = settledTextOf(run, "projectId");
  const std::string ticketId = settledTextOf(run, "ticketId");
  if (projectId.empty() || ticketId.empty()) return;
  const std::string path = ticketPath(organizationId, projectId, ticketId);
  const auto stored = context.get(path);
  if (!stored) return;
  Value ticket = toValue(*stored);
  if (settledTextOf(ticket, "currentRunId") != runId) return;

  const std::string phase = settledTextOf(run, "phase");
  const std::string now = context.clock().now().toIso8601();
  ticket["id"] = ticketId;
  if (phase == "completed") {
    ticket["state"] = "completed";
    ticket["completedAtIso8601"] = now;
  } else if (phase == "cancelled") {
    // As a member's cancel of a waiting run: the ticket is planned again, without a run.
    ticket["state"] = "planned";
    ticket.erase("currentRunId");
    ticket["cancelledAtIso8601"] = now;
  } else {
    ticket["state"] = "errors";
    ticket["erroredAtIso8601"] = now;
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

#include "backend/embedded/server/functions/run_control_functions.h"

#include "backend/api/callable_error.h"
#include "backend/api/query.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace foundation;

constexpr std::array<std::string_view, 4> kControlActions = {"pause", "resume", "cancel",
                                                             "removeFromQueue"};
// The lease fields a run loses when it goes back to the queue.
constexpr std::array<const char*, 8> kHolderKeys = {
    "leaseHostId",       "leaseAccountId",        "leaseSessionId",  "leaseTokenDigest",
    "sessionBoundLease", "leaseExpiresAtIso8601", "executingHostId", "executingAccountId"};

std::string textOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTerminal(std::string_view phase) {
  return phase == "completed" || phase == "failed" || phase == "cancelled";
}

// The ticket and its current run, as one request names them.
struct RunScope {
  std::string organizationId;
  std::string accountId;
  std::string projectId;
  std::string ticketId;
  std::string runId;
  Value ticket;
  Value run;
};

RunScope runScope(ServerContext& context, const Value& payload) {
  RunScope scope;
  scope.organizationId = foundation::requiredIdentifier(payload, "organizationId");
  scope.accountId = requireActiveMember(context, scope.organizationId);
  scope.projectId = foundation::requiredIdentifier(payload, "projectId");
  requiredOpenProject(context, scope.organizationId, scope.projectId);
  scope.ticketId = foundation::requiredIdentifier(payload, "ticketId");
  scope.runId = foundation::requiredIdentifier(payload, "runId");
  scope.ticket =
      requiredDocument(context, ticketPath(scope.organizationId, scope.projectId, scope.ticketId),
                       "The ticket does not exist.");
  scope.run = requiredDocument(context, runPath(scope.organizationId, scope.runId),
                               "The run does not exist.");
  if (textOf(scope.run, "ticketId") != scope.ticketId ||
      textOf(scope.run, "projectId") != scope.projectId) {
    throw CallableError("not-found", "The run does not belong to this ticket.");
  }
  return scope;
}

void requireCurrentRun(const RunScope& scope) {
  if (textOf(scope.ticket, "currentRunId") != scope.runId) {
    refuse("failed-precondition", "The run is no longer the ticket's current run.",
           "stale-ticket-run");
  }
}

void writeRun(ServerContext& context, const RunScope& scope) {
  context.set(runPath(scope.organizationId, scope.runId), documentOf(scope.run));
}

void writeTicket(ServerContext& context, const RunScope& scope) {
  context.set(ticketPath(scope.organizationId, scope.projectId, scope.ticketId),
              documentOf(scope.ticket));
}

// The ticket's card, and its host work entry while its run waits for a host.
void project(ServerContext& context, const RunScope& scope) {
  BoardProjection board(context, scope.organizationId, scope.projectId);
  board.place(scope.ticket);
  const std::string phase = textOf(scope.run, "phase");
  if (textOf(scope.ticket, "currentRunId") == scope.runId &&
      textOf(scope.ticket, "state") == "queued" &&
      (phase == "waitingForHost" || phase == "queued")) {
    board.setHostWork(scope.ticket, scope.run);
  } else {
    board.removeHostWork(scope.ticketId);
  }
  recordProjectActivity(context, scope.organizationId, scope.projectId, scope.ticket);
}

// A run no host holds ends at once; its ticket goes back to planned.
void endWaitingRun(RunScope& scope, const std::string& time) {
  scope.run["phase"] = "cancelled";
  scope.run["state"] = "cancelled";
  scope.run["cancelledAtIso8601"] = time;
  scope.run.erase("controlRequest");
  scope.run.erase("controlRequestedAtIso8601");
  scope.ticket["state"] = "planned";
  scope.ticket.erase("currentRunId");
  scope.ticket.erase("executionControlState");
  scope.ticket["cancelledAtIso8601"] = time;
}

void requestControl(RunScope& scope, const std::string& action, const std::string& time,
                    const char* controlState) {
  scope.run["controlRequest"] = action;
  scope.run["controlRequestedAtIso8601"] = time;
  scope.ticket["executionControlState"] = controlState;
  scope.ticket["controlRequestedAtIso8601"] = time;
}

}  // namespace

namespace foundation {

Value controlTicketRun(ServerContext& context, const Value& payload) {
  RunScope scope = runScope(context, payload);
  const std::string action = requiredName(payload, "action", kControlActions);
  requireCurrentRun(scope);
  const std::string phase = textOf(scope.run, "phase");
  if (isTerminal(phase)) {
    refuse("failed-precondition", "The run has already ended.", "run-ended");
  }
  const bool held = !textOf(scope.run, "leaseSessionId").empty();
  const bool paused = phase == "paused";
  const std::string time = context.clock().now().toIso8601();
  if (action == "pause") {
    if (held) {
      requestControl(scope, action, time, "pauseRequested");
    } else if (!paused) {
      scope.run["phase"] = "paused";
      scope.run["pausedAtIso8601"] = time;
      scope.ticket["executionControlState"] = "paused";
      scope.ticket["pausedAtIso8601"] = time;
    }
  } else if (action == "resume") {
    if (paused) {
      scope.run["phase"] = "queued";
      scope.run["resumedAtIso8601"] = time;
      scope.run.erase("pausedAtIso8601");
    } else if (textOf(scope.run, "controlRequest") == "pause") {
      scope.run.erase("controlRequest");
      scope.run.erase("controlRequestedAtIso8601");
    }
    scope.ticket["executionControlState"] = "running";
    scope.ticket.erase("pausedAtIso8601");
  } else if (action == "cancel" && held) {
    requestControl(scope, action, time, "cancelRequested");
  } else {
    // Cancelling or taking out of the queue a run that no host holds.
    if (action == "removeFromQueue" && held) {
      refuse("failed-precondition", "The run has already started on a Mac.", "run-started");
    }
    endWaitingRun(scope, time);
  }
  scope.run["updatedAtIso8601"] = time;
  scope.ticket["updatedAtIso8601"] = time;
  writeRun(context, scope);
  writeTicket(context, scope);
  project(context, scope);
  const std::string controlState = textOf(scope.ticket, "executionControlState");
  return Value{{"organizationId", scope.organizationId},
               {"projectId", scope.projectId},
               {"ticketId", scope.ticketId},
               {"runId", scope.runId},
               {"action", action},
               {"controlState", controlState.empty() ? "cancelled" : controlState},
               {"ticketState", textOf(scope.ticket, "state")},
               {"updatedAtIso8601", time}};
}

}  // namespace foundation

namespace {

Value authorizeTicketMerge(ServerContext& context, const Value& payload) {
  RunScope scope = runScope(context, payload);
  const std::string candidateReadyId = foundation::requiredIdentifier(payload, "candidateReadyId");
  requireCurrentRun(scope);
  if (textOf(scope.run, "candidateReadyId") != candidateReadyId) {
    refuse("failed-precondition", "The candidate changed before this authorization.",
           "stale-merge-candidate");
  }
  std::string authorizationId = textOf(scope.run, "mergeAuthorizationId");
  std::string time = textOf(scope.run, "mergeAuthorizedAtIso8601");
  if (authorizationId.empty()) {
    if (isTerminal(textOf(scope.run, "phase"))) {
      refuse("failed-precondition", "The run has already ended.", "run-ended");
    }
    // Named by the candidate, so one candidate has one authorization.
    authorizationId =
        "merge-authorization-" +
        sha256Hex(scope.organizationId + "/" + scope.runId + "/" + candidateReadyId).substr(0, 32);
    time = context.clock().now().toIso8601();
    scope.run["mergeAuthorizationId"] = authorizationId;
    scope.run["mergeAuthorizedAtIso8601"] = time;
    scope.run["mergeAuthorizedByAccountId"] = scope.accountId;
    scope.run["updatedAtIso8601"] = time;
    scope.ticket["mergeAuthorizationId"] = authorizationId;
    scope.ticket["updatedAtIso8601"] = time;
    writeRun(context, scope);
    writeTicket(context, scope);
    project(context, scope);
  }
  return Value{{"authorizationId", authorizationId},
               {"ticketId", scope.ticketId},
               {"runId", scope.runId},
               {"candidateReadyId", candidateReadyId},
               {"authorizedAtIso8601", time}};
}

// The run finished its delivery (the host merged it, or recorded the merge made elsewhere):
// the ticket is completed, with the terminal record its card shows.
Value reconcileExternallyMergedTicketReview(ServerContext& context, const Value& payload) {
  RunScope scope = runScope(context, payload);
  requireCurrentRun(scope);
  const bool merged =
      textOf(scope.run, "phase") == "completed" || !textOf(scope.run, "mergedAtIso8601").empty();
  if (merged && textOf(scope.ticket, "state") != "completed") {
    const std::string time = context.clock().now().toIso8601();
    Value terminal{{"id", "foundation-ticket-terminal-" + scope.ticketId},
                   {"succeeded", true},
                   {"summary", textOf(scope.run, "candidateSummary")},
                   {"publicationOutcome", "merged"},
                   {"createdAtIso8601", textOf(scope.ticket, "createdAtIso8601")},
                   {"acceptedAtIso8601", time},
                   {"archiveStatus", "complete"}};
    for (const auto& [from, to] :
         {std::pair{"integratedRevision", "mergeCommit"}, std::pair{"draftPullRequestUrl", "prUrl"},
          std::pair{"agentBackend", "agentBackend"}}) {
      if (std::string value = textOf(scope.run, from); !value.empty()) terminal[to] = value;
    }
    scope.ticket["state"] = "completed";
    scope.ticket["completedAtIso8601"] = time;
    scope.ticket["updatedAtIso8601"] = time;
    scope.ticket["terminal"] = std::move(terminal);
    scope.ticket.erase("executionControlState");
    writeTicket(context, scope);
    project(context, scope);
  }
  return Value{{"runId", scope.runId}, {"ticketId", scope.ticketId}, {"merged", merged}};
}

// Another host of the caller's account stopped answering: when its document still shows the
// last-seen time the caller saw, the runs that host's session held go back to the queue.
Value reconcileStaleHostRuns(ServerContext& context, const Value& payload) {
  const std::string accountId = context.requireAccount();
  const std::string hostId = foundation::requiredIdentifier(payload, "hostId");
  const std::string sessionId = foundation::requiredIdentifier(payload, "sessionId");
  const std::string observed = optionalText(payload, "observedLastSeenAtIso8601").value_or("");
  const std::optional<DocumentData> device = context.get(hostDevicePath(accountId, hostId));
  if (!device) throw CallableError("not-found", "The host does not exist.");
  const Value host = storedMap(*device);
  if (textOf(host, "lastSeenAtIso8601") != observed) {
    return Value{{"hostId", hostId}, {"stale", false}, {"releasedRunIds", Value::array()}};
  }
  const Query held = Query::collectionGroup("runs")
                         .where("leaseHostId", FilterOperator::Equal, BackendValue(hostId))
                         .where("leaseSessionId", FilterOperator::Equal, BackendValue(sessionId));
  const std::string time = context.clock().now().toIso8601();
  Value released = Value::array();
  for (const StoredDocument& found : context.query(held)) {
    if (!found.data) continue;
    Value run = storedMap(*found.data);
    const std::string organizationId = textOf(run, "organizationId");
    if (textOf(run, "leaseAccountId") != accountId || isTerminal(textOf(run, "phase")) ||
        found.path != runPath(organizationId, textOf(run, "id")) ||
        !isActiveMembership(context.get(organizationMembershipPath(organizationId, accountId)))) {
      continue;
    }
    for (const char* key : kHolderKeys) run.erase(key);
    run["phase"] = "queued";
    run["recoveryScope"] = "run";
    run["releaseReason"] = "The Mac running this work stopped responding.";
    run["releasedAtIso8601"] = time;
    run["updatedAtIso8601"] = time;
    context.set(found.path, documentOf(run));
    released.push_back(textOf(run, "id"));
  }
  return Value{{"hostId", hostId}, {"stale", true}, {"releasedRunIds", std::move(released)}};
}

}  // namespace

FunctionModule runControlFunctions() {
  return [](FunctionRegistry& registry) {
    addCallable(registry, "controlTicketRun", &controlTicketRun, true);
    addCallable(registry, "authorizeTicketMerge", &authorizeTicketMerge, true);
    // Neither carries a key: each answers from what is stored, so asking again is harmless.
    addCallable(registry, "reconcileExternallyMergedTicketReview",
                &reconcileExternallyMergedTicketReview, false);
    addCallable(registry, "reconcileStaleHostRuns", &reconcileStaleHostRuns, false);
  };
}

}  // namespace trevix

/*
 * Handles what members ask of a ticket's current run, and puts runs of an unresponsive host back
 * in the queue. The three ticket calls load a RunScope first, which proves membership and that
 * run, ticket and project belong together, and then refuse a run that is no longer the ticket's
 * current one. They edit the loaded ticket and run in memory, store the changed documents and call
 * project last, because the board is derived from the edited values. The stale host call works
 * from the host's own device document and a query over runs instead. Whether a run has a
 * leaseSessionId decides if a control action applies at once or waits for the host.
 */
#include "backend/embedded/server/functions/run_control_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/query.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/run_control_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/functions/run_ticket_settlement.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using namespace foundation;

// An action outside this list must be refused before the branches of controlTicketRun, because
// their last else takes whatever is left as a cancel or a removal and would end the run.
constexpr std::array<std::string_view, 4> kControlActions = {"pause", "resume", "cancel",
                                                             "removeFromQueue"};
// The ticket and its current run, as one request names them.
struct RunScope {
  std::string organizationId;
  std::string accountId;
  std::string projectId;
  std::string ticketId;
  std::string runId;
  // Both documents are working copies: an edit here reaches the store only through writeRunTicket
  // or writeRun, so a refusal thrown in between leaves the stored state as it was.
  Value ticket;
  Value run;
};

// Membership is required before any project, ticket or run is read, so someone outside the
// organization cannot learn from the error which of them exist. The project must also be open,
// which keeps each ticket action here from changing a closed one.
RunScope runScope(ServerContext& context, const contract::TicketRunScope& named) {
  RunScope scope;
  scope.organizationId = named.organizationId;
  scope.accountId = requireActiveMember(context, scope.organizationId);
  scope.projectId = named.projectId;
  requiredOpenProject(context, scope.organizationId, scope.projectId);
  scope.ticketId = named.ticketId;
  scope.runId = named.runId;
  scope.ticket =
      requiredDocument(context, ticketPath(scope.organizationId, scope.projectId, scope.ticketId),
                       "The ticket does not exist.");
  scope.run = requiredDocument(context, runPath(scope.organizationId, scope.runId),
                               "The run does not exist.");
  // A run is stored under its organization, not under its ticket, so the path alone does not tie
  // the two together. Without this check a request could pair a ticket with the run of another
  // ticket or project.
  if (storedText(scope.run, "ticketId") != scope.ticketId ||
      storedText(scope.run, "projectId") != scope.projectId) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "The run does not belong to this ticket.");
  }
  return scope;
}

// Guards against a request made from an outdated view: if the ticket moved from run A to run B, a
// cancel that still names A is refused instead of touching the ticket that B now uses.
void requireCurrentRun(const RunScope& scope) {
  if (storedText(scope.ticket, "currentRunId") != scope.runId) {
    refuse(std::string(backend_code::kFailedPrecondition),
           "The run is no longer the ticket's current run.",
           "stale-ticket-run");
  }
}

void writeRun(ServerContext& context, const RunScope& scope) {
  context.set(runPath(scope.organizationId, scope.runId), documentOf(scope.run));
}

void writeRunTicket(ServerContext& context, const RunScope& scope) {
  context.set(ticketPath(scope.organizationId, scope.projectId, scope.ticketId),
              documentOf(scope.ticket));
}

// The ticket's card, and its host work entry while its run waits for a host.
void project(ServerContext& context, const RunScope& scope) {
  // Call this after the ticket and run were edited, since both the card and the host work decision
  // come from the values in scope.
  BoardProjection board(context, scope.organizationId, scope.projectId);
  board.place(scope.ticket);
  const std::string phase = storedText(scope.run, "phase");
  // All three conditions must hold for an entry to stay. After a cancel currentRunId is gone, and
  // after a pause the phase is "paused", so either one takes the run off the list of work that
  // hosts can pick up.
  if (storedText(scope.ticket, "currentRunId") == scope.runId &&
      storedText(scope.ticket, "state") == "queued" &&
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
  // With currentRunId gone, a second request for the same run fails in requireCurrentRun, and
  // project removes the host work entry.
  scope.ticket.erase("currentRunId");
  // controlTicketRun reads this field back for its answer and reports "cancelled" when it finds
  // nothing, so the erase also decides the controlState the caller gets.
  scope.ticket.erase("executionControlState");
  scope.ticket["cancelledAtIso8601"] = time;
}

// The phase stays as it is, because the host is still working and reports its own phase. The time
// identifies the request: a host that acknowledges an earlier pause by its time does not settle
// one made later.
void requestControl(RunScope& scope, const std::string& action, const std::string& time,
                    const char* controlState) {
  scope.run["controlRequest"] = action;
  scope.run["controlRequestedAtIso8601"] = time;
  scope.ticket["executionControlState"] = controlState;
  scope.ticket["controlRequestedAtIso8601"] = time;
}

}  // namespace

namespace foundation {

// Picks the change from three facts: the action, whether a session holds the run, and whether it
// is paused. A branch only edits the scope; the writes and the board update are shared at the end,
// so a new action needs no store calls of its own.
contract::ControlTicketRun::Answer controlTicketRun(ServerContext& context,
                                                    contract::ControlTicketRun::Request request) {
  RunScope scope = runScope(context, request.scope);
  const std::string& action = request.action;
  if (std::find(kControlActions.begin(), kControlActions.end(), action) == kControlActions.end()) {
    throw CallableError(std::string(backend_code::kInvalidArgument), "action is invalid.");
  }
  requireCurrentRun(scope);
  const std::string phase = storedText(scope.run, "phase");
  if (run_lease::isTerminal(phase)) {
    refuse(std::string(backend_code::kFailedPrecondition),
           "The run has already ended.", "run-ended");
  }
  // The session id alone counts here, not the lease's expiry. A run whose lease lapsed but was not
  // released is still treated as held, so its host gets a request instead of having the run
  // changed under it.
  const bool held = !storedText(scope.run, "leaseSessionId").empty();
  const bool paused = phase == "paused";
  const std::string time = context.clock().now().toIso8601();
  if (action == "pause") {
    if (held) {
      // The ticket says "pauseRequested" and not "paused" until the host has really stopped, which
      // it reports by releasing the run.
      requestControl(scope, action, time, "pauseRequested");
    } else if (!paused) {
      // No host has to agree, so the run is paused on the spot. For a run that is already paused
      // this branch is skipped and only the update times change.
      scope.run["phase"] = "paused";
      scope.run["pausedAtIso8601"] = time;
      scope.ticket["executionControlState"] = "paused";
      scope.ticket["pausedAtIso8601"] = time;
    }
  } else if (action == "resume") {
    // Back to "queued" and not to the phase before the pause, because a host has to claim the run
    // again before work goes on.
    if (paused) {
      scope.run["phase"] = "queued";
      scope.run["resumedAtIso8601"] = time;
      scope.run.erase("pausedAtIso8601");
    } else if (storedText(scope.run, "controlRequest") == "pause") {
      // The host has not acted on the pause yet, so resuming just withdraws it. A pending cancel
      // does not match and stays in place.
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
      // Only removeFromQueue is refused for a held run; a cancel of a held run was already taken
      // by the branch above, so what goes on from here has no holder.
      refuse(std::string(backend_code::kFailedPrecondition),
             "The run has already started on a Mac.", "run-started");
    }
    endWaitingRun(scope, time);
  }
  scope.run["updatedAtIso8601"] = time;
  scope.ticket["updatedAtIso8601"] = time;
  writeRun(context, scope);
  writeRunTicket(context, scope);
  project(context, scope);
  // Read after the edits, so the answer shows the new state: "pauseRequested" for a held run,
  // "paused" for a waiting one, and "cancelled" where endWaitingRun removed the field.
  const std::string controlState = storedText(scope.ticket, "executionControlState");
  return {.transition = Value{{"organizationId", scope.organizationId},
                              {"projectId", scope.projectId},
                              {"ticketId", scope.ticketId},
                              {"runId", scope.runId},
                              {"action", action},
                              {"controlState", controlState.empty() ? "cancelled" : controlState},
                              {"ticketState", storedText(scope.ticket, "state")},
                              {"updatedAtIso8601", time}}};
}

}  // namespace foundation

namespace {

// Records that a member allows the merge of one particular candidate. It does not merge anything:
// integrateRunPullRequest finds the stored mergeAuthorizationId when the host next asks and goes
// ahead.
contract::AuthorizeTicketMerge::Answer authorizeTicketMerge(
    ServerContext& context, contract::AuthorizeTicketMerge::Request request) {
  RunScope scope = runScope(context, request.scope);
  const std::string& candidateReadyId = request.candidateReadyId;
  requireCurrentRun(scope);
  // The member approved the candidate they saw. When a new validation has replaced it since, the
  // ids differ and the approval is refused rather than carried over to a revision nobody looked
  // at.
  if (storedText(scope.run, "candidateReadyId") != candidateReadyId) {
    refuse(std::string(backend_code::kFailedPrecondition),
           "The candidate changed before this authorization.",
           "stale-merge-candidate");
  }
  // An authorization already on the run is answered with its first id and time and nothing is
  // written. The ended check lies inside the branch below, so a repeat still gets its answer after
  // the run has finished.
  std::string authorizationId = storedText(scope.run, "mergeAuthorizationId");
  std::string time = storedText(scope.run, "mergeAuthorizedAtIso8601");
  if (authorizationId.empty()) {
    if (run_lease::isTerminal(storedText(scope.run, "phase"))) {
      refuse(std::string(backend_code::kFailedPrecondition),
             "The run has already ended.", "run-ended");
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
    // The ticket gets the id as well, so the card placed from it by project can be built without
    // reading the run.
    scope.ticket["mergeAuthorizationId"] = authorizationId;
    scope.ticket["updatedAtIso8601"] = time;
    writeRun(context, scope);
    writeRunTicket(context, scope);
    project(context, scope);
  }
  return {.authorization = Value{{"authorizationId", authorizationId},
                                 {"ticketId", scope.ticketId},
                                 {"runId", scope.runId},
                                 {"candidateReadyId", candidateReadyId},
                                 {"authorizedAtIso8601", time}}};
}

// The run finished its delivery (the host merged it, or recorded the merge made elsewhere):
// the ticket is completed, with the terminal record its card shows.
contract::ReconcileExternallyMergedTicketReview::Answer reconcileExternallyMergedTicketReview(
    ServerContext& context, contract::ReconcileExternallyMergedTicketReview::Request request) {
  RunScope scope = runScope(context, request.scope);
  requireCurrentRun(scope);
  // Either sign is enough: mergedAtIso8601 is set as soon as the code host merged the pull
  // request, which comes before the host reports the run as completed.
  const bool merged =
      storedText(scope.run, "phase") == "completed" ||
      !storedText(scope.run, "mergedAtIso8601").empty();
  // A ticket that is already completed is left alone, so a repeated call keeps the first
  // completion time and terminal record. A run that was not merged changes nothing and answers
  // merged = false.
  if (merged && storedText(scope.ticket, "state") != "completed") {
    const std::string time = context.clock().now().toIso8601();
    Value terminal =
        foundation::terminalRecordOfRun(scope.ticketId, scope.runId, scope.run,
                                                      scope.ticket, true, time);
    terminal["publicationOutcome"] = "merged";
    scope.ticket["state"] = "completed";
    scope.ticket["completedAtIso8601"] = time;
    scope.ticket["updatedAtIso8601"] = time;
    scope.ticket["terminal"] = std::move(terminal);
    scope.ticket.erase("executionControlState");
    // Only the ticket is written; the run was read as evidence and has no edits to store.
    writeRunTicket(context, scope);
    project(context, scope);
  }
  return {.runId = scope.runId, .ticketId = scope.ticketId, .merged = merged};
}

// Another host of the caller's account stopped answering: when its document still shows the
// last-seen time the caller saw, the runs that host's session held go back to the queue.
contract::ReconcileStaleHostRuns::Answer reconcileStaleHostRuns(
    ServerContext& context, contract::ReconcileStaleHostRuns::Request request) {
  const std::string accountId = context.requireAccount();
  const std::string& hostId = request.hostId;
  const std::string& sessionId = request.sessionId;
  const std::string& observed = request.observedLastSeenAtIso8601;
  const std::optional<DocumentData> device = context.get(hostDevicePath(accountId, hostId));
  if (!device) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "The host does not exist.");
  }
  const Value host = storedMap(*device);
  // The times are compared as exact text. Any difference means the host has checked in since the
  // caller looked, so it is alive and its runs must stay with it.
  if (storedText(host, "lastSeenAtIso8601") != observed) {
    return {.hostId = hostId, .stale = false};
  }
  // A collection group query covers the runs of every organization, because one host may work for
  // several. Matching the session too spares the runs that the same host claimed under a newer
  // session.
  const Query held = Query::collectionGroup("runs")
                         .where("leaseHostId", FilterOperator::Equal, BackendValue(hostId))
                         .where("leaseSessionId", FilterOperator::Equal, BackendValue(sessionId));
  const std::string time = context.clock().now().toIso8601();
  std::vector<std::string> released;
  for (const StoredDocument& found : context.query(held)) {
    if (!found.data) continue;
    Value run = storedMap(*found.data);
    const std::string organizationId = storedText(run, "organizationId");
    // The query proves only host and session, so each hit is checked again: the lease must belong
    // to the caller's account, the run must not have ended, the document must lie at the path its
    // own fields name, and the account must still be an active member there. A run that fails is
    // skipped without failing the others.
    if (storedText(run, "leaseAccountId") != accountId ||
        run_lease::isTerminal(storedText(run, "phase")) ||
        found.path != runPath(organizationId, storedText(run, "id")) ||
        !isActiveMembership(context.get(organizationMembershipPath(organizationId, accountId)))) {
      continue;
    }
    // The fence survives this, so if the silent host wakes up and renews with its old token it is
    // turned away, and the next claim gets a higher number.
    run_lease::clearHolder(run);
    run["phase"] = "queued";
    run["recoveryScope"] = "run";
    run["releaseReason"] = "The Mac running this work stopped responding.";
    run["releasedAtIso8601"] = time;
    run["updatedAtIso8601"] = time;
    context.set(found.path, documentOf(run));
    run_lease::refreshHostWork(context, organizationId, storedText(run, "id"), run);
    released.push_back(storedText(run, "id"));
  }
  // The check-in is settled: no other Mac of the account needs to ask again until it changes.
  Value reconciledHost = toValue(*device);
  // Set after the loop, so the mark stands for runs that were really gone through. It holds the
  // observed time, and a later check-in of the host makes it differ from lastSeenAtIso8601 again.
  reconciledHost["livenessReconciledLastSeenAtIso8601"] = observed;
  context.set(hostDevicePath(accountId, hostId), documentDataFromValue(reconciledHost));
  return {.hostId = hostId, .stale = true, .releasedRunIds = std::move(released)};
}

}  // namespace

FunctionModule runControlFunctions() {
  return [](FunctionRegistry& registry) {
    // Signed in first: a stranger learns nothing from how a payload is refused.
    const CallableOptions keyed{.idempotent = true, .signedIn = true};
    const CallableOptions signedIn{.signedIn = true};
    registry.addCallable<contract::ControlTicketRun>(
        [](ServerContext& context, contract::ControlTicketRun::Request request) {
          return foundation::controlTicketRun(context, std::move(request));
        },
        keyed);
    registry.addCallable<contract::AuthorizeTicketMerge>(&authorizeTicketMerge, keyed);
    // Neither carries a key: each answers from what is stored, so asking again is harmless.
    registry.addCallable<contract::ReconcileExternallyMergedTicketReview>(
        &reconcileExternallyMergedTicketReview, signedIn);
    registry.addCallable<contract::ReconcileStaleHostRuns>(&reconcileStaleHostRuns, signedIn);
  };
}

}  // namespace trevix

/*
 * Sends the run-related requests: controlling a run, authorizing a merge, reconciling an external
 * merge and reconciling stale host runs. Each method builds a contract request from checked ids,
 * awaits the call, and, except for stale host runs, tests the answer before returning it. An
 * answer that does not fit the request is raised as a failure, so callers never receive it as a
 * result. The methods are coroutines that take their arguments by value, which keeps those
 * arguments alive across the wait.
 */
#include "gateway/foundation/run_controls.h"

#include "backend/contract/run_control_callables.h"
#include "base/enum_names.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <utility>

namespace trevix {

namespace {

// Shared by the three ticket requests so that their ids go through the same identifier step, each
// with its own field name. The request then holds what identifier returned, not the caller's raw
// text.
contract::TicketRunScope ticketRunScope(const std::string& organizationId,
                                        const std::string& projectId, const std::string& ticketId,
                                        const std::string& runId) {
  return contract::TicketRunScope{
      .organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(projectId, "projectId"),
      .ticketId = RivuFoundationPaths::identifier(ticketId, "ticketId"),
      .runId = RivuFoundationPaths::identifier(runId, "runId")};
}

}  // namespace

RivuFoundationRunControls::RivuFoundationRunControls(std::shared_ptr<Backend> backend, Clock& clock,
                                                     std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

QCoro::Task<RivuTicketRunControlTransition> RivuFoundationRunControls::controlTicketRun(
    RivuTicketRunControl control) {
  const std::string operation = "control-ticket-run";
  // The whole request is built before the call starts, so an exception from an id or the
  // idempotency key means nothing is sent.
  contract::ControlTicketRun::Request request{
      .scope = ticketRunScope(control.organizationId, control.projectId, control.ticketId,
                              control.runId),
      .action = std::string(enumName(control.action)),
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(control.idempotencyKey)};
  // Copied now because the request is moved into the call below. They come from the request, not
  // from the control argument, so that the answer is compared with the ids as they were sent.
  const std::string ticketId = request.scope.ticketId;
  const std::string runId = request.scope.runId;
  QCoro::Task<contract::ControlTicketRun::Answer> calling =
      callContract<contract::ControlTicketRun>(std::move(request), operation);
  const contract::ControlTicketRun::Answer answer = co_await std::move(calling);
  // Decoding runs inside decodedAnswer under the same operation name and message that the
  // completeness check uses. The lambda may capture by reference because the answer lives in this
  // coroutine until it returns.
  const RivuTicketRunControlTransition transition =
      decodedAnswer(operation, "The work control returned an incomplete result.",
                    [&] { return RivuTicketRunControlTransition::fromMap(answer.transition); });
  // Decoding alone would accept a well-formed answer about another run: if "r1" was asked for and
  // "r2" comes back, this line raises data-loss.
  transition.requireCompleteFor(ticketId, runId, control.action);
  co_return transition;
}

QCoro::Task<RivuTicketMergeAuthorization> RivuFoundationRunControls::authorizeTicketMerge(
    RivuTicketMergeRequest request) {
  const std::string operation = "authorize-ticket-merge";
  contract::AuthorizeTicketMerge::Request asked{
      .scope = ticketRunScope(request.organizationId, request.projectId, request.ticketId,
                              request.runId),
      .candidateReadyId =
          RivuFoundationPaths::identifier(request.candidateReadyId, "candidateReadyId"),
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(request.idempotencyKey)};
  // The task has its own variable and is moved into co_await in a separate step; the request has
  // been moved from by then and must not be read again.
  QCoro::Task<contract::AuthorizeTicketMerge::Answer> calling =
      callContract<contract::AuthorizeTicketMerge>(std::move(asked), operation);
  const contract::AuthorizeTicketMerge::Answer answer = co_await std::move(calling);
  const RivuTicketMergeAuthorization authorization =
      decodedAnswer(operation, "The merge authorization result is incomplete.",
                    [&] { return RivuTicketMergeAuthorization::fromMap(answer.authorization); });
  // Has to come before the return: a well-formed answer is not yet a complete authorization.
  authorization.requireComplete();
  co_return authorization;
}

QCoro::Task<bool> RivuFoundationRunControls::reconcileExternallyMergedTicketReview(
    RivuExternalMergeReconciliation reconciliation) {
  const std::string operation = "reconcile-external-ticket-merge";
  contract::ReconcileExternallyMergedTicketReview::Request request{
      .scope = ticketRunScope(reconciliation.organizationId, reconciliation.projectId,
                              reconciliation.ticketId, reconciliation.runId)};
  const std::string ticketId = request.scope.ticketId;
  const std::string runId = request.scope.runId;
  QCoro::Task<contract::ReconcileExternallyMergedTicketReview::Answer> calling =
      callContract<contract::ReconcileExternallyMergedTicketReview>(std::move(request), operation);
  const contract::ReconcileExternallyMergedTicketReview::Answer answer =
      co_await std::move(calling);
  // Both ids must match before the merged flag means anything, since a flag for another ticket or
  // run would mislead the caller.
  if (answer.runId != runId || answer.ticketId != ticketId) {
    fail("data-loss", operation, "The external merge result is incomplete.");
  }
  // False is a valid answer and is returned as it is; only mismatched ids count as a failure here.
  co_return answer.merged;
}

QCoro::Task<void> RivuFoundationRunControls::reconcileStaleHostRuns(
    std::string hostId, std::string sessionId, std::string observedLastSeenAtIso8601) {
  // The two ids go through identifier, while the observed time is passed on exactly as the caller
  // gave it.
  contract::ReconcileStaleHostRuns::Request request{
      .hostId = RivuFoundationPaths::identifier(hostId, "hostId"),
      .sessionId = RivuFoundationPaths::identifier(sessionId, "sessionId"),
      .observedLastSeenAtIso8601 = std::move(observedLastSeenAtIso8601)};
  QCoro::Task<contract::ReconcileStaleHostRuns::Answer> calling =
      callContract<contract::ReconcileStaleHostRuns>(std::move(request),
                                                     "reconcile-stale-host-runs");
  // The answer's content is dropped, but awaiting it still matters: the returned task finishes
  // only after the call has, and a failure of the call reaches the caller.
  co_await std::move(calling);
}

}  // namespace trevix

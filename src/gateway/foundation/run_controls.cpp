#include "gateway/foundation/run_controls.h"

#include "base/enum_names.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <utility>

namespace trevix {

RivuFoundationRunControls::RivuFoundationRunControls(std::shared_ptr<Backend> backend, Clock& clock,
                                                     std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

QCoro::Task<RivuTicketRunControlTransition> RivuFoundationRunControls::controlTicketRun(
    RivuTicketRunControl control) {
  const std::string operation = "control-ticket-run";
  Value payload{
      {"organizationId", RivuFoundationPaths::identifier(control.organizationId, "organizationId")},
      {"projectId", RivuFoundationPaths::identifier(control.projectId, "projectId")},
      {"ticketId", RivuFoundationPaths::identifier(control.ticketId, "ticketId")},
      {"runId", RivuFoundationPaths::identifier(control.runId, "runId")},
      {"action", std::string(enumName(control.action))},
      {"idempotencyKey", RivuFoundationCallables::requiredIdempotencyKey(control.idempotencyKey)}};
  const std::string ticketId = payload.at("ticketId").get<std::string>();
  const std::string runId = payload.at("runId").get<std::string>();
  QCoro::Task<Value> calling = call("controlTicketRun", std::move(payload), operation);
  const Value answer =
      RivuFoundationCallables::functionResultMap(operation, co_await std::move(calling));
  const RivuTicketRunControlTransition transition =
      decodedAnswer(operation, "The work control returned an incomplete result.",
                    [&] { return RivuTicketRunControlTransition::fromMap(answer); });
  transition.requireCompleteFor(ticketId, runId, control.action);
  co_return transition;
}

QCoro::Task<RivuTicketMergeAuthorization> RivuFoundationRunControls::authorizeTicketMerge(
    RivuTicketMergeRequest request) {
  const std::string operation = "authorize-ticket-merge";
  Value payload{
      {"organizationId", RivuFoundationPaths::identifier(request.organizationId, "organizationId")},
      {"projectId", RivuFoundationPaths::identifier(request.projectId, "projectId")},
      {"ticketId", RivuFoundationPaths::identifier(request.ticketId, "ticketId")},
      {"runId", RivuFoundationPaths::identifier(request.runId, "runId")},
      {"candidateReadyId",
       RivuFoundationPaths::identifier(request.candidateReadyId, "candidateReadyId")},
      {"idempotencyKey", RivuFoundationCallables::requiredIdempotencyKey(request.idempotencyKey)}};
  QCoro::Task<Value> calling = call("authorizeTicketMerge", std::move(payload), operation);
  const Value answer =
      RivuFoundationCallables::functionResultMap(operation, co_await std::move(calling));
  const RivuTicketMergeAuthorization authorization =
      decodedAnswer(operation, "The merge authorization result is incomplete.",
                    [&] { return RivuTicketMergeAuthorization::fromMap(answer); });
  authorization.requireComplete();
  co_return authorization;
}

QCoro::Task<bool> RivuFoundationRunControls::reconcileExternallyMergedTicketReview(
    RivuExternalMergeReconciliation reconciliation) {
  const std::string operation = "reconcile-external-ticket-merge";
  const std::string ticketId = RivuFoundationPaths::identifier(reconciliation.ticketId, "ticketId");
  const std::string runId = RivuFoundationPaths::identifier(reconciliation.runId, "runId");
  Value payload{
      {"organizationId",
       RivuFoundationPaths::identifier(reconciliation.organizationId, "organizationId")},
      {"projectId", RivuFoundationPaths::identifier(reconciliation.projectId, "projectId")},
      {"ticketId", ticketId},
      {"runId", runId}};
  QCoro::Task<Value> calling =
      call("reconcileExternallyMergedTicketReview", std::move(payload), operation);
  const Value answer =
      RivuFoundationCallables::functionResultMap(operation, co_await std::move(calling));
  if (answer.value("runId", Value()) != Value(runId) ||
      answer.value("ticketId", Value()) != Value(ticketId)) {
    fail("data-loss", operation, "The external merge result is incomplete.");
  }
  co_return answer.value("merged", Value()) == Value(true);
}

QCoro::Task<void> RivuFoundationRunControls::reconcileStaleHostRuns(
    std::string hostId, std::string sessionId, std::string observedLastSeenAtIso8601) {
  Value payload{{"hostId", RivuFoundationPaths::identifier(hostId, "hostId")},
                {"sessionId", RivuFoundationPaths::identifier(sessionId, "sessionId")},
                {"observedLastSeenAtIso8601", observedLastSeenAtIso8601}};
  QCoro::Task<Value> calling =
      call("reconcileStaleHostRuns", std::move(payload), "reconcile-stale-host-runs");
  co_await std::move(calling);
}

}  // namespace trevix

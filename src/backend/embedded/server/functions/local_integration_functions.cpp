#include "backend/embedded/server/functions/local_integration_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"

#include <cstdint>
#include <string>
#include <utility>

namespace trevix {

namespace {

using namespace run_lease;

// Where the run keeps its local integration; the foundation's run fields mirror the parts its
// views read.
constexpr const char* kRecord = "localIntegration";

// The states of an authorization: granted, squash recorded, run completed, or withdrawn.
constexpr const char* kAuthorized = "authorized";
constexpr const char* kIntegrated = "integrated";
constexpr const char* kCompleted = "completed";
constexpr const char* kAbandoned = "abandoned";
constexpr const char* kRolledBack = "rolledBack";

std::int64_t integerOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

Value recordOf(const Value& run) {
  const auto it = run.find(kRecord);
  return it != run.end() && it->is_object() ? *it : Value::object();
}

// The run's authorization of that id.
Value requireAuthorization(const Value& run, const std::string& authorizationId) {
  Value record = recordOf(run);
  if (record.empty() || textOf(record, "authorizationId") != authorizationId) {
    throw CallableError("failed-precondition",
                        "That local integration authorization is not the run's.");
  }
  return record;
}

void storeRecord(Value& run, const Value& record, const std::string& now) {
  run[kRecord] = record;
  run["updatedAtIso8601"] = now;
}

Value authorizationAnswer(const Value& record, const Value& run, const std::string& runId,
                          bool idempotent) {
  return Value{{"authorizationId", textOf(record, "authorizationId")},
               {"runId", runId},
               {"ticketId", textOf(run, "ticketId")},
               {"repositoryId", textOf(record, "repositoryId")},
               {"candidateValidationId", textOf(record, "candidateValidationId")},
               {"checkpointId", textOf(record, "checkpointId")},
               {"candidateRevision", textOf(record, "candidateRevision")},
               {"candidateBaseRevision", textOf(record, "candidateBaseRevision")},
               {"currentDefaultBranchRevision", textOf(record, "currentDefaultBranchRevision")},
               {"defaultBranch", textOf(record, "defaultBranch")},
               {"commitMessage", textOf(record, "commitMessage")},
               {"commitTimestampIso8601", textOf(record, "commitTimestampIso8601")},
               {"authorizedLeaseFence", integerOf(record, "authorizedLeaseFence")},
               {"recoveryScope", textOf(record, "recoveryScope")},
               {"idempotent", idempotent}};
}

Value mergeAnswer(const Value& record, const Value& run, const std::string& runId,
                  bool idempotent) {
  return Value{{"runId", runId},
               {"ticketId", textOf(run, "ticketId")},
               {"candidateValidationId", textOf(record, "candidateValidationId")},
               {"integrationVerificationId", textOf(run, "integrationVerificationId")},
               {"mergeRecordId", textOf(record, "mergeRecordId")},
               {"defaultBranchTipRecordId", textOf(record, "defaultBranchTipRecordId")},
               {"mergeMethod", "squash"},
               {"mergeCommitSha", textOf(record, "integratedRevision")},
               {"defaultBranch", textOf(record, "defaultBranch")},
               {"defaultBranchRevision", textOf(record, "integratedRevision")},
               {"mergedAtIso8601", textOf(record, "mergedAtIso8601")},
               {"recoveryScope", textOf(record, "recoveryScope")},
               {"idempotent", idempotent}};
}

// The repository the project integrates into, and its default branch; a repository on a code
// host integrates through its pull request instead.
std::pair<std::string, std::string> localRepository(ServerContext& context,
                                                    const std::string& organizationId,
                                                    const Value& run) {
  const auto project =
      context.get(foundation::projectPath(organizationId, textOf(run, "projectId")));
  const std::string repositoryId = project ? textOf(toValue(*project), "repositoryId") : "";
  const auto repository =
      repositoryId.empty() ? std::optional<DocumentData>()
                           : context.get(foundation::repositoryPath(organizationId, repositoryId));
  if (!repository) {
    throw CallableError("failed-precondition", "The project has no repository to integrate into.");
  }
  const Value stored = toValue(*repository);
  if (textOf(stored, "sourceControlProvider") == "github") {
    throw CallableError("failed-precondition",
                        "A GitHub repository integrates through its pull request.");
  }
  std::string branch = textOf(stored, "defaultBranch");
  if (branch.empty()) branch = "main";
  return {repositoryId, branch};
}

std::string commitMessageOf(ServerContext& context, const std::string& organizationId,
                            const Value& run) {
  const auto ticket = context.get(
      foundation::ticketPath(organizationId, textOf(run, "projectId"), textOf(run, "ticketId")));
  std::string title = ticket ? textOf(toValue(*ticket), "title") : "";
  return title.empty() ? "Integrate " + textOf(run, "ticketId") : title;
}

// Readiness of the validated candidate against this Mac's default branch.
QCoro::Task<Value> prepareLocalRunIntegration(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string revision =
      requiredText(payload, "currentDefaultBranchRevision", kMaximumRevisionLength);
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, payload);
  if (markCandidateReady(run, context.clock().now())) {
    run["localIntegrationBaseRevision"] = revision;
    context.set(held.path, documentDataFromValue(run));
  }
  co_return readinessAnswer(run, held.runId);
}

QCoro::Task<Value> authorizeLocalRunIntegration(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string revision =
      requiredText(payload, "currentDefaultBranchRevision", kMaximumRevisionLength);
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, payload);
  if (textOf(run, "candidateReadyId").empty()) {
    throw CallableError("failed-precondition", "The candidate was not prepared for delivery.");
  }
  if (!mergeAuthorized(run)) {
    throw CallableError("failed-precondition", "The candidate waits for a member's review.");
  }
  const std::string now = context.clock().now().toIso8601();
  // One authorization per candidate and default-branch revision: a repeat, or the resumption
  // of an interrupted integration under a later lease, finds it again.
  const std::string authorizationId =
      "local-authorization-" +
      sha256Hex(textOf(run, "candidateValidationDigest") + ":" + revision).substr(0, 32);
  Value record = recordOf(run);
  if (textOf(record, "authorizationId") == authorizationId) {
    const std::string state = textOf(record, "state");
    if (state != kAuthorized && state != kIntegrated) {
      throw CallableError("failed-precondition", "That local integration was already ended.");
    }
    const bool sameLease = integerOf(record, "authorizedLeaseFence") == held.fence;
    if (!sameLease) {
      record["authorizedLeaseFence"] = held.fence;
      record["authorizedSessionId"] = held.host.sessionId;
      storeRecord(run, record, now);
      context.set(held.path, documentDataFromValue(run));
    }
    co_return authorizationAnswer(record, run, held.runId, sameLease);
  }
  const std::string state = textOf(record, "state");
  if (state == kAuthorized || state == kIntegrated) {
    // The earlier authorization must be abandoned first: two squashes may not race.
    throw CallableError("failed-precondition",
                        "Another local integration of this run is still pending.");
  }
  const auto [repositoryId, defaultBranch] = localRepository(context, held.organizationId, run);
  std::string base = textOf(run, "candidateBaseRevision");
  record = Value{{"authorizationId", authorizationId},
                 {"state", kAuthorized},
                 {"repositoryId", repositoryId},
                 {"candidateValidationId", textOf(run, "candidateValidationId")},
                 {"validationDigest", textOf(run, "candidateValidationDigest")},
                 {"checkpointId", textOf(run, "candidateCheckpointId")},
                 {"candidateRevision", textOf(run, "candidateRevision")},
                 {"candidateBaseRevision", base.empty() ? revision : base},
                 {"currentDefaultBranchRevision", revision},
                 {"defaultBranch", defaultBranch},
                 {"commitMessage", commitMessageOf(context, held.organizationId, run)},
                 {"commitTimestampIso8601", now},
                 {"authorizedLeaseFence", held.fence},
                 {"authorizedSessionId", held.host.sessionId},
                 {"hostId", held.host.hostId},
                 {"accountId", held.host.accountId},
                 {"recoveryScope", "same-host"},
                 {"authorizedAtIso8601", now}};
  run["localIntegrationAuthorizationId"] = authorizationId;
  run["localIntegrationBaseRevision"] = revision;
  run["localIntegrationCommitMessage"] = record["commitMessage"];
  run["localIntegrationCommitTimestampIso8601"] = now;
  run["localIntegrationHostId"] = held.host.hostId;
  // Work left on this Mac can only be finished here.
  run["requestedHostId"] = held.host.hostId;
  storeRecord(run, record, now);
  context.set(held.path, documentDataFromValue(run));
  co_return authorizationAnswer(record, run, held.runId, false);
}

QCoro::Task<Value> recordLocalRunIntegration(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string authorizationId = requiredIdentifier(payload, "authorizationId");
  const std::string integrated =
      requiredText(payload, "integratedRevision", kMaximumRevisionLength);
  const std::string mainLane = requiredText(payload, "mainLaneRevision", kMaximumRevisionLength);
  const std::vector<std::string> stepKeys = requiredTextList(payload, "stepKeys");
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, payload);
  Value record = requireAuthorization(run, authorizationId);
  const std::string state = textOf(record, "state");
  if (state == kIntegrated) {
    if (textOf(record, "integratedRevision") != integrated) {
      throw CallableError("already-exists",
                          "That local integration was recorded with another revision.");
    }
    co_return mergeAnswer(record, run, held.runId, true);
  }
  if (state != kAuthorized) {
    throw CallableError("failed-precondition", "That local integration was already ended.");
  }
  const std::string now = context.clock().now().toIso8601();
  const std::string suffix = authorizationId.substr(std::string("local-authorization-").size());
  record["state"] = kIntegrated;
  record["integratedRevision"] = integrated;
  record["mainLaneRevision"] = mainLane;
  record["stepKeys"] = stepKeys;
  record["mergeRecordId"] = "local-merge-" + suffix;
  record["defaultBranchTipRecordId"] = "local-tip-" + suffix;
  record["mergedAtIso8601"] = now;
  run["mergeRecordId"] = record["mergeRecordId"];
  run["mergeResult"] = "merged";
  run["defaultBranchRevision"] = integrated;
  run["defaultBranchRevisionAuthority"] = "local";
  run["defaultBranchTipRecordId"] = record["defaultBranchTipRecordId"];
  run["mergedAtIso8601"] = now;
  run["managedMainLaneAdvancedAtIso8601"] = now;
  storeRecord(run, record, now);
  context.set(held.path, documentDataFromValue(run));
  co_return mergeAnswer(record, run, held.runId, false);
}

QCoro::Task<Value> abandonLocalRunIntegration(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string authorizationId = requiredIdentifier(payload, "authorizationId");
  const std::string revision =
      requiredText(payload, "currentDefaultBranchRevision", kMaximumRevisionLength);
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, payload);
  Value record = requireAuthorization(run, authorizationId);
  const std::string state = textOf(record, "state");
  if (state == kIntegrated || state == kCompleted) {
    throw CallableError("failed-precondition",
                        "That local integration was recorded; it can no longer be abandoned.");
  }
  // The managed branch must be back where the authorization found it.
  if (revision != textOf(record, "currentDefaultBranchRevision")) {
    throw CallableError("failed-precondition",
                        "The default branch was not restored to its authorized revision.");
  }
  if (state == kAuthorized) {
    const std::string now = context.clock().now().toIso8601();
    record["state"] = kAbandoned;
    record["abandonedAtIso8601"] = now;
    run.erase("localIntegrationAuthorizationId");
    storeRecord(run, record, now);
    context.set(held.path, documentDataFromValue(run));
  }
  co_return Value{{"runId", held.runId},
                  {"authorizationId", authorizationId},
                  {"currentDefaultBranchRevision", revision}};
}

// Recovery without a lease.

struct RecoveryCall {
  AuthenticatedHost host;
  std::string organizationId;
  std::string runId;
  std::string path;
  std::string authorizationId;
  Value run;
  Value record;
};

// The caller is the host the authorization was granted to, and the intent names exactly what
// was authorized.
RecoveryCall recoveryCaller(ServerContext& context, const Value& payload) {
  if (!payload.is_object()) throw CallableError("invalid-argument", "The request must be a map.");
  RecoveryCall call;
  call.organizationId = requiredIdentifier(payload, "organizationId");
  call.runId = requiredIdentifier(payload, "runId");
  call.authorizationId = requiredIdentifier(payload, "authorizationId");
  const auto fence = payload.find("authorizationFence");
  if (fence == payload.end() || !fence->is_number_integer() || fence->get<std::int64_t>() <= 0) {
    invalid("authorizationFence");
  }
  requireActiveMember(context, call.organizationId);
  call.host = requireRegisteredHost(context, payload);
  call.path = runPath(call.organizationId, call.runId);
  call.run = loadRun(context, call.path);
  call.record = requireAuthorization(call.run, call.authorizationId);
  if (textOf(call.record, "hostId") != call.host.hostId ||
      textOf(call.record, "accountId") != call.host.accountId) {
    throw CallableError("permission-denied", "That local integration belongs to another Mac.");
  }
  if (integerOf(call.record, "authorizedLeaseFence") != fence->get<std::int64_t>()) {
    throw CallableError("aborted", "That local integration was authorized again since.");
  }
  for (const char* key : {"projectId", "ticketId"}) {
    if (optionalPayloadText(payload, key) != textOf(call.run, key)) invalid(key);
  }
  for (const char* key :
       {"repositoryId", "candidateValidationId", "validationDigest", "checkpointId",
        "candidateRevision", "candidateBaseRevision", "currentDefaultBranchRevision",
        "defaultBranch", "commitMessage", "commitTimestampIso8601"}) {
    if (optionalPayloadText(payload, key) != textOf(call.record, key)) {
      throw CallableError("failed-precondition",
                          "The recovery does not describe the authorized local integration.");
    }
  }
  return call;
}

Value recoveryAnswer(const RecoveryCall& call, const char* action, const std::string& expected) {
  return Value{{"runId", call.runId},
               {"authorizationId", call.authorizationId},
               {"action", action},
               {"expectedManagedRevision", expected}};
}

// A finished integration: its merge record and the run's completion cleanup.
Value resolvedAnswer(ServerContext& context, const RecoveryCall& call) {
  const std::string state = textOf(call.record, "state");
  if (state != kCompleted) {
    Value answer =
        recoveryAnswer(call, "resolved", textOf(call.record, "currentDefaultBranchRevision"));
    answer["resolution"] = state;
    return answer;
  }
  Value answer = recoveryAnswer(call, "resolved", textOf(call.record, "integratedRevision"));
  answer["resolution"] = "completed";
  answer["mergeRecordId"] = textOf(call.record, "mergeRecordId");
  if (const std::string cleanupId = textOf(call.run, "completionCleanupId"); !cleanupId.empty()) {
    answer["completionCleanupId"] = cleanupId;
    const auto cleanup = context.get("ostrel/v2/organizations/" + call.organizationId +
                                     "/completedLaneCleanups/" + cleanupId);
    answer["completionCleanupState"] =
        cleanup ? textOf(toValue(*cleanup), "status") : std::string("pending");
  }
  return answer;
}

Value inspect(ServerContext& context, const RecoveryCall& call, const Value& payload) {
  const std::string state = textOf(call.record, "state");
  const std::string integrated = optionalPayloadText(payload, "integratedRevision");
  if (state == kIntegrated) {
    if (integrated != textOf(call.record, "integratedRevision")) {
      throw CallableError("failed-precondition",
                          "The recovery names another squash than the one recorded.");
    }
    return recoveryAnswer(call, "complete", integrated);
  }
  if (state != kAuthorized) return resolvedAnswer(context, call);
  // Not recorded: a run that still wants its candidate resumes the squash; an ended run gets
  // its default branch back.
  if (isTerminal(textOf(call.run, "phase"))) {
    return recoveryAnswer(call, "rollback", textOf(call.record, "currentDefaultBranchRevision"));
  }
  return recoveryAnswer(call, "resume", integrated);
}

Value completeRecovery(ServerContext& context, RecoveryCall& call, const Value& payload) {
  const std::string state = textOf(call.record, "state");
  if (state == kCompleted) {
    Value answer = resolvedAnswer(context, call);
    answer["idempotent"] = true;
    return answer;
  }
  if (state != kIntegrated) {
    throw CallableError("failed-precondition", "That local integration was not recorded.");
  }
  const std::string integrated = textOf(call.record, "integratedRevision");
  if (optionalPayloadText(payload, "managedDefaultBranchRevision") != integrated) {
    throw CallableError("failed-precondition",
                        "The managed default branch does not show the recorded integration.");
  }
  const auto receipts = payload.find("deliveryReceipts");
  if (receipts == payload.end() || !receipts->is_array()) invalid("deliveryReceipts");
  for (const Value& receipt : *receipts) {
    if (!receipt.is_object()) invalid("deliveryReceipts");
  }
  const auto cleanup = payload.find("completionCleanupContext");
  if (cleanup != payload.end() && !cleanup->is_null() && !cleanup->is_object()) {
    invalid("completionCleanupContext");
  }
  Value& run = call.run;
  if (isTerminal(textOf(run, "phase"))) {
    throw CallableError("failed-precondition", "The run has already ended.");
  }
  const std::string now = context.clock().now().toIso8601();
  clearHolder(run);
  run["phase"] = "completed";
  run["integratedRevision"] = integrated;
  run["mainLaneRevision"] = textOf(call.record, "mainLaneRevision");
  run["deliveryReceipts"] = *receipts;
  if (cleanup != payload.end() && cleanup->is_object()) {
    run["completionCleanupId"] =
        recordCompletedLaneCleanup(context, call.host, call.organizationId, call.runId, run,
                                   *cleanup, textOf(call.record, "mainLaneRevision"));
  }
  run["completedAtIso8601"] = now;
  run.erase("requestedHostId");
  run.erase("controlRequest");
  run.erase("controlRequestedAtIso8601");
  call.record["state"] = kCompleted;
  call.record["completedAtIso8601"] = now;
  storeRecord(run, call.record, now);
  context.set(call.path, documentDataFromValue(run));
  Value answer = resolvedAnswer(context, call);
  // The cleanup record waits in the same write as the run.
  if (answer.contains("completionCleanupId")) answer["completionCleanupState"] = "pending";
  return answer;
}

Value confirmRollback(ServerContext& context, RecoveryCall& call, const Value& payload) {
  const std::string state = textOf(call.record, "state");
  if (state == kRolledBack || state == kAbandoned) {
    Value answer = resolvedAnswer(context, call);
    answer["idempotent"] = true;
    return answer;
  }
  if (state != kAuthorized) {
    throw CallableError("failed-precondition",
                        "That local integration was recorded; it can no longer be rolled back.");
  }
  if (optionalPayloadText(payload, "managedDefaultBranchRevision") !=
      textOf(call.record, "currentDefaultBranchRevision")) {
    throw CallableError("failed-precondition",
                        "The default branch was not restored to its authorized revision.");
  }
  const std::string now = context.clock().now().toIso8601();
  call.record["state"] = kRolledBack;
  call.record["rolledBackAtIso8601"] = now;
  call.run.erase("localIntegrationAuthorizationId");
  storeRecord(call.run, call.record, now);
  context.set(call.path, documentDataFromValue(call.run));
  return resolvedAnswer(context, call);
}

QCoro::Task<Value> recoverLocalRunIntegration(ServerContext& context, Value payload) {
  const std::string action = optionalPayloadText(payload, "action");
  if (action != "inspect" && action != "complete" && action != "confirmRollback") {
    invalid("action");
  }
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  RecoveryCall call = recoveryCaller(context, payload);
  if (action == "inspect") co_return inspect(context, call, payload);
  if (action == "complete") co_return completeRecovery(context, call, payload);
  co_return confirmRollback(context, call, payload);
}

}  // namespace

FunctionModule localIntegrationFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable("prepareLocalRunIntegration", &prepareLocalRunIntegration);
    registry.addCallable("authorizeLocalRunIntegration", &authorizeLocalRunIntegration);
    registry.addCallable("recordLocalRunIntegration", &recordLocalRunIntegration);
    registry.addCallable("abandonLocalRunIntegration", &abandonLocalRunIntegration);
    registry.addCallable("recoverLocalRunIntegration", &recoverLocalRunIntegration);
  };
}

}  // namespace trevix

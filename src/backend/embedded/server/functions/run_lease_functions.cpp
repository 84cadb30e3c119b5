#include "backend/embedded/server/functions/run_lease_functions.h"

#include "backend/embedded/server/functions/run_lease_p.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/code_host_delivery.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_ticket_settlement.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace run_lease {

constexpr std::size_t kLeaseTokenBytes = 32;
constexpr std::size_t kMaximumStepLength = 500;      // UTF-16 code units
constexpr std::size_t kMaximumReasonLength = 900;    // as the executor cuts it
constexpr std::size_t kMaximumFailureLength = 3500;  // as the executor cuts it

constexpr std::array<std::string_view, 17> kPhases = {
    "waitingForHost",   "queued",        "claimed",     "planning",
    "working",          "checkpointing", "integrating", "reviewing",
    "changesRequested", "validating",    "previewing",  "awaitingMergeAuthorization",
    "publishing",       "paused",        "completed",   "failed",
    "cancelled"};
constexpr std::array<std::string_view, 4> kControlActions = {"pause", "resume", "cancel",
                                                             "removeFromQueue"};
// The lease fields of a run document; a release or an end clears them (the fence stays, so the
// next claim's fence is higher).
constexpr std::array<const char*, 8> kHolderKeys = {
    "leaseHostId",       "leaseAccountId",        "leaseSessionId",  "leaseTokenDigest",
    "sessionBoundLease", "leaseExpiresAtIso8601", "executingHostId", "executingAccountId"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view known : names) {
    if (known == name) return true;
  }
  return false;
}

bool isTerminal(std::string_view phase) {
  return phase == "completed" || phase == "failed" || phase == "cancelled";
}

[[noreturn]] void invalid(std::string_view key) {
  throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is missing or invalid.");
}

[[noreturn]] void leaseLost(std::string message) {
  throw CallableError("aborted", std::move(message));
}

std::string runPath(const std::string& organizationId, const std::string& runId) {
  return "ostrel/v2/organizations/" + organizationId + "/runs/" + runId;
}

std::string textOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t fenceOf(const Value& run) {
  const auto it = run.find("leaseFence");
  return it != run.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A text of the payload, trimmed and cut to `limit` code units; "" when absent or null.
std::string boundedText(const Value& payload, std::string_view key, std::size_t limit) {
  return text::utf16Prefix(optionalPayloadText(payload, key), limit);
}

std::int64_t requiredFence(const Value& payload) {
  const auto it = payload.find("fence");
  if (it == payload.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
    invalid("fence");
  }
  return it->get<std::int64_t>();
}

// Whether the run's current lease still binds it: a session-bound one while its session is the
// holder host's registered session, a clock-bound one until its expiry.
bool holdsLiveLease(ServerContext& context, const Value& run, Instant now) {
  const std::string sessionId = textOf(run, "leaseSessionId");
  if (sessionId.empty()) return false;
  if (flagOf(run, "sessionBoundLease")) {
    const auto device =
        context.get(hostDevicePath(textOf(run, "leaseAccountId"), textOf(run, "leaseHostId")));
    if (!device) return false;
    const Value holder = toValue(*device);
    return textOf(holder, "status") == "active" && textOf(holder, "activeSessionId") == sessionId;
  }
  const auto expiry = parseIso8601(textOf(run, "leaseExpiresAtIso8601"));
  return expiry && *expiry > now;
}

void clearHolder(Value& run) {
  for (const char* key : kHolderKeys) run.erase(key);
}

// The lease fields every claim and renewal answer carries, from the stored run.
Value leaseAnswer(const Value& run, const std::string& organizationId, const std::string& runId) {
  Value answer{{"organizationId", organizationId},
               {"projectId", textOf(run, "projectId")},
               {"runId", runId},
               {"ticketId", textOf(run, "ticketId")},
               {"hostId", textOf(run, "leaseHostId")},
               {"sessionId", textOf(run, "leaseSessionId")},
               {"fence", fenceOf(run)},
               {"leaseExpiresAtIso8601", textOf(run, "leaseExpiresAtIso8601")},
               {"phase", textOf(run, "phase")},
               {"sessionBoundLease", flagOf(run, "sessionBoundLease")},
               {"mergeWhenReady", flagOf(run, "mergeWhenReady")}};
  for (const char* key : {"controlRequest", "controlRequestedAtIso8601", "steeringInstructionId",
                          "steeringInstruction", "steeringProvider", "agentBackend"}) {
    if (std::string value = textOf(run, key); !value.empty()) answer[key] = std::move(value);
  }
  return answer;
}

// The caller, its identity and its lease, before the run is read.
HeldLease leaseCaller(ServerContext& context, const Value& payload) {
  if (!payload.is_object()) throw CallableError("invalid-argument", "The request must be a map.");
  HeldLease held;
  held.organizationId = requiredIdentifier(payload, "organizationId");
  held.runId = requiredIdentifier(payload, "runId");
  requireActiveMember(context, held.organizationId);
  held.host = requireRegisteredHost(context, payload);
  const auto token = payload.find("leaseToken");
  if (token == payload.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    invalid("leaseToken");
  }
  held.tokenDigest = sha256Hex(token->get_ref<const std::string&>());
  held.fence = requiredFence(payload);
  held.path = runPath(held.organizationId, held.runId);
  return held;
}

Value loadRun(ServerContext& context, const std::string& path) {
  const std::optional<DocumentData> stored = context.get(path);
  if (!stored) throw CallableError("not-found", "The run does not exist.");
  return toValue(*stored);
}

// The run, when the caller's lease is its current, live lease.
void requireCurrentLease(ServerContext& context, HeldLease& held) {
  held.run = loadRun(context, held.path);
  const Value& run = held.run;
  if (fenceOf(run) != held.fence || textOf(run, "leaseHostId") != held.host.hostId ||
      textOf(run, "leaseSessionId") != held.host.sessionId ||
      !sameDigest(textOf(run, "leaseTokenDigest"), held.tokenDigest)) {
    leaseLost("That run lease was replaced or released; another claim holds the run now.");
  }
  if (isTerminal(textOf(run, "phase"))) {
    throw CallableError("failed-precondition", "The run has already ended.");
  }
  if (!holdsLiveLease(context, run, context.clock().now())) {
    leaseLost("That run lease expired before it was renewed.");
  }
}

QCoro::Task<Value> claimRun(ServerContext& context, Value payload) {
  if (!payload.is_object()) throw CallableError("invalid-argument", "The request must be a map.");
  const std::string organizationId = requiredIdentifier(payload, "organizationId");
  const std::string runId = requiredIdentifier(payload, "runId");
  requireActiveMember(context, organizationId);
  const AuthenticatedHost host = requireRegisteredHost(context, payload);
  const std::string agentBackend = boundedText(payload, "agentBackend", kMaximumRevisionLength);
  const bool sessionBound = optionalPayloadFlag(payload, "sessionBoundLease");

  const std::string path = runPath(organizationId, runId);
  Value run = loadRun(context, path);
  const std::string phase = textOf(run, "phase");
  const Instant now = context.clock().now();
  if (isTerminal(phase)) throw CallableError("failed-precondition", "The run has already ended.");
  if (phase == "paused") throw CallableError("failed-precondition", "The run is paused.");
  if (holdsLiveLease(context, run, now)) {
    leaseLost("The run is held by another host or session.");
  }
  if (const std::string requested = textOf(run, "requestedHostId");
      !requested.empty() && requested != host.hostId) {
    throw CallableError("failed-precondition", "The run is waiting for another Mac.");
  }
  if (phase == "waitingForHost" || phase == "queued") {
    const auto deadline = parseIso8601(textOf(run, "startDeadlineAtIso8601"));
    if (deadline && *deadline <= now) {
      co_return Value{{"state", "planned"},
                      {"reasonRivu", "ticket_start_expired"},
                      {"reason", "The ticket's start window ended before a Mac claimed it."}};
    }
  }

  const std::string token = base64UrlEncode(secureRandomBytes(kLeaseTokenBytes));
  const std::string nowText = now.toIso8601();
  clearHolder(run);
  run["phase"] = "claimed";
  run["leaseHostId"] = host.hostId;
  run["leaseAccountId"] = host.accountId;
  run["leaseSessionId"] = host.sessionId;
  run["leaseFence"] = fenceOf(run) + 1;
  run["leaseTokenDigest"] = sha256Hex(token);
  run["sessionBoundLease"] = sessionBound;
  run["leaseExpiresAtIso8601"] = (now + kRunLeaseDuration).toIso8601();
  run["executingHostId"] = host.hostId;
  run["executingAccountId"] = host.accountId;
  if (!agentBackend.empty()) run["agentBackend"] = agentBackend;
  run["claimedAtIso8601"] = nowText;
  run["lastHeartbeatAtIso8601"] = nowText;
  run["updatedAtIso8601"] = nowText;
  run.erase("releasedAtIso8601");
  context.set(path, documentDataFromValue(run));

  Value answer = leaseAnswer(run, organizationId, runId);
  answer["leaseToken"] = token;
  co_return answer;
}

QCoro::Task<Value> renewRunLease(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string phase = optionalPayloadText(payload, "phase");
  if (!listed(kPhases, phase) || isTerminal(phase)) invalid("phase");
  requireCurrentLease(context, held);
  Value& run = held.run;
  const Instant now = context.clock().now();

  // A control request the executor acted on is settled, unless a newer one came meanwhile.
  if (const std::string acknowledged = optionalPayloadText(payload, "acknowledgedControlRequest");
      !acknowledged.empty()) {
    if (!listed(kControlActions, acknowledged)) invalid("acknowledgedControlRequest");
    const std::string at = optionalPayloadText(payload, "acknowledgedControlRequestedAtIso8601");
    if (textOf(run, "controlRequest") == acknowledged &&
        (at.empty() || at == textOf(run, "controlRequestedAtIso8601"))) {
      run.erase("controlRequest");
      run.erase("controlRequestedAtIso8601");
    }
  }
  run["phase"] = phase;
  run["currentStep"] = boundedText(payload, "currentStep", kMaximumStepLength);
  run["sessionBoundLease"] = optionalPayloadFlag(payload, "sessionBoundLease");
  run["leaseExpiresAtIso8601"] = (now + kRunLeaseDuration).toIso8601();
  run["lastHeartbeatAtIso8601"] = now.toIso8601();
  run["updatedAtIso8601"] = now.toIso8601();
  context.set(held.path, documentDataFromValue(run));
  co_return leaseAnswer(run, held.organizationId, held.runId);
}

QCoro::Task<Value> releaseRunLease(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const bool pause = optionalPayloadFlag(payload, "pauseRequested");
  const bool retainsLocalWork = optionalPayloadFlag(payload, "retainsLocalWork");
  const std::string reason = boundedText(payload, "reason", kMaximumReasonLength);
  const std::string nextBackend = boundedText(payload, "nextAgentBackend", kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  const std::string now = context.clock().now().toIso8601();

  clearHolder(run);
  run["phase"] = pause ? "paused" : "queued";
  // Work left on this Mac can only be finished here: the run waits for it.
  run["recoveryScope"] = retainsLocalWork ? "host" : "run";
  if (retainsLocalWork) run["requestedHostId"] = held.host.hostId;
  if (pause) {
    run["pauseReason"] = reason;
    run["pausedAtIso8601"] = now;
    if (textOf(run, "controlRequest") == "pause") {
      run.erase("controlRequest");
      run.erase("controlRequestedAtIso8601");
    }
  }
  if (!nextBackend.empty()) run["agentBackend"] = nextBackend;
  for (const char* key : {"providerUnavailableReason", "deliveryBlockedReason"}) {
    const std::string given = boundedText(payload, key, kMaximumReasonLength);
    if (given.empty()) {
      run.erase(key);
    } else {
      run[key] = given;
    }
  }
  run["releaseReason"] = reason;
  run["releasedAtIso8601"] = now;
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  co_return Value{{"runId", held.runId},
                  {"phase", textOf(run, "phase")},
                  {"recoveryScope", textOf(run, "recoveryScope")},
                  {"releasedAtIso8601", now}};
}

// Runs an end of a lease once: a repeat with the same lease (token and fence) gets the first
// answer again, marked idempotent, even though the lease is gone by then.
using LeaseEnd = Value (*)(ServerContext&, const Value& payload, HeldLease& held);

Value endLease(ServerContext& context, const Value& payload, std::string callable, LeaseEnd end) {
  HeldLease held = leaseCaller(context, payload);
  const IdempotencyLedger::Key key{
      std::move(callable), ledgerOwner(context.caller()),
      "lease:" + held.runId + ":" + std::to_string(held.fence) + ":" + held.tokenDigest};
  if (std::optional<Value> answered = context.ledger().answer(key)) {
    Value again = std::move(*answered);
    again["idempotent"] = true;
    return again;
  }
  requireCurrentLease(context, held);
  Value answer = end(context, payload, held);
  context.set(held.path, documentDataFromValue(held.run));
  foundation::settleTicketOfEndedRun(context, held.organizationId, held.runId, held.run);
  // The record commits with the run's end, or neither does.
  context.commit([&] { context.ledger().record(key, answer); });
  return answer;
}

Value terminalAnswer(const Value& run, const HeldLease& held, const std::string& atKey,
                     const std::string& at) {
  Value answer{{"runId", held.runId},
               {"ticketId", textOf(run, "ticketId")},
               {"phase", textOf(run, "phase")},
               {"state", textOf(run, "phase")},
               {atKey, at}};
  if (std::string revision = textOf(run, "integratedRevision"); !revision.empty()) {
    answer["integratedRevision"] = std::move(revision);
  }
  return answer;
}

Value failLease(ServerContext& context, const Value& payload, HeldLease& held) {
  const std::string code = boundedText(payload, "failureRivu", kMaximumRevisionLength);
  if (code.empty()) invalid("failureRivu");
  const bool cancelled = optionalPayloadFlag(payload, "cancelled");
  const std::string now = context.clock().now().toIso8601();
  Value& run = held.run;
  clearHolder(run);
  run["phase"] = cancelled ? "cancelled" : "failed";
  run["failureCode"] = code;
  run["failureMessage"] = boundedText(payload, "failureMessage", kMaximumFailureLength);
  run[cancelled ? "cancelledAtIso8601" : "erroredAtIso8601"] = now;
  run.erase("controlRequest");
  run.erase("controlRequestedAtIso8601");
  run["updatedAtIso8601"] = now;
  return terminalAnswer(run, held, "failedAtIso8601", now);
}

Value completeLease(ServerContext& context, const Value& payload, HeldLease& held) {
  const std::string revision = boundedText(payload, "integratedRevision", kMaximumRevisionLength);
  if (revision.empty()) invalid("integratedRevision");
  const auto receipts = payload.find("deliveryReceipts");
  if (receipts != payload.end() && !receipts->is_null()) {
    if (!receipts->is_array()) invalid("deliveryReceipts");
    for (const Value& receipt : *receipts) {
      if (!receipt.is_object()) invalid("deliveryReceipts");
    }
  }
  const auto cleanup = payload.find("completionCleanupContext");
  if (cleanup != payload.end() && !cleanup->is_null() && !cleanup->is_object()) {
    invalid("completionCleanupContext");
  }
  const std::string now = context.clock().now().toIso8601();
  Value& run = held.run;
  clearHolder(run);
  run["phase"] = "completed";
  run["integratedRevision"] = revision;
  for (const char* key : {"mergeRecordId", "mainLaneRevision"}) {
    const std::string given = boundedText(payload, key, kMaximumRevisionLength);
    if (!given.empty()) run[key] = given;
  }
  run["deliveryReceipts"] =
      receipts != payload.end() && receipts->is_array() ? *receipts : Value::array();
  std::string cleanupId;
  if (cleanup != payload.end() && cleanup->is_object()) {
    const std::string mainRevision = textOf(run, "mainLaneRevision");
    cleanupId =
        recordCompletedLaneCleanup(context, held.host, held.organizationId, held.runId, run,
                                   *cleanup, mainRevision.empty() ? revision : mainRevision);
    run["completionCleanupId"] = cleanupId;
  }
  run["completedAtIso8601"] = now;
  // A recorded local integration ends with its run: a later recovery finds it resolved.
  if (const auto local = run.find("localIntegration");
      local != run.end() && local->is_object() && textOf(*local, "state") == "integrated") {
    (*local)["state"] = "completed";
    (*local)["completedAtIso8601"] = now;
  }
  run.erase("controlRequest");
  run.erase("controlRequestedAtIso8601");
  run["updatedAtIso8601"] = now;
  Value answer = terminalAnswer(run, held, "completedAtIso8601", now);
  if (!cleanupId.empty()) {
    answer["completionCleanupId"] = cleanupId;
    answer["completionCleanupState"] = "pending";
  }
  return answer;
}

QCoro::Task<Value> failRun(ServerContext& context, Value payload) {
  co_return endLease(context, payload, "failRun", &failLease);
}

QCoro::Task<Value> completeRun(ServerContext& context, Value payload) {
  co_return endLease(context, payload, "completeRun", &completeLease);
}

QCoro::Task<Value> completeLocalRun(ServerContext& context, Value payload) {
  co_return endLease(context, payload, "completeLocalRun", &completeLease);
}

// Delivery under the lease: checkpoints, the draft pull request, the candidate's validation and
// its readiness, kept on the run where the board and job views read them.

constexpr std::size_t kMaximumSummaryLength = 4000;
constexpr std::size_t kMaximumUrlLength = 2000;

std::string requiredText(const Value& payload, std::string_view key, std::size_t limit) {
  std::string value = boundedText(payload, key, limit);
  if (value.empty()) invalid(key);
  return value;
}

std::vector<std::string> requiredTextList(const Value& payload, std::string_view key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) invalid(key);
  std::vector<std::string> items;
  for (const Value& item : *it) {
    if (!item.is_string()) invalid(key);
    items.push_back(item.get<std::string>());
  }
  return items;
}

// The stored checkpoint of that id, or null.
Value* findCheckpoint(Value& run, const std::string& checkpointId) {
  const auto list = run.find("checkpoints");
  if (list == run.end() || !list->is_array()) return nullptr;
  for (Value& checkpoint : *list) {
    if (textOf(checkpoint, "id") == checkpointId) return &checkpoint;
  }
  return nullptr;
}

Value& requireCheckpoint(Value& run, const std::string& checkpointId) {
  Value* checkpoint = findCheckpoint(run, checkpointId);
  if (!checkpoint) {
    throw CallableError("failed-precondition", "That checkpoint was not reported for the run.");
  }
  return *checkpoint;
}

Value checkpointAnswer(const Value& checkpoint, const std::string& runId, bool idempotent) {
  return Value{{"checkpointId", textOf(checkpoint, "id")},
               {"runId", runId},
               {"sequence", checkpoint.value("sequence", std::int64_t{0})},
               {"branch", textOf(checkpoint, "branch")},
               {"commitSha", textOf(checkpoint, "commitSha")},
               {"pushedToRemote", flagOf(checkpoint, "pushedToRemote")},
               {"createdAtIso8601", textOf(checkpoint, "createdAtIso8601")},
               {"idempotent", idempotent}};
}

QCoro::Task<Value> checkpointRun(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string checkpointId = requiredIdentifier(payload, "checkpointId");
  const std::string branch = requiredText(payload, "branch", kMaximumRevisionLength);
  const std::string commitSha = requiredText(payload, "commitSha", kMaximumRevisionLength);
  const std::string baseCommitSha = boundedText(payload, "baseCommitSha", kMaximumRevisionLength);
  const std::string message = boundedText(payload, "message", kMaximumMessageLength);
  const std::vector<std::string> paths = requiredTextList(payload, "paths");
  const auto handoff = payload.find("handoff");
  if (handoff != payload.end() && !handoff->is_null() && !handoff->is_object()) invalid("handoff");
  const bool pushed = optionalPayloadFlag(payload, "pushedToRemote");
  const std::string acknowledged =
      optionalPayloadText(payload, "acknowledgedSteeringInstructionId");
  requireCurrentLease(context, held);
  Value& run = held.run;
  const std::string now = context.clock().now().toIso8601();

  // The instruction the checkpoint carried out is settled, unless a newer one replaced it.
  if (!acknowledged.empty() && textOf(run, "steeringInstructionId") == acknowledged) {
    for (const char* key : {"steeringInstructionId", "steeringInstruction", "steeringProvider"}) {
      run.erase(key);
    }
  }
  Value answer;
  if (Value* known = findCheckpoint(run, checkpointId)) {
    // A repeated report: one id names one commit.
    if (textOf(*known, "commitSha") != commitSha || textOf(*known, "branch") != branch) {
      throw CallableError("already-exists", "That checkpoint was reported with another commit.");
    }
    if (pushed) (*known)["pushedToRemote"] = true;
    answer = checkpointAnswer(*known, held.runId, true);
  } else {
    if (!run.contains("checkpoints") || !run["checkpoints"].is_array()) {
      run["checkpoints"] = Value::array();
    }
    Value checkpoint{{"id", checkpointId},
                     {"sequence", static_cast<std::int64_t>(run["checkpoints"].size())},
                     {"branch", branch},
                     {"commitSha", commitSha}};
    if (!baseCommitSha.empty()) checkpoint["baseCommitSha"] = baseCommitSha;
    checkpoint["message"] = message;
    checkpoint["paths"] = paths;
    checkpoint["createdByHostId"] = held.host.hostId;
    checkpoint["createdAtIso8601"] = now;
    if (handoff != payload.end() && handoff->is_object()) checkpoint["handoff"] = *handoff;
    checkpoint["pushedToRemote"] = pushed;
    answer = checkpointAnswer(checkpoint, held.runId, false);
    run["checkpoints"].push_back(std::move(checkpoint));
  }
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  co_return answer;
}

Value draftPullRequestAnswer(const Value& run, const std::string& runId, bool idempotent) {
  return Value{{"runId", runId},
               {"checkpointId", textOf(run, "draftPullRequestCheckpointId")},
               {"providerRepositoryId", textOf(run, "draftPullRequestProviderRepositoryId")},
               {"pullRequestNumber", run.value("draftPullRequestNumber", std::int64_t{0})},
               {"pullRequestUrl", textOf(run, "draftPullRequestUrl")},
               {"headBranch", textOf(run, "draftPullRequestHeadBranch")},
               {"headSha", textOf(run, "draftPullRequestHeadSha")},
               {"baseBranch", textOf(run, "draftPullRequestBaseBranch")},
               {"state", textOf(run, "draftPullRequestState")},
               {"openedAtIso8601", textOf(run, "draftPullRequestOpenedAtIso8601")},
               {"leaseFence", run.value("draftPullRequestRecordedLeaseFence", std::int64_t{0})},
               {"recordedAtIso8601", textOf(run, "draftPullRequestRecordedAtIso8601")},
               {"idempotent", idempotent}};
}

QCoro::Task<Value> recordDraftPullRequest(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string checkpointId = requiredIdentifier(payload, "checkpointId");
  const std::string repository =
      requiredText(payload, "providerRepositoryId", kMaximumRevisionLength);
  const auto number = payload.find("pullRequestNumber");
  if (number == payload.end() || !number->is_number_integer() || number->get<std::int64_t>() <= 0) {
    invalid("pullRequestNumber");
  }
  const std::string url = requiredText(payload, "pullRequestUrl", kMaximumUrlLength);
  const std::string headBranch = requiredText(payload, "headBranch", kMaximumRevisionLength);
  const std::string headSha = requiredText(payload, "headSha", kMaximumRevisionLength);
  const std::string baseBranch = requiredText(payload, "baseBranch", kMaximumRevisionLength);
  const std::string state = requiredText(payload, "state", kMaximumRevisionLength);
  if (state != "draft" && state != "open") invalid("state");
  const auto openedAt = parseIso8601(optionalPayloadText(payload, "openedAtIso8601"));
  if (!openedAt) invalid("openedAtIso8601");
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCheckpoint(run, checkpointId);

  if (textOf(run, "draftPullRequestCheckpointId") == checkpointId &&
      run.value("draftPullRequestNumber", std::int64_t{0}) == number->get<std::int64_t>() &&
      textOf(run, "draftPullRequestHeadSha") == headSha &&
      textOf(run, "draftPullRequestState") == state) {
    co_return draftPullRequestAnswer(run, held.runId, true);
  }
  const std::string now = context.clock().now().toIso8601();
  run["draftBranch"] = headBranch;
  run["draftPullRequestNumber"] = number->get<std::int64_t>();
  run["draftPullRequestUrl"] = url;
  run["draftPullRequestProviderRepositoryId"] = repository;
  run["draftPullRequestCheckpointId"] = checkpointId;
  run["draftPullRequestHeadBranch"] = headBranch;
  run["draftPullRequestHeadSha"] = headSha;
  run["draftPullRequestBaseBranch"] = baseBranch;
  run["draftPullRequestState"] = state;
  run["draftPullRequestOpenedAtIso8601"] = openedAt->toIso8601();
  run["draftPullRequestRecordedByHostId"] = held.host.hostId;
  run["draftPullRequestRecordedByHostSessionId"] = held.host.sessionId;
  run["draftPullRequestRecordedLeaseFence"] = held.fence;
  run["draftPullRequestRecordedAtIso8601"] = now;
  run.erase("draftPullRequestClosedAtIso8601");
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  co_return draftPullRequestAnswer(run, held.runId, false);
}

// The run fields a validation sets; readiness and integration of an earlier candidate go with
// it.
constexpr std::array<const char*, 4> kCandidateDeliveryKeys = {
    "candidateReadyId", "candidateReadyAtIso8601", "integrationVerificationId",
    "integrationVerifiedAtIso8601"};

Value validationAnswer(const Value& run, const std::string& runId, bool idempotent) {
  return Value{{"validationId", textOf(run, "candidateValidationId")},
               {"runId", runId},
               {"checkpointId", textOf(run, "candidateCheckpointId")},
               {"candidateRevision", textOf(run, "candidateRevision")},
               {"validationLaneRevision", textOf(run, "candidateValidationLaneRevision")},
               {"status", "passed"},
               {"digest", textOf(run, "candidateValidationDigest")},
               {"validatedAtIso8601", textOf(run, "candidateValidatedAtIso8601")},
               {"idempotent", idempotent}};
}

QCoro::Task<Value> recordCandidateValidation(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  const std::string validationId = requiredIdentifier(payload, "validationId");
  const std::string checkpointId = requiredIdentifier(payload, "checkpointId");
  const std::string candidate = requiredText(payload, "candidateRevision", kMaximumRevisionLength);
  const std::string base = boundedText(payload, "baseRevision", kMaximumRevisionLength);
  const std::string laneRevision =
      requiredText(payload, "validationLaneRevision", kMaximumRevisionLength);
  if (optionalPayloadText(payload, "laneKind") != "validation") invalid("laneKind");
  // Only a passed validation makes a candidate.
  if (!optionalPayloadFlag(payload, "passed")) invalid("passed");
  const bool previewAfterMerge = optionalPayloadFlag(payload, "previewAfterMerge");
  const std::vector<std::string> stepKeys = requiredTextList(payload, "stepKeys");
  const auto checks = payload.find("checkResults");
  if (checks == payload.end() || !checks->is_array()) invalid("checkResults");
  const std::string summary = boundedText(payload, "summary", kMaximumSummaryLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  if (textOf(requireCheckpoint(run, checkpointId), "commitSha") != candidate) {
    throw CallableError("failed-precondition",
                        "The candidate revision is not the checkpoint's commit.");
  }

  // The digest covers what was validated, so a repeat is recognised and a change is not hidden.
  const Value validated{{"validationId", validationId},
                        {"runId", held.runId},
                        {"checkpointId", checkpointId},
                        {"candidateRevision", candidate},
                        {"baseRevision", base},
                        {"validationLaneRevision", laneRevision},
                        {"previewAfterMerge", previewAfterMerge},
                        {"stepKeys", stepKeys},
                        {"checkResults", *checks},
                        {"summary", summary}};
  const std::string digest = sha256Hex(validated.dump());
  if (textOf(run, "candidateValidationId") == validationId) {
    if (!sameDigest(textOf(run, "candidateValidationDigest"), digest)) {
      throw CallableError("already-exists", "That validation was recorded with other results.");
    }
    co_return validationAnswer(run, held.runId, true);
  }
  const std::string now = context.clock().now().toIso8601();
  for (const char* key : kCandidateDeliveryKeys) run.erase(key);
  run["candidateValidationId"] = validationId;
  run["candidateCheckpointId"] = checkpointId;
  run["candidateRevision"] = candidate;
  run["candidateBaseRevision"] = base;
  run["candidateValidationLaneRevision"] = laneRevision;
  run["candidateValidationDigest"] = digest;
  run["candidateValidationSummary"] = summary;
  run["candidateValidationStepKeys"] = stepKeys;
  run["candidateValidationCheckResults"] = *checks;
  run["candidateValidatedAtIso8601"] = now;
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  co_return validationAnswer(run, held.runId, false);
}

// The run's current candidate, when the payload names it.
void requireCurrentCandidate(const Value& run, const Value& payload) {
  const std::string validationId = requiredIdentifier(payload, "candidateValidationId");
  if (textOf(run, "candidateValidationId") != validationId) {
    throw CallableError("failed-precondition", "That validation is no longer the run's candidate.");
  }
}

// Merge now when the run's policy is automatic, its requester asked to merge when ready, or a
// member authorized the merge; otherwise a member reviews first.
bool mergeAuthorized(const Value& run) {
  const std::string policy = text::toLower(text::trim(textOf(run, "mergePolicy")));
  const bool automatic =
      policy == "automatic" || policy == "auto" || policy == "automerge" || policy == "auto_merge";
  return automatic || flagOf(run, "mergeWhenReady") || !textOf(run, "mergeAuthorizationId").empty();
}

Value readinessAnswer(const Value& run, const std::string& runId) {
  Value answer{
      {"runId", runId},
      {"ticketId", textOf(run, "ticketId")},
      {"candidateValidationId", textOf(run, "candidateValidationId")},
      {"integrationVerificationId", textOf(run, "integrationVerificationId")},
      {"candidateReadyId", textOf(run, "candidateReadyId")},
      {"candidateRevision", textOf(run, "candidateRevision")},
      {"mergePolicy", textOf(run, "mergePolicy").empty() ? "review" : textOf(run, "mergePolicy")},
      {"disposition", mergeAuthorized(run) ? "mergeAuthorized" : "review"}};
  if (const auto number = run.find("draftPullRequestNumber");
      number != run.end() && number->is_number_integer()) {
    answer["pullRequestNumber"] = *number;
    answer["pullRequestUrl"] = textOf(run, "draftPullRequestUrl");
  }
  answer["readyAtIso8601"] = textOf(run, "candidateReadyAtIso8601");
  return answer;
}

bool markCandidateReady(Value& run, Instant now) {
  if (!textOf(run, "candidateReadyId").empty()) return false;
  // Named by the validation's digest, so a repeat finds the same readiness.
  const std::string digest = textOf(run, "candidateValidationDigest");
  const std::string at = now.toIso8601();
  run["candidateReadyId"] = "candidate-ready-" + digest.substr(0, 32);
  run["candidateReadyAtIso8601"] = at;
  run["integrationVerificationId"] = "integration-verification-" + digest.substr(0, 32);
  run["integrationVerifiedAtIso8601"] = at;
  run["updatedAtIso8601"] = at;
  return true;
}

QCoro::Task<Value> prepareRunPullRequest(ServerContext& context, Value payload) {
  HeldLease held = leaseCaller(context, payload);
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  const auto retirement = payload.find("ticketLaneRetirement");
  if (retirement == payload.end() || !retirement->is_object() ||
      textOf(*retirement, "state") != "retired" || textOf(*retirement, "branch").empty() ||
      textOf(*retirement, "revision").empty()) {
    invalid("ticketLaneRetirement");
  }
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, payload);
  // The lane retires at the candidate: anything else would deliver an unvalidated revision.
  if (textOf(*retirement, "revision") != textOf(run, "candidateRevision")) {
    throw CallableError("failed-precondition",
                        "The ticket lane was retired at another revision than the candidate.");
  }
  if (markCandidateReady(run, context.clock().now())) {
    run["ticketLaneRetiredBranch"] = textOf(*retirement, "branch");
    run["ticketLaneRetiredRevision"] = textOf(*retirement, "revision");
    context.set(held.path, documentDataFromValue(run));
  }
  co_return readinessAnswer(run, held.runId);
}

// The result of the candidate's merge as the run keeps it.
Value integrationAnswer(const Value& run, const std::string& runId, bool idempotent) {
  const auto kept = run.find("pullRequestIntegration");
  const Value record = kept != run.end() && kept->is_object() ? *kept : Value::object();
  return Value{{"runId", runId},
               {"ticketId", textOf(run, "ticketId")},
               {"candidateValidationId", textOf(record, "candidateValidationId")},
               {"integrationVerificationId", textOf(run, "integrationVerificationId")},
               {"mergeRecordId", textOf(record, "mergeRecordId")},
               {"defaultBranchTipRecordId", textOf(record, "defaultBranchTipRecordId")},
               {"noSourceChange", false},
               {"mergeMethod", textOf(record, "mergeMethod")},
               {"pullRequestNumber", record.value("pullRequestNumber", std::int64_t{0})},
               {"mergeCommitSha", textOf(record, "mergeCommitSha")},
               {"defaultBranch", textOf(record, "defaultBranch")},
               {"defaultBranchRevision", textOf(record, "defaultBranchRevision")},
               {"mergedAtIso8601", textOf(record, "mergedAtIso8601")},
               {"idempotent", idempotent}};
}

// The merge of the validated candidate, kept on the run where its views read it, and on its
// ticket and the ticket's card.
void recordPullRequestMerge(ServerContext& context, HeldLease& held, const Value& record,
                            const std::string& now) {
  Value& run = held.run;
  run["pullRequestIntegration"] = record;
  run["mergeRecordId"] = record["mergeRecordId"];
  run["mergeResult"] = "merged";
  run["defaultBranchRevision"] = record["defaultBranchRevision"];
  run["defaultBranchRevisionAuthority"] = "codeHost";
  run["defaultBranchTipRecordId"] = record["defaultBranchTipRecordId"];
  run["mergedAtIso8601"] = now;
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));

  const std::string projectId = textOf(run, "projectId");
  const std::string ticketId = textOf(run, "ticketId");
  const std::string path = foundation::ticketPath(held.organizationId, projectId, ticketId);
  const auto stored = context.get(path);
  if (!stored) return;
  Value ticket = toValue(*stored);
  ticket["id"] = ticketId;
  ticket["status"] = "merged";
  ticket["mergeRecordId"] = record["mergeRecordId"];
  ticket["mergedAtIso8601"] = now;
  ticket["updatedAtIso8601"] = now;
  context.set(path, documentDataFromValue(ticket));
  foundation::BoardProjection(context, held.organizationId, projectId).place(ticket);
}

// A candidate waiting for review answers as its readiness; an authorized one is merged through
// the code host, once: a repeat answers the recorded merge without asking the code host again.
QCoro::Task<Value> integrateRunPullRequest(ServerContext& context, Value payload,
                                           std::shared_ptr<CodeHostClient> codeHost) {
  HeldLease held = leaseCaller(context, payload);
  requiredText(payload, "idempotencyKey", kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, payload);
  if (textOf(run, "candidateReadyId").empty()) {
    throw CallableError("failed-precondition", "The candidate was not prepared for delivery.");
  }
  if (!mergeAuthorized(run)) co_return readinessAnswer(run, held.runId);
  const std::string validationId = textOf(run, "candidateValidationId");
  if (const auto kept = run.find("pullRequestIntegration");
      kept != run.end() && kept->is_object() &&
      textOf(*kept, "candidateValidationId") == validationId) {
    co_return integrationAnswer(run, held.runId, true);
  }
  if (!textOf(run, "mergeRecordId").empty()) {
    throw CallableError("failed-precondition", "The run was already integrated another way.");
  }
  CodeHostClient& host = code_host::requireCodeHost(codeHost, "merge the pull request");
  const code_host::ConnectedRepository repository =
      code_host::connectedRepository(context, held.organizationId, textOf(run, "projectId"));
  const auto recorded = run.find("draftPullRequestNumber");
  const std::int64_t number =
      recorded != run.end() && recorded->is_number_integer() ? recorded->get<std::int64_t>() : 0;
  if (number <= 0) {
    throw CallableError("failed-precondition", "No pull request was recorded for the candidate.");
  }
  if (textOf(run, "draftPullRequestProviderRepositoryId") != repository.providerRepositoryId) {
    throw CallableError("failed-precondition",
                        "The pull request belongs to another repository than the project's.");
  }
  const std::string baseBranch = textOf(run, "draftPullRequestBaseBranch");
  if (!repository.defaultBranch.empty() && baseBranch != repository.defaultBranch) {
    throw CallableError("failed-precondition",
                        "The pull request does not target the repository's default branch.");
  }
  const auto ticket = context.get(foundation::ticketPath(
      held.organizationId, textOf(run, "projectId"), textOf(run, "ticketId")));
  const std::string title = ticket ? textOf(toValue(*ticket), "title") : "";
  CodeHostMergeRequest request{.installationId = repository.installationId,
                               .repositoryId = repository.providerRepositoryId,
                               .pullRequestNumber = number,
                               .headSha = textOf(run, "candidateRevision"),
                               .baseBranch = baseBranch,
                               .commitTitle = title};
  // Merged exactly at the validated revision: the code host refuses when the head moved on.
  auto merging = host.mergePullRequest(std::move(request));
  const CodeHostMergeResult merged = co_await std::move(merging);

  const std::string now = context.clock().now().toIso8601();
  const std::string suffix = sha256Hex(validationId + ":" + merged.mergeCommitSha).substr(0, 32);
  const Value record{{"candidateValidationId", validationId},
                     {"mergeRecordId", "merge-" + suffix},
                     {"defaultBranchTipRecordId", "tip-" + suffix},
                     {"mergeMethod", merged.mergeMethod},
                     {"pullRequestNumber", number},
                     {"mergeCommitSha", merged.mergeCommitSha},
                     {"defaultBranch", baseBranch},
                     // A squash merge puts exactly this commit on the default branch.
                     {"defaultBranchRevision", merged.mergeCommitSha},
                     {"mergedAtIso8601", now}};
  recordPullRequestMerge(context, held, record, now);
  co_return integrationAnswer(held.run, held.runId, false);
}

}  // namespace run_lease

FunctionModule runLeaseFunctions() {
  using namespace run_lease;
  return [](FunctionRegistry& registry) {
    // A repeated claim (same key) gets its first answer again, marked idempotent.
    registry.addCallable("claimRun", &claimRun, CallableOptions{.idempotent = true});
    registry.addCallable("renewRunLease", &renewRunLease);
    registry.addCallable("releaseRunLease", &releaseRunLease);
    registry.addCallable("failRun", &failRun);
    registry.addCallable("completeRun", &completeRun);
    registry.addCallable("completeLocalRun", &completeLocalRun);
    registry.addCallable("checkpointRun", &checkpointRun);
    registry.addCallable("recordDraftPullRequest", &recordDraftPullRequest);
    registry.addCallable("recordCandidateValidation", &recordCandidateValidation);
    registry.addCallable("prepareRunPullRequest", &prepareRunPullRequest);
    registry.addCallable("integrateRunPullRequest", [codeHost = registry.environment().codeHost](
                                                        ServerContext& context, Value payload) {
      return integrateRunPullRequest(context, std::move(payload), codeHost);
    });
  };
}

}  // namespace trevix

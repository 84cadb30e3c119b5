#include "backend/embedded/server/functions/run_lease_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kLeaseTokenBytes = 32;
constexpr std::size_t kMaximumStepLength = 500;      // UTF-16 code units
constexpr std::size_t kMaximumReasonLength = 900;    // as the executor cuts it
constexpr std::size_t kMaximumFailureLength = 3500;  // as the executor cuts it
constexpr std::size_t kMaximumRevisionLength = 200;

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

struct HeldLease {
  AuthenticatedHost host;
  std::string organizationId;
  std::string runId;
  std::string path;
  std::int64_t fence = 0;
  std::string tokenDigest;
  Value run;
};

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

}  // namespace

FunctionModule runLeaseFunctions() {
  return [](FunctionRegistry& registry) {
    // A repeated claim (same key) gets its first answer again, marked idempotent.
    registry.addCallable("claimRun", &claimRun, CallableOptions{.idempotent = true});
    registry.addCallable("renewRunLease", &renewRunLease);
    registry.addCallable("releaseRunLease", &releaseRunLease);
    registry.addCallable("failRun", &failRun);
    registry.addCallable("completeRun", &completeRun);
    registry.addCallable("completeLocalRun", &completeLocalRun);
  };
}

}  // namespace trevix

/*
 * Gives one host at a time the right to execute a run and keeps what that host reports on the run
 * document. A claim raises the run's fence and hands out a random token, of which the run stores
 * the digest. Later calls build a HeldLease from the caller's identity, token and fence, and
 * requireCurrentLease then loads the run into it and compares them, so it has to come before
 * held.run is used. Delivery goes in order: a reported checkpoint, its pull request and
 * validation, readiness, then the merge. Failing or completing clears the holder, settles the
 * ticket and leaves an answer in the ledger for repeats.
 */
#include "backend/embedded/server/functions/run_lease_functions.h"

#include "backend/embedded/server/functions/run_lease_p.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/run_lease_callables.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/code_host_delivery.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_ticket_settlement.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace run_lease {

// 32 random bytes are 256 bits, so a token cannot be found by guessing, and a plain SHA-256 digest
// without salt is enough to store for it.
constexpr std::size_t kRunLeaseTokenBytes = 32;
constexpr std::size_t kMaximumStepLength = 500;      // UTF-16 code units
constexpr std::size_t kMaximumReasonLength = 900;    // as the executor cuts it
constexpr std::size_t kMaximumFailureLength = 3500;  // as the executor cuts it

// The phases a renewal may name are checked against this list. The last three are known but ended,
// and renewRunLease refuses them separately, which leaves 14 that a host can report; ending a run
// has its own calls.
constexpr std::array<std::string_view, 17> kPhases = {
    "waitingForHost",   "queued",        "claimed",     "planning",
    "working",          "checkpointing", "integrating", "reviewing",
    "changesRequested", "validating",    "previewing",  "awaitingMergeAuthorization",
    "publishing",       "paused",        "completed",   "failed",
    "cancelled"};
// Used to check what a host acknowledges. controlTicketRun stores "pause" and "cancel" as
// requests; acknowledging another listed action is accepted and simply does not match those.
constexpr std::array<std::string_view, 4> kControlActions = {"pause", "resume", "cancel",
                                                             "removeFromQueue"};
// The lease fields of a run document; a release or an end clears them (the fence stays, so the
// next claim's fence is higher).
constexpr std::array<const char*, 8> kHolderKeys = {
    "leaseHostId",       "leaseAccountId",        "leaseSessionId",  "leaseTokenDigest",
    "sessionBoundLease", "leaseExpiresAtIso8601", "executingHostId", "executingAccountId"};

// The size is a template parameter so that the phase and the action list share one search. The
// match is exact, including upper and lower case.
template <std::size_t N>
bool runLeaseListed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view known : names) {
    if (known == name) return true;
  }
  return false;
}

// An empty or unknown phase counts as still running, so a run without a stored phase can be
// claimed and is not mistaken for an ended one.
bool isTerminal(std::string_view phase) {
  return phase == "completed" || phase == "failed" || phase == "cancelled";
}

[[noreturn]] void invalid(std::string_view key) {
  throw CallableError(std::string(backend_code::kInvalidArgument),
                      "\"" + std::string(key) + "\" is missing or invalid.");
}

// A request field the contract read but this callable's rule refuses.
[[noreturn]] void invalidField(std::string_view expected, std::string_view key) {
  throw CallableError(std::string(backend_code::kInvalidArgument),
                      "expected " + std::string(expected) + " at payload." + std::string(key));
}

// Answers "aborted", which tells the host that its claim is gone, while a run in the wrong state
// answers "failed precondition". Keep the two apart, since a host has to stop work on the first.
[[noreturn]] void leaseLost(std::string message) {
  throw CallableError(std::string(backend_code::kAborted), std::move(message));
}

std::string runPath(const std::string& organizationId, const std::string& runId) {
  return contract::runPath(organizationId, runId);
}

std::string textOf(const Value& map, std::string_view key) {
  return storedText(map, key);
}

bool flagOf(const Value& map, std::string_view key) {
  return storedFlag(map, key);
}

// A stored text, or absent when it is missing or empty.
std::optional<std::string> presentText(const Value& map, std::string_view key) {
  std::string value = textOf(map, key);
  if (value.empty()) return std::nullopt;
  return value;
}

// A missing or unreadable time becomes the default Instant, not an error. Where the difference
// matters, parse the text directly, as holdsLiveLease does for the expiry.
Instant storedInstant(const Value& map, std::string_view key) {
  return parseIso8601(textOf(map, key)).value_or(Instant{});
}

// The fence is the lease's generation number. claimRunNow adds one for each new claim and
// clearHolder leaves it alone, so a host that claimed at fence 4 no longer matches once another
// claim has made it 5.
std::int64_t fenceOf(const Value& run) {
  return storedInteger(run, "leaseFence");
}

// A text of the payload, trimmed and cut to `limit` code units; "" when absent or null.
std::string boundedText(const Value& payload, std::string_view key, std::size_t limit) {
  return text::utf16Prefix(optionalPayloadText(payload, key), limit);
}

// Whether the run's current lease still binds it: a session-bound one while its session is the
// holder host's registered session, a clock-bound one until its expiry.
bool holdsLiveLease(ServerContext& context, const Value& run, Instant now) {
  // clearHolder removes the session id, so its absence means that the run was released, ended or
  // not claimed yet.
  const std::string sessionId = textOf(run, "leaseSessionId");
  if (sessionId.empty()) return false;
  // The expiry time is ignored in this branch even though it is stored. Such a lease outlives a
  // long pause between renewals, but ends at once when the host registers another session or its
  // device is no longer active.
  if (flagOf(run, "sessionBoundLease")) {
    const auto device =
        context.get(hostDevicePath(textOf(run, "leaseAccountId"), textOf(run, "leaseHostId")));
    if (!device) return false;
    const Value holder = toValue(*device);
    return textOf(holder, "status") == "active" && textOf(holder, "activeSessionId") == sessionId;
  }
  // An unreadable expiry counts as expired, and so does one equal to now: a lease until 12:00:00
  // is already gone at 12:00:00. Otherwise a damaged time would block the run for good.
  const auto expiry = parseIso8601(textOf(run, "leaseExpiresAtIso8601"));
  return expiry && *expiry > now;
}

// Changes only the value in memory and leaves the phase alone. A caller must set the new phase and
// store the run itself, or the document would show a working phase without a holder.
void clearHolder(Value& run) {
  for (const char* key : kHolderKeys) run.erase(key);
}

// The lease state every claim and renewal answers, from the stored run.
contract::RunLeaseState leaseStateOf(const Value& run) {
  // Pending control requests and steering instructions travel in this state, so a host learns of
  // them by claiming or renewing and needs no other call.
  contract::RunLeaseState state{.leaseExpiresAt = storedInstant(run, "leaseExpiresAtIso8601"),
                                .phase = textOf(run, "phase"),
                                .sessionBoundLease = flagOf(run, "sessionBoundLease"),
                                .mergeWhenReady = flagOf(run, "mergeWhenReady"),
                                .controlRequest = presentText(run, "controlRequest")};
  if (const auto at = presentText(run, "controlRequestedAtIso8601")) {
    state.controlRequestedAt = parseIso8601(*at);
  }
  state.steeringInstructionId = presentText(run, "steeringInstructionId");
  state.steeringInstruction = presentText(run, "steeringInstruction");
  state.steeringProvider = presentText(run, "steeringProvider");
  return state;
}

// Establishes who is calling and what lease they say they have, without looking at the run.
// held.run stays empty until requireCurrentLease fills it, so a handler that skips that step would
// work on an empty document.
HeldLease leaseCaller(ServerContext& context, const contract::RunLeaseHold& hold) {
  HeldLease held;
  held.organizationId = hold.organizationId;
  held.runId = hold.runId;
  requireActiveMember(context, held.organizationId);
  held.host = requireRegisteredHost(context, hold.launch);
  // The run stores the digest and not the token, so the token that came with the request is hashed
  // here once for the comparison.
  held.tokenDigest = sha256Hex(hold.leaseToken);
  held.fence = hold.fence;
  held.path = runPath(held.organizationId, held.runId);
  return held;
}

Value loadRun(ServerContext& context, const std::string& path) {
  const std::optional<DocumentData> stored = context.get(path);
  if (!stored) throw CallableError(std::string(backend_code::kNotFound), "The run does not exist.");
  return toValue(*stored);
}

// The run, when the caller's lease is its current, live lease.
void requireCurrentLease(ServerContext& context, HeldLease& held) {
  // The loaded run stays in held, and the handlers edit and store this same copy.
  held.run = loadRun(context, held.path);
  const Value& run = held.run;
  // All four must agree. The fence alone could be guessed, and host and session alone would also
  // fit an earlier claim by the same host; the token ties the call to the one claim that was
  // answered with it. A run that was released or ended has none of the holder fields left and
  // fails here too.
  if (fenceOf(run) != held.fence || textOf(run, "leaseHostId") != held.host.hostId ||
      textOf(run, "leaseSessionId") != held.host.sessionId ||
      !sameDigest(textOf(run, "leaseTokenDigest"), held.tokenDigest)) {
    leaseLost("That run lease was replaced or released; another claim holds the run now.");
  }
  if (isTerminal(textOf(run, "phase"))) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The run has already ended.");
  }
  // Matching fields are not enough. A lease can run out without anyone else claiming the run, and
  // then the old holder has to claim again instead of carrying on.
  if (!holdsLiveLease(context, run, context.clock().now())) {
    leaseLost("That run lease expired before it was renewed.");
  }
}

// The ticket's host work entry follows its run's lease in the same commit, so the board shows
// the host that holds the run now: a claimed or waiting run's entry is replaced, a paused one's
// removed.
void refreshHostWork(ServerContext& context, const std::string& organizationId,
                     const std::string& runId, const Value& run) {
  const std::string projectId = textOf(run, "projectId");
  const std::string ticketId = textOf(run, "ticketId");
  // The board entry is an extra, so a run without a project or ticket, or one whose ticket is
  // gone, ends quietly here and the change of the lease itself still stands.
  if (projectId.empty() || ticketId.empty()) return;
  const auto stored = context.get(foundation::ticketPath(organizationId, projectId, ticketId));
  if (!stored) return;
  Value ticket = toValue(*stored);
  // The ticket may have moved on to a newer run. Writing the entry anyway would show this old
  // run's host on a card that belongs to the other one.
  if (textOf(ticket, "currentRunId") != runId) return;
  // The id is filled in from the path, so the projection has it even when the stored ticket
  // carries no id field.
  ticket["id"] = ticketId;
  foundation::BoardProjection board(context, organizationId, projectId);
  // The callers pass runs that are claimed, queued or paused. An ended run does not come through
  // here; its ticket is dealt with by settleTicketOfEndedRun.
  if (textOf(run, "phase") == "paused") {
    board.removeHostWork(ticketId);
  } else {
    board.setHostWork(ticket, run);
  }
}

// Claims the run for the host now: the checks of its phase and holder, then the new lease.
contract::ClaimRunLease::Answer claimRunNow(ServerContext& context, const AuthenticatedHost& host,
                                            Value& run, const std::string& organizationId,
                                            const std::string& runId,
                                            const std::string& agentBackend, bool sessionBound) {
  // The checks all come before the first edit of the run, so a refused claim leaves both the
  // document and the caller's copy unchanged.
  const std::string path = runPath(organizationId, runId);
  const std::string phase = textOf(run, "phase");
  const Instant now = context.clock().now();
  if (isTerminal(phase)) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The run has already ended.");
  }
  if (phase == "paused") {
    throw CallableError(std::string(backend_code::kFailedPrecondition), "The run is paused.");
  }
  // This also refuses the host that holds the lease itself when it asks with a new key. A lost
  // answer is recovered by repeating the old key, which claimRun handles before it gets here.
  if (holdsLiveLease(context, run, now)) {
    leaseLost("The run is held by another host or session.");
  }
  // releaseRunLease sets requestedHostId when unfinished work stayed on a Mac. An empty value lets
  // any registered host take the run.
  if (const std::string requested = textOf(run, "requestedHostId");
      !requested.empty() && requested != host.hostId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The run is waiting for another Mac.");
  }
  // The start window matters only while the run waits. A deadline equal to now has passed, and a
  // missing or unreadable one sets no limit.
  if (phase == "waitingForHost" || phase == "queued") {
    const auto deadline = parseIso8601(textOf(run, "startDeadlineAtIso8601"));
    if (deadline && *deadline <= now) {
      // This is an answer and not an exception, so claimRun records it and a repeat with the same
      // key gets the same refusal. The thrown errors above leave no record, and the same key can
      // be tried again.
      return {.refusal = contract::ClaimRunLease::Refusal{
                  .reasonCode = "ticket_start_expired",
                  .reason = "The ticket's start window ended before a Mac claimed it."}};
    }
  }

  const std::string token = base64UrlEncode(secureRandomBytes(kRunLeaseTokenBytes));
  const std::string nowText = now.toIso8601();
  clearHolder(run);
  run["phase"] = "claimed";
  run["leaseHostId"] = host.hostId;
  run["leaseAccountId"] = host.accountId;
  run["leaseSessionId"] = host.sessionId;
  // clearHolder kept the old fence, so this continues the count: a run last held at fence 3 is
  // claimed at 4, and calls that still carry 3 fail in requireCurrentLease.
  run["leaseFence"] = fenceOf(run) + 1;
  run["leaseTokenDigest"] = sha256Hex(token);
  run["sessionBoundLease"] = sessionBound;
  // Stored for session-bound leases as well, because a later renewal may turn the lease into a
  // clock-bound one, which then depends on an expiry.
  run["leaseExpiresAtIso8601"] = (now + kRunLeaseDuration).toIso8601();
  run["executingHostId"] = host.hostId;
  run["executingAccountId"] = host.accountId;
  // Without a backend from this host the run keeps the one it had, for example the
  // nextAgentBackend that the last release chose.
  if (!agentBackend.empty()) run["agentBackend"] = agentBackend;
  run["claimedAtIso8601"] = nowText;
  run["lastHeartbeatAtIso8601"] = nowText;
  run["updatedAtIso8601"] = nowText;
  // The run has a holder again, so the time of the last release would contradict its phase.
  run.erase("releasedAtIso8601");
  context.set(path, documentDataFromValue(run));
  refreshHostWork(context, organizationId, runId, run);

  // The plain token is given out here; the run document holds just its digest, so it cannot be
  // read back from there.
  return {.refusal = std::nullopt,
          .lease = {.organizationId = organizationId,
                    .projectId = textOf(run, "projectId"),
                    .runId = runId,
                    .ticketId = textOf(run, "ticketId"),
                    .hostId = host.hostId,
                    .sessionId = host.sessionId,
                    .leaseToken = token,
                    .fence = fenceOf(run),
                    .state = leaseStateOf(run),
                    .idempotent = false,
                    .agentBackend = presentText(run, "agentBackend")}};
}

// Whether a claim's answer holds the run's current lease: its fence and token, still binding.
bool answersCurrentLease(ServerContext& context, const Value& answered, const Value& run,
                         Instant now) {
  // A recorded refusal has no token and so holds no lease. claimRun tests for that case first,
  // since it answers refusals again.
  const auto token = answered.find("leaseToken");
  if (token == answered.end() || !token->is_string()) return false;
  // The fence is compared first as the cheap test. Fence and token show that no later claim came,
  // and holdsLiveLease shows that the lease has not lapsed since; without it a repeat would hand
  // back a token that the next renewal refuses.
  return storedInteger(answered, "fence") == fenceOf(run) &&
         sameDigest(textOf(run, "leaseTokenDigest"), sha256Hex(token->get<std::string>())) &&
         holdsLiveLease(context, run, now);
}

// Access is checked before the ledger is asked, so a member or host that lost its rights cannot
// fetch an old answer, and with it a token, by repeating the key.
contract::ClaimRunLease::Answer claimRun(ServerContext& context,
                                         contract::ClaimRunLease::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string& runId = request.runId;
  // Function name and caller are part of the key, so two callers who happen to choose the same
  // idempotency key do not see each other's answers.
  const IdempotencyLedger::Key key{std::string(contract::ClaimRunLease::kName),
                                   ledgerOwner(context.caller()),
                                   checkedIdempotencyKey(request.idempotencyKey)};
  requireActiveMember(context, organizationId);
  const AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const std::string agentBackend =
      text::utf16Prefix(request.agentBackend.value_or(""), kMaximumRevisionLength);

  const std::string path = runPath(organizationId, runId);
  Value run = loadRun(context, path);
  // The project is known only from the run, so this check has to wait until the run is loaded.
  requireProjectMembership(context, organizationId, textOf(run, "projectId"), host.accountId);
  const Instant now = context.clock().now();
  // A repeat of a claim (its answer lost) gets the first answer again while that lease is the
  // run's. Once it was released or ended, the same key claims anew: a launch may claim a run
  // again after giving it back. A refusal is answered again as it was.
  if (std::optional<Value> answered = context.ledger().answer(key)) {
    // Example: key K claimed at fence 2 and the answer was lost. While the run is still at fence 2
    // and live, K returns the same token. After a release the lease test fails, and K goes on to a
    // new claim at fence 3.
    if (!answered->contains("leaseToken") || answersCurrentLease(context, *answered, run, now)) {
      (*answered)["idempotent"] = true;
      return contract::ClaimRunLease::Answer::fromMap(*answered);
    }
  }
  contract::ClaimRunLease::Answer answer = claimRunNow(context, host, run, organizationId, runId,
                                                       agentBackend, request.sessionBoundLease);
  // The record commits with the claim, or neither does.
  const Value recorded = answer.toMap();
  // It is replace and not record, because the same key may already hold the answer of an earlier
  // claim that was given back since.
  context.commit([&] { context.ledger().replace(key, recorded); });
  return answer;
}

// The heartbeat of a lease: it extends the expiry, takes over the host's progress and brings back
// what members asked for meanwhile.
contract::RenewRunLease::Answer renewRunLease(ServerContext& context,
                                              contract::RenewRunLease::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const std::string& phase = request.phase;
  // A host cannot end a run by renewing. Ended phases have to go through endLease, which also
  // clears the holder and settles the ticket.
  if (!runLeaseListed(kPhases, phase) || isTerminal(phase))
    invalidField("a running phase", "phase");
  requireCurrentLease(context, held);
  Value& run = held.run;
  const Instant now = context.clock().now();

  // A control request the executor acted on is settled, unless a newer one came meanwhile.
  if (const auto& acknowledged = request.acknowledgedControlRequest) {
    if (!runLeaseListed(kControlActions, *acknowledged)) {
      invalidField("a control action", "acknowledgedControlRequest");
    }
    // Example: a pause of 10:00 was withdrawn and a new one came at 10:05. An acknowledgement
    // naming 10:00 does not match and the newer pause stays. Without a time, the name of the
    // action alone is enough.
    const std::string at = request.acknowledgedControlRequestedAtIso8601.value_or("");
    if (textOf(run, "controlRequest") == *acknowledged &&
        (at.empty() || at == textOf(run, "controlRequestedAtIso8601"))) {
      run.erase("controlRequest");
      run.erase("controlRequestedAtIso8601");
    }
  }
  run["phase"] = phase;
  run["currentStep"] = text::utf16Prefix(request.currentStep, kMaximumStepLength);
  // The kind of lease can change with each renewal, and holdsLiveLease follows the value stored
  // last.
  run["sessionBoundLease"] = request.sessionBoundLease;
  // Counted from now and not from the old expiry, so frequent renewals do not add up to a lease
  // far in the future.
  run["leaseExpiresAtIso8601"] = (now + kRunLeaseDuration).toIso8601();
  run["lastHeartbeatAtIso8601"] = now.toIso8601();
  run["updatedAtIso8601"] = now.toIso8601();
  context.set(held.path, documentDataFromValue(run));
  // Built after the acknowledged request was erased, so the host is not told again about something
  // it has already done.
  return {.state = leaseStateOf(run)};
}

// Gives a run back without ending it. The run returns to the queue, or waits as paused, and the
// lease token stops working in the same write.
contract::ReleaseRunLease::Answer releaseRunLease(ServerContext& context,
                                                  contract::ReleaseRunLease::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const bool pause = request.pauseRequested;
  const bool retainsLocalWork = request.retainsLocalWork;
  const std::string reason = text::utf16Prefix(request.reason, kMaximumReasonLength);
  const std::string nextBackend =
      text::utf16Prefix(request.nextAgentBackend.value_or(""), kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  const Instant now = context.clock().now();

  clearHolder(run);
  run["phase"] = pause ? "paused" : "queued";
  // Work left on this Mac can only be finished here: the run waits for it.
  run["recoveryScope"] = retainsLocalWork ? "host" : "run";
  // claimRunNow compares this id with the claiming host, so another Mac cannot start over while
  // unfinished work sits on this one.
  if (retainsLocalWork) run["requestedHostId"] = held.host.hostId;
  if (pause) {
    run["pauseReason"] = reason;
    run["pausedAtIso8601"] = now.toIso8601();
    // The pause has now happened, so its request is done. Another kind of request, such as a
    // cancel, stays on the run for the next holder to see.
    if (textOf(run, "controlRequest") == "pause") {
      run.erase("controlRequest");
      run.erase("controlRequestedAtIso8601");
    }
  }
  if (!nextBackend.empty()) run["agentBackend"] = nextBackend;
  // The pairs refer to the request's own fields without copying them, which works because request
  // lives until the function returns.
  const std::pair<const char*, const std::optional<std::string>&> blockers[] = {
      {"providerUnavailableReason", request.providerUnavailableReason},
      {"deliveryBlockedReason", request.deliveryBlockedReason}};
  for (const auto& [key, given] : blockers) {
    if (given) {
      run[key] = text::utf16Prefix(*given, kMaximumReasonLength);
    } else {
      // A reason that was not given is erased, so the run shows what blocked it at the latest
      // release and not at an earlier one.
      run.erase(key);
    }
  }
  run["releaseReason"] = reason;
  run["releasedAtIso8601"] = now.toIso8601();
  run["updatedAtIso8601"] = now.toIso8601();
  context.set(held.path, documentDataFromValue(run));
  // This needs the run after its edits: a paused run loses its host work entry, and a queued one
  // is offered again.
  refreshHostWork(context, held.organizationId, held.runId, run);
  return {.runId = held.runId,
          .phase = textOf(run, "phase"),
          .recoveryScope = textOf(run, "recoveryScope"),
          .releasedAt = now};
}

// Runs an end of a lease once: a repeat with the same lease (token and fence) gets the first
// answer again, marked idempotent, even though the lease is gone by then.
template <typename C, typename End>
typename C::Answer endLease(ServerContext& context, const typename C::Request& request, End end) {
  // C supplies the callable's name and types, and End is the step that differs between failing and
  // completing. That step edits held.run and returns the answer; storing, settling the ticket and
  // recording the answer are done here for each end alike.
  HeldLease held = leaseCaller(context, request.hold);
  // The key comes from the lease, so a host needs no idempotency key of its own. It looks like
  // "lease:run-7:3:" followed by the digest, and because of the digest a caller without the token
  // does not reach the recorded answer.
  const IdempotencyLedger::Key key{
      std::string(C::kName), ledgerOwner(context.caller()),
      "lease:" + held.runId + ":" + std::to_string(held.fence) + ":" + held.tokenDigest};
  // Must come before requireCurrentLease. The first end cleared the holder fields, so a repeat
  // would otherwise be told that its lease was lost although its report had arrived.
  if (std::optional<Value> answered = context.ledger().answer(key)) {
    Value again = std::move(*answered);
    again["idempotent"] = true;
    return C::Answer::fromMap(again);
  }
  requireCurrentLease(context, held);
  typename C::Answer answer{end(context, request, held)};
  context.set(held.path, documentDataFromValue(held.run));
  // Called with the run as it was just stored, because the ticket takes its outcome from the run's
  // new phase.
  foundation::settleTicketOfEndedRun(context, held.organizationId, held.runId, held.run);
  // The record commits with the run's end, or neither does.
  const Value recorded = answer.toMap();
  context.commit([&] { context.ledger().record(key, recorded); });
  return answer;
}

// Phase and state carry the same word. Call it after the run was edited, since the values are read
// from there; integratedRevision is absent for a run that has none.
contract::RunTerminalAnswer terminalAnswer(const Value& run, const HeldLease& held, Instant at) {
  return {.runId = held.runId,
          .ticketId = textOf(run, "ticketId"),
          .phase = textOf(run, "phase"),
          .state = textOf(run, "phase"),
          .terminalAt = at,
          .integratedRevision = presentText(run, "integratedRevision")};
}

contract::RunTerminalAnswer failLease(ServerContext& context,
                                      const contract::FailRun::Request& request, HeldLease& held) {
  // Also serves a host that stopped on a cancel request: the same report with cancelled set ends
  // the run as "cancelled" instead of "failed".
  const std::string code = text::utf16Prefix(request.failureCode, kMaximumRevisionLength);
  if (code.empty()) invalidField("a failure code", "failureRivu");
  const bool cancelled = request.cancelled;
  const Instant now = context.clock().now();
  Value& run = held.run;
  clearHolder(run);
  run["phase"] = cancelled ? "cancelled" : "failed";
  run["failureCode"] = code;
  run["failureMessage"] = text::utf16Prefix(request.failureMessage, kMaximumFailureLength);
  // The time goes under a different key for each outcome, so a reader can tell a cancellation from
  // an error by which key is present.
  run[cancelled ? "cancelledAtIso8601" : "erroredAtIso8601"] = now.toIso8601();
  // Nobody renews an ended run, so a request left here would stay pending for ever.
  run.erase("controlRequest");
  run.erase("controlRequestedAtIso8601");
  run["updatedAtIso8601"] = now.toIso8601();
  return terminalAnswer(run, held, now);
}

contract::RunTerminalAnswer completeLease(ServerContext& context,
                                          const contract::RunCompletionRequest& request,
                                          HeldLease& held) {
  const std::string revision =
      text::utf16Prefix(request.integratedRevision, kMaximumRevisionLength);
  // The request is checked in full before clearHolder, so a refused completion leaves the host its
  // lease and it can send a corrected one.
  if (revision.empty()) invalidField("a revision", "integratedRevision");
  for (const Value& receipt : request.deliveryReceipts) {
    if (!receipt.is_object()) invalidField("a list of maps", "deliveryReceipts");
  }
  const Instant now = context.clock().now();
  Value& run = held.run;
  clearHolder(run);
  run["phase"] = "completed";
  run["integratedRevision"] = revision;
  const std::pair<const char*, const std::optional<std::string>&> revisions[] = {
      {"mergeRecordId", request.mergeRecordId}, {"mainLaneRevision", request.mainLaneRevision}};
  for (const auto& [key, given] : revisions) {
    // A value that was not given leaves the stored one in place. After a merge through the code
    // host the run already has its mergeRecordId, and a completion without one must not lose it.
    if (given) run[key] = text::utf16Prefix(*given, kMaximumRevisionLength);
  }
  run["deliveryReceipts"] = Value(request.deliveryReceipts);
  std::string cleanupId;
  if (request.completionCleanupContext) {
    // Read after the loop above, so it sees a mainLaneRevision from this request as well as one
    // stored earlier. Without either, the cleanup works with the integrated revision.
    const std::string mainRevision = textOf(run, "mainLaneRevision");
    cleanupId = recordCompletedLaneCleanup(context, held.host, held.organizationId, held.runId,
                                           run, *request.completionCleanupContext,
                                           mainRevision.empty() ? revision : mainRevision);
    run["completionCleanupId"] = cleanupId;
  }
  run["completedAtIso8601"] = now.toIso8601();
  // A recorded local integration ends with its run: a later recovery finds it resolved.
  if (const auto local = run.find("localIntegration");
      local != run.end() && local->is_object() && textOf(*local, "state") == "integrated") {
    (*local)["state"] = "completed";
    (*local)["completedAtIso8601"] = now.toIso8601();
  }
  run.erase("controlRequest");
  run.erase("controlRequestedAtIso8601");
  run["updatedAtIso8601"] = now.toIso8601();
  contract::RunTerminalAnswer answer = terminalAnswer(run, held, now);
  // The cleanup is only registered at this point and not carried out, which is why the host is
  // told its id and the state "pending".
  if (!cleanupId.empty()) {
    answer.completionCleanupId = cleanupId;
    answer.completionCleanupState = "pending";
  }
  return answer;
}

contract::FailRun::Answer failRun(ServerContext& context, contract::FailRun::Request request) {
  return endLease<contract::FailRun>(context, request, &failLease);
}

// Shares completeLease with completeLocalRun. Only the callable's name differs, and as that is
// part of the ledger key, the answer of one is not found by a repeat through the other.
contract::RunCompletionAnswer completeRun(ServerContext& context,
                                          contract::RunCompletionRequest request) {
  return endLease<contract::CompleteRun>(context, request, &completeLease);
}

contract::RunCompletionAnswer completeLocalRun(ServerContext& context,
                                               contract::RunCompletionRequest request) {
  return endLease<contract::CompleteLocalRun>(context, request, &completeLease);
}

// Delivery under the lease: checkpoints, the draft pull request, the candidate's validation and
// its readiness, kept on the run where the board and job views read them.

constexpr std::size_t kMaximumSummaryLength = 4000;
// A longer URL is cut at this length and not refused.
constexpr std::size_t kMaximumUrlLength = 2000;

// The length of the text is not an error, since boundedText cuts it. Only a value with nothing
// left after trimming is refused.
std::string requiredText(const Value& payload, std::string_view key, std::size_t limit) {
  std::string value = boundedText(payload, key, limit);
  if (value.empty()) invalid(key);
  return value;
}

// One item that is not a text refuses the whole list. An empty list passes, and the items are
// taken as they are, neither trimmed nor cut.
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
  // The result points into the run's own list, so edits through it change the run. Do not keep it
  // across a push_back to that list, which may move the elements.
  const auto list = run.find("checkpoints");
  if (list == run.end() || !list->is_array()) return nullptr;
  for (Value& checkpoint : *list) {
    if (textOf(checkpoint, "id") == checkpointId) return &checkpoint;
  }
  return nullptr;
}

// For steps that build on a checkpoint: they may only name one that checkpointRun has stored on
// this run.
Value& requireCheckpoint(Value& run, const std::string& checkpointId) {
  Value* checkpoint = findCheckpoint(run, checkpointId);
  if (!checkpoint) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That checkpoint was not reported for the run.");
  }
  return *checkpoint;
}

contract::CheckpointRun::Answer checkpointAnswer(const Value& checkpoint, const std::string& runId,
                                                 bool idempotent) {
  return {.checkpointId = textOf(checkpoint, "id"),
          .runId = runId,
          .sequence = checkpoint.value("sequence", std::int64_t{0}),
          .branch = textOf(checkpoint, "branch"),
          .commitSha = textOf(checkpoint, "commitSha"),
          .pushedToRemote = flagOf(checkpoint, "pushedToRemote"),
          .createdAt = storedInstant(checkpoint, "createdAtIso8601"),
          .idempotent = idempotent};
}

// Adds a commit to the run's history, or confirms one already there. Checkpoint ids come from the
// host, so a report that is sent again after a lost answer finds its own entry.
contract::CheckpointRun::Answer checkpointRun(ServerContext& context,
                                              contract::CheckpointRun::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const std::string& checkpointId = request.checkpointId;
  const std::string branch = text::utf16Prefix(request.branch, kMaximumRevisionLength);
  const std::string commitSha = text::utf16Prefix(request.commitSha, kMaximumRevisionLength);
  const std::string baseCommitSha =
      text::utf16Prefix(request.baseCommitSha.value_or(""), kMaximumRevisionLength);
  const std::string message = text::utf16Prefix(request.message, kMaximumMessageLength);
  const bool pushed = request.pushedToRemote;
  requireCurrentLease(context, held);
  Value& run = held.run;
  const std::string now = context.clock().now().toIso8601();

  // The instruction the checkpoint carried out is settled, unless a newer one replaced it.
  if (const auto& acknowledged = request.acknowledgedSteeringInstructionId;
      acknowledged && textOf(run, "steeringInstructionId") == *acknowledged) {
    // All three go together, because a provider or text left without its id would still be sent to
    // the host by leaseStateOf.
    for (const char* key : {"steeringInstructionId", "steeringInstruction", "steeringProvider"}) {
      run.erase(key);
    }
  }
  contract::CheckpointRun::Answer answer;
  if (Value* known = findCheckpoint(run, checkpointId)) {
    // A repeated report: one id names one commit.
    if (textOf(*known, "commitSha") != commitSha || textOf(*known, "branch") != branch) {
      throw CallableError(std::string(backend_code::kAlreadyExists),
                          "That checkpoint was reported with another commit.");
    }
    // The flag only moves from false to true. A commit may be reported first and pushed later, and
    // a late repeat of the first report must not take the push back.
    if (pushed) (*known)["pushedToRemote"] = true;
    answer = checkpointAnswer(*known, held.runId, true);
  } else {
    // A missing list and a stored value of another type are both replaced, since push_back below
    // needs an array.
    if (!run.contains("checkpoints") || !run["checkpoints"].is_array()) {
      run["checkpoints"] = Value::array();
    }
    // The sequence is the length of the list before the new entry joins it, so the first
    // checkpoint gets 0 and the third gets 2. This depends on entries not being removed from the
    // list.
    Value checkpoint{{"id", checkpointId},
                     {"sequence", static_cast<std::int64_t>(run["checkpoints"].size())},
                     {"branch", branch},
                     {"commitSha", commitSha}};
    if (!baseCommitSha.empty()) checkpoint["baseCommitSha"] = baseCommitSha;
    checkpoint["message"] = message;
    checkpoint["paths"] = request.paths;
    checkpoint["createdByHostId"] = held.host.hostId;
    checkpoint["createdAtIso8601"] = now;
    if (request.handoff) checkpoint["handoff"] = *request.handoff;
    checkpoint["pushedToRemote"] = pushed;
    // The answer is taken before the next line, which moves the checkpoint into the list and
    // leaves the local value without its content.
    answer = checkpointAnswer(checkpoint, held.runId, false);
    run["checkpoints"].push_back(std::move(checkpoint));
  }
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  return answer;
}

// Reads the fields back from the run, so a first report and a repeat answer in the same way.
// leaseFence is the one the pull request was recorded under, which may be lower than the current
// fence.
contract::RecordDraftPullRequest::Answer draftPullRequestAnswer(const Value& run,
                                                                const std::string& runId,
                                                                bool idempotent) {
  return {.runId = runId,
          .checkpointId = textOf(run, "draftPullRequestCheckpointId"),
          .pullRequest = {.providerRepositoryId =
                              textOf(run, "draftPullRequestProviderRepositoryId"),
                          .pullRequestNumber = run.value("draftPullRequestNumber", std::int64_t{0}),
                          .pullRequestUrl = textOf(run, "draftPullRequestUrl"),
                          .headBranch = textOf(run, "draftPullRequestHeadBranch"),
                          .headSha = textOf(run, "draftPullRequestHeadSha"),
                          .baseBranch = textOf(run, "draftPullRequestBaseBranch"),
                          .state = textOf(run, "draftPullRequestState"),
                          .openedAt = storedInstant(run, "draftPullRequestOpenedAtIso8601")},
          .leaseFence = run.value("draftPullRequestRecordedLeaseFence", std::int64_t{0}),
          .recordedAt = storedInstant(run, "draftPullRequestRecordedAtIso8601"),
          .idempotent = idempotent};
}

// Ties a pull request, which the host opened itself, to a checkpoint of the run. Nothing is asked
// of the code host here; integrateRunPullRequest later relies on the number, repository and base
// branch stored now.
contract::RecordDraftPullRequest::Answer recordDraftPullRequest(
    ServerContext& context, contract::RecordDraftPullRequest::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const std::string& checkpointId = request.checkpointId;
  const contract::RecordDraftPullRequest::PullRequest& given = request.pullRequest;
  const std::string repository =
      text::utf16Prefix(given.providerRepositoryId, kMaximumRevisionLength);
  const std::int64_t number = given.pullRequestNumber;
  const std::string url = text::utf16Prefix(given.pullRequestUrl, kMaximumUrlLength);
  const std::string headBranch = text::utf16Prefix(given.headBranch, kMaximumRevisionLength);
  const std::string headSha = text::utf16Prefix(given.headSha, kMaximumRevisionLength);
  const std::string baseBranch = text::utf16Prefix(given.baseBranch, kMaximumRevisionLength);
  const std::string& state = given.state;
  // A closed or merged pull request cannot be recorded, since the later merge needs one that is
  // still open.
  if (state != "draft" && state != "open") invalidField("\"draft\" or \"open\"", "state");
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCheckpoint(run, checkpointId);

  // A repeat is the same checkpoint, number, head commit and state. When pull request 12 goes from
  // "draft" to "open" the state differs, so the fields are written again.
  if (textOf(run, "draftPullRequestCheckpointId") == checkpointId &&
      run.value("draftPullRequestNumber", std::int64_t{0}) == number &&
      textOf(run, "draftPullRequestHeadSha") == headSha &&
      textOf(run, "draftPullRequestState") == state) {
    return draftPullRequestAnswer(run, held.runId, true);
  }
  const std::string now = context.clock().now().toIso8601();
  run["draftBranch"] = headBranch;
  run["draftPullRequestNumber"] = number;
  run["draftPullRequestUrl"] = url;
  run["draftPullRequestProviderRepositoryId"] = repository;
  run["draftPullRequestCheckpointId"] = checkpointId;
  run["draftPullRequestHeadBranch"] = headBranch;
  run["draftPullRequestHeadSha"] = headSha;
  run["draftPullRequestBaseBranch"] = baseBranch;
  run["draftPullRequestState"] = state;
  run["draftPullRequestOpenedAtIso8601"] = given.openedAt.toIso8601();
  run["draftPullRequestRecordedByHostId"] = held.host.hostId;
  run["draftPullRequestRecordedByHostSessionId"] = held.host.sessionId;
  // Together with host and session this shows which claim of the run made the record, even after
  // the lease has moved on.
  run["draftPullRequestRecordedLeaseFence"] = held.fence;
  run["draftPullRequestRecordedAtIso8601"] = now;
  // The run may carry the closing time of an earlier pull request, which would contradict the open
  // one recorded now.
  run.erase("draftPullRequestClosedAtIso8601");
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  return draftPullRequestAnswer(run, held.runId, false);
}

// The run fields a validation sets; readiness and integration of an earlier candidate go with
// it.
constexpr std::array<const char*, 4> kCandidateDeliveryKeys = {
    "candidateReadyId", "candidateReadyAtIso8601", "integrationVerificationId",
    "integrationVerifiedAtIso8601"};

// The status is not stored: a recorded validation stands for a passed one, so the word is fixed
// here.
contract::RecordCandidateValidation::Answer validationAnswer(const Value& run,
                                                             const std::string& runId,
                                                             bool idempotent) {
  return {.validationId = textOf(run, "candidateValidationId"),
          .runId = runId,
          .checkpointId = textOf(run, "candidateCheckpointId"),
          .candidateRevision = textOf(run, "candidateRevision"),
          .validationLaneRevision = textOf(run, "candidateValidationLaneRevision"),
          .status = "passed",
          .digest = textOf(run, "candidateValidationDigest"),
          .validatedAt = storedInstant(run, "candidateValidatedAtIso8601"),
          .idempotent = idempotent};
}

// Makes one checkpoint the run's candidate for delivery. A new validation id replaces the
// candidate before it, while a known id can only confirm what was recorded.
contract::RecordCandidateValidation::Answer recordCandidateValidation(
    ServerContext& context, contract::RecordCandidateValidation::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const std::string& validationId = request.validationId;
  const std::string& checkpointId = request.checkpointId;
  const std::string candidate =
      text::utf16Prefix(request.candidateRevision, kMaximumRevisionLength);
  const std::string base =
      text::utf16Prefix(request.baseRevision.value_or(""), kMaximumRevisionLength);
  const std::string laneRevision =
      text::utf16Prefix(request.validationLaneRevision, kMaximumRevisionLength);
  const Value checks(request.checkResults);
  const std::string summary = text::utf16Prefix(request.summary, kMaximumSummaryLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  // A validation counts for the exact commit of its checkpoint. The candidate is cut to the same
  // length as the stored commitSha, so equal inputs stay equal.
  if (textOf(requireCheckpoint(run, checkpointId), "commitSha") != candidate) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The candidate revision is not the checkpoint's commit.");
  }

  // The digest covers what was validated, so a repeat is recognised and a change is not hidden.
  const Value validated{{"validationId", validationId},
                        {"runId", held.runId},
                        {"checkpointId", checkpointId},
                        {"candidateRevision", candidate},
                        {"baseRevision", base},
                        {"validationLaneRevision", laneRevision},
                        {"previewAfterMerge", request.previewAfterMerge},
                        {"stepKeys", request.stepKeys},
                        {"checkResults", checks},
                        {"summary", summary}};
  // Hashed over the texts after they were cut, so a repeat with the same overlong summary gives
  // the same digest. markCandidateReady later builds its ids from this value too.
  const std::string digest = sha256Hex(validated.dump());
  // Same id and same digest is a repeat, and nothing is written. Same id with another digest is
  // refused, because the ids derived from the digest would no longer fit what was recorded.
  if (textOf(run, "candidateValidationId") == validationId) {
    if (!sameDigest(textOf(run, "candidateValidationDigest"), digest)) {
      throw CallableError(std::string(backend_code::kAlreadyExists),
                          "That validation was recorded with other results.");
    }
    return validationAnswer(run, held.runId, true);
  }
  const std::string now = context.clock().now().toIso8601();
  // Needed for the next step: markCandidateReady does nothing while a candidateReadyId is present,
  // so an id left over from the old candidate would pass as the readiness of the new one.
  for (const char* key : kCandidateDeliveryKeys) run.erase(key);
  run["candidateValidationId"] = validationId;
  run["candidateCheckpointId"] = checkpointId;
  run["candidateRevision"] = candidate;
  run["candidateBaseRevision"] = base;
  run["candidateValidationLaneRevision"] = laneRevision;
  run["candidateValidationDigest"] = digest;
  run["candidateValidationSummary"] = summary;
  run["candidateValidationStepKeys"] = request.stepKeys;
  run["candidateValidationCheckResults"] = checks;
  run["candidateValidatedAtIso8601"] = now;
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));
  return validationAnswer(run, held.runId, false);
}

// Validations can follow each other quickly. A host that still works on the first one is stopped
// here, before it delivers a candidate that has been replaced.
void requireCurrentCandidate(const Value& run, const std::string& validationId) {
  if (textOf(run, "candidateValidationId") != validationId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That validation is no longer the run's candidate.");
  }
}

// The run's current candidate, when the payload names it.
void requireCurrentCandidate(const Value& run, const Value& payload) {
  requireCurrentCandidate(run, requiredHostIdentifier(payload, "candidateValidationId"));
}

// Merge now when the run's policy is automatic, its requester asked to merge when ready, or a
// member authorized the merge; otherwise a member reviews first.
bool mergeAuthorized(const Value& run) {
  // The policy is trimmed and lowercased for the comparison only, so a stored " Auto " counts as
  // automatic while the run keeps its own spelling. Text that matches none of these words means
  // review.
  const std::string policy = text::toLower(text::trim(textOf(run, "mergePolicy")));
  const bool automatic =
      policy == "automatic" || policy == "auto" || policy == "automerge" || policy == "auto_merge";
  return automatic || flagOf(run, "mergeWhenReady") || !textOf(run, "mergeAuthorizationId").empty();
}

contract::CandidateReadinessAnswer readinessOf(const Value& run, const std::string& runId) {
  const std::string policy = textOf(run, "mergePolicy");
  // Reads the run and changes nothing, so it can be used before and after readiness. A run without
  // a policy is reported as "review", which agrees with what mergeAuthorized makes of an empty
  // one.
  contract::CandidateReadinessAnswer answer{
      .runId = runId,
      .ticketId = textOf(run, "ticketId"),
      .candidateValidationId = textOf(run, "candidateValidationId"),
      .integrationVerificationId = textOf(run, "integrationVerificationId"),
      .candidateReadyId = textOf(run, "candidateReadyId"),
      .candidateRevision = textOf(run, "candidateRevision"),
      .mergePolicy = policy.empty() ? "review" : policy,
      .disposition = mergeAuthorized(run) ? "mergeAuthorized" : "review"};
  // The pull request is optional in the answer, and its URL is given only along with a number.
  if (const auto number = run.find("draftPullRequestNumber");
      number != run.end() && number->is_number_integer()) {
    answer.pullRequestNumber = number->get<std::int64_t>();
    answer.pullRequestUrl = textOf(run, "draftPullRequestUrl");
  }
  // Stays absent while the candidate is not ready, unlike the times read through storedInstant,
  // which fall back to a default value.
  answer.readyAt = parseIso8601(textOf(run, "candidateReadyAtIso8601"));
  return answer;
}

Value readinessAnswer(const Value& run, const std::string& runId) {
  return readinessOf(run, runId).toMap();
}

namespace {

// A run queued without a policy of its own merges as its ticket says, else as its organization
// trusts requested changes: automatic only under a current, accepted consent.
std::string settledMergePolicy(ServerContext& context, const std::string& organizationId,
                               const Value& run) {
  // The nearest setting wins: the run's own policy, then its ticket's, then the organization's.
  // The first two are returned as written, and mergeAuthorized deals with their spelling.
  if (const std::string own = textOf(run, "mergePolicy"); !own.empty()) return own;
  if (const std::optional<DocumentData> ticket = context.get(
          ticketPath(organizationId, textOf(run, "projectId"), textOf(run, "ticketId")))) {
    if (const std::string policy = textOf(toValue(*ticket), "mergePolicy"); !policy.empty()) {
      return policy;
    }
  }
  const std::optional<DocumentData> stored = context.get(workPolicyPath(organizationId));
  // An organization that has stored no work policy has agreed to nothing, so a member reviews.
  if (!stored) return "review";
  const Value policy = toValue(*stored);
  const auto consent = policy.find("automaticMergeConsent");
  // Consent is tied to a version. An organization that accepted "automatic-merge-v1" while its
  // policy now requires a later version gets "review" until it accepts again.
  std::string required = textOf(policy, "requiredAutomaticMergeConsentVersion");
  if (required.empty()) required = "automatic-merge-v1";
  const bool consented = consent != policy.end() && consent->is_object() &&
                         textOf(*consent, "status") == "accepted" &&
                         textOf(*consent, "version") == required;
  const bool automatic = text::toLower(textOf(policy, "ticketMergePolicy")) == "automatic";
  // Both are needed: the consent alone does not choose automatic merging, and the setting alone
  // does not permit it.
  return consented && automatic ? "automatic" : "review";
}

}  // namespace

// Edits the run in memory and returns whether it did, so the caller knows whether there is
// something to store.
bool markCandidateReady(ServerContext& context, const std::string& organizationId, Value& run,
                        Instant now) {
  if (!textOf(run, "candidateReadyId").empty()) return false;
  // From here on the run has a policy of its own, so a later change to the ticket or the
  // organization does not alter how this run merges.
  run["mergePolicy"] = settledMergePolicy(context, organizationId, run);
  // Named by the validation's digest, so a repeat finds the same readiness.
  const std::string digest = textOf(run, "candidateValidationDigest");
  const std::string at = now.toIso8601();
  // The first 32 of the digest's 64 hex digits are used. Readiness and integration get the same
  // suffix under different prefixes, so both can be traced to one validation.
  run["candidateReadyId"] = "candidate-ready-" + digest.substr(0, 32);
  run["candidateReadyAtIso8601"] = at;
  run["integrationVerificationId"] = "integration-verification-" + digest.substr(0, 32);
  run["integrationVerifiedAtIso8601"] = at;
  run["updatedAtIso8601"] = at;
  return true;
}

// The step between validation and merge: the host has retired the ticket's lane and asks what
// happens next. The disposition in the answer says whether it may merge or has to wait for a
// member.
contract::CandidateReadinessAnswer prepareRunPullRequest(
    ServerContext& context, contract::PrepareRunPullRequest::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, request.candidateValidationId);
  // The lane retires at the candidate: anything else would deliver an unvalidated revision.
  if (request.retiredRevision != textOf(run, "candidateRevision")) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The ticket lane was retired at another revision than the candidate.");
  }
  // On a second call the candidate is already ready, so neither the retired branch nor the times
  // are written again and the stored readiness is answered.
  if (markCandidateReady(context, held.organizationId, run, context.clock().now())) {
    run["ticketLaneRetiredBranch"] = request.retiredBranch;
    run["ticketLaneRetiredRevision"] = request.retiredRevision;
    context.set(held.path, documentDataFromValue(run));
  }
  return readinessOf(run, held.runId);
}

// The result of the candidate's merge as the run keeps it.
contract::IntegrateRunPullRequest::Answer integrationAnswer(const Value& run,
                                                            const std::string& runId,
                                                            bool idempotent) {
  // Without a stored merge the record is an empty object, so its texts come back empty and the
  // number as 0 instead of the lookup failing.
  const auto kept = run.find("pullRequestIntegration");
  const Value record = kept != run.end() && kept->is_object() ? *kept : Value::object();
  return {.review = std::nullopt,
          .integration = {
              .runId = runId,
              .ticketId = textOf(run, "ticketId"),
              .candidateValidationId = textOf(record, "candidateValidationId"),
              .integrationVerificationId = textOf(run, "integrationVerificationId"),
              .mergeRecordId = textOf(record, "mergeRecordId"),
              .defaultBranchTipRecordId = textOf(record, "defaultBranchTipRecordId"),
              .noSourceChange = false,
              .pullRequestNumber = record.value("pullRequestNumber", std::int64_t{0}),
              .mergeMethod = textOf(record, "mergeMethod"),
              .mergeCommitSha = textOf(record, "mergeCommitSha"),
              .defaultBranch = textOf(record, "defaultBranch"),
              .defaultBranchRevision = textOf(record, "defaultBranchRevision"),
              .mergedAt = storedInstant(record, "mergedAtIso8601"),
              .idempotent = idempotent}};
}

// The merge of the validated candidate, kept on the run where its views read it, and on its
// ticket and the ticket's card.
void recordPullRequestMerge(ServerContext& context, HeldLease& held, const Value& record,
                            const std::string& now) {
  // The fields at the top level of the run repeat parts of the record for readers that do not open
  // pullRequestIntegration. They are written together so that the two cannot disagree.
  Value& run = held.run;
  run["pullRequestIntegration"] = record;
  run["mergeRecordId"] = record["mergeRecordId"];
  run["mergeResult"] = "merged";
  run["defaultBranchRevision"] = record["defaultBranchRevision"];
  run["publicationCommitSha"] = record["mergeCommitSha"];
  run["defaultBranchRevisionAuthority"] = "codeHost";
  run["defaultBranchTipRecordId"] = record["defaultBranchTipRecordId"];
  // This time also makes reconcileExternallyMergedTicketReview treat the run as merged, even
  // before the host has completed it.
  run["mergedAtIso8601"] = now;
  run["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(run));

  const std::string projectId = textOf(run, "projectId");
  const std::string ticketId = textOf(run, "ticketId");
  const std::string path = foundation::ticketPath(held.organizationId, projectId, ticketId);
  const auto stored = context.get(path);
  // The run was stored above, so the merge stays on record even when its ticket no longer exists.
  if (!stored) return;
  Value ticket = toValue(*stored);
  ticket["id"] = ticketId;
  // Only "status" is set. The ticket's "state" becomes "completed" later, when its run ends or the
  // review is reconciled.
  ticket["status"] = "merged";
  ticket["mergeRecordId"] = record["mergeRecordId"];
  ticket["mergedAtIso8601"] = now;
  ticket["updatedAtIso8601"] = now;
  context.set(path, documentDataFromValue(ticket));
  foundation::BoardProjection(context, held.organizationId, projectId).place(ticket);
}

// A candidate waiting for review answers as its readiness; an authorized one is merged through
// the code host, once: a repeat answers the recorded merge without asking the code host again.
QCoro::Task<contract::IntegrateRunPullRequest::Answer> integrateRunPullRequest(
    ServerContext& context, contract::IntegrateRunPullRequest::Request request,
    std::shared_ptr<CodeHostClient> codeHost) {
  // The request is held by value and not by reference, because this is a coroutine: its own copies
  // live on across the co_await below, while a referenced argument could be gone by then.
  HeldLease held = leaseCaller(context, request.hold);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, request.candidateValidationId);
  if (textOf(run, "candidateReadyId").empty()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The candidate was not prepared for delivery.");
  }
  // Waiting for review is a normal result and not an error, so the host gets the readiness and can
  // ask again once a member has authorized the merge.
  if (!mergeAuthorized(run)) {
    co_return contract::IntegrateRunPullRequest::Answer{.review = readinessOf(run, held.runId)};
  }
  const std::string validationId = textOf(run, "candidateValidationId");
  // Must stand before the mergeRecordId check below. A merge made here sets that field as well, so
  // in the other order a repeat would be refused as integrated another way.
  if (const auto kept = run.find("pullRequestIntegration");
      kept != run.end() && kept->is_object() &&
      textOf(*kept, "candidateValidationId") == validationId) {
    co_return integrationAnswer(run, held.runId, true);
  }
  if (!textOf(run, "mergeRecordId").empty()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The run was already integrated another way.");
  }
  CodeHostClient& host = code_host::requireCodeHost(codeHost, "merge the pull request");
  const code_host::ConnectedRepository repository =
      code_host::connectedRepository(context, held.organizationId, textOf(run, "projectId"));
  const auto recorded = run.find("draftPullRequestNumber");
  // A missing number becomes 0, and the check below refuses it together with other values that
  // cannot be a pull request.
  const std::int64_t number =
      recorded != run.end() && recorded->is_number_integer() ? recorded->get<std::int64_t>() : 0;
  if (number <= 0) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "No pull request was recorded for the candidate.");
  }
  // The number means something only within its repository. If the project was connected to another
  // one since, the same number there would be a different pull request.
  if (textOf(run, "draftPullRequestProviderRepositoryId") != repository.providerRepositoryId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The pull request belongs to another repository than the project's.");
  }
  const std::string baseBranch = textOf(run, "draftPullRequestBaseBranch");
  // When the connected repository has no default branch on record the comparison is skipped, and
  // the recorded base branch is used as it is.
  if (!repository.defaultBranch.empty() && baseBranch != repository.defaultBranch) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The pull request does not target the repository's default branch.");
  }
  const auto ticket = context.get(foundation::ticketPath(
      held.organizationId, textOf(run, "projectId"), textOf(run, "ticketId")));
  // The title becomes the merge commit's title. A ticket that is gone does not stop the merge and
  // leaves it empty.
  const std::string title = ticket ? textOf(toValue(*ticket), "title") : "";
  CodeHostMergeRequest merge{.installationId = repository.installationId,
                             .repositoryId = repository.providerRepositoryId,
                             .pullRequestNumber = number,
                             .headSha = textOf(run, "candidateRevision"),
                             .baseBranch = baseBranch,
                             .commitTitle = title};
  // Merged exactly at the validated revision: the code host refuses when the head moved on.
  auto merging = host.mergePullRequest(std::move(merge));
  // A refusal by the code host surfaces here as an exception. Nothing below runs then, the run
  // shows no merge, and the host can try again.
  const CodeHostMergeResult merged = co_await std::move(merging);

  // Taken after the wait, so the recorded merge time does not lie before the merge itself.
  const std::string now = context.clock().now().toIso8601();
  // Derived from the validation and the merge commit, so the same merge gives the same ids each
  // time. The "merge-" and "tip-" records share the suffix and can be matched to each other.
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
  // held.run is updated in place here, and the answer on the next line is read from it, so the
  // order of the two matters.
  recordPullRequestMerge(context, held, record, now);
  co_return integrationAnswer(held.run, held.runId, false);
}

}  // namespace run_lease

FunctionModule runLeaseFunctions() {
  using namespace run_lease;
  // The list ties each contract to its handler. The handlers check membership and host themselves,
  // through claimRun or leaseCaller, so no call options are passed.
  return [](FunctionRegistry& registry) {
    // A repeated claim (same key) gets its first answer again while its lease holds.
    registry.addCallable<contract::ClaimRunLease>(&claimRun);
    registry.addCallable<contract::RenewRunLease>(&renewRunLease);
    registry.addCallable<contract::ReleaseRunLease>(&releaseRunLease);
    registry.addCallable<contract::FailRun>(&failRun);
    registry.addCallable<contract::CompleteRun>(&completeRun);
    registry.addCallable<contract::CompleteLocalRun>(&completeLocalRun);
    registry.addCallable<contract::CheckpointRun>(&checkpointRun);
    registry.addCallable<contract::RecordDraftPullRequest>(&recordDraftPullRequest);
    registry.addCallable<contract::RecordCandidateValidation>(&recordCandidateValidation);
    registry.addCallable<contract::PrepareRunPullRequest>(&prepareRunPullRequest);
    // The client is taken from the environment once, at registration. Each call hands the
    // coroutine its own copy of the shared pointer, which keeps the client alive while a merge is
    // waiting for its answer.
    registry.addCallable<contract::IntegrateRunPullRequest>(
        [codeHost = registry.environment().codeHost](
            ServerContext& context, contract::IntegrateRunPullRequest::Request request) {
          return integrateRunPullRequest(context, std::move(request), codeHost);
        });
  };
}

}  // namespace trevix

/*
 * Grants, renews, releases and fails the exclusive lease that a host session holds on one Main
 * Chat generation, kept as fields on the generation document itself. A claim picks the generation
 * through the lane, or takes the one a stop cleanup names, then raises the fence and hands out a
 * fresh token whose digest alone is stored. The other three callables must call
 * mainChatLeaseCaller first and requireCurrentMainChatLease second, since only the second loads
 * the generation they go on to change. Changes are made on an in-memory value and take effect when
 * the whole document is written back with context.set.
 */
#include "backend/embedded/server/functions/main_chat_lease_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/conversation_records.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/main_chat_lease_p.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace trevix {

namespace main_chat {

using run_lease::textOf;

namespace {

// Counted in random bytes before encoding, so the token text a host receives is longer than this.
constexpr std::size_t kMainChatLeaseTokenBytes = 32;

// Statuses a change no longer works in.
constexpr std::array<std::string_view, 4> kEnded = {"idle", "completed", "discarded", "errors"};
// Statuses a claim keeps: the change was already under way when its lease was lost.
constexpr std::array<std::string_view, 10> kUnderWay = {"working",
                                                        "checkpointing",
                                                        "validating",
                                                        "previewing",
                                                        "review",
                                                        "mergeAuthorized",
                                                        "localIntegrationAuthorized",
                                                        "integrating",
                                                        "discardQueued",
                                                        "discarding"};

// The match is exact. An empty status is in neither list below, so a generation without one can be
// claimed and then becomes active.
template <std::size_t N>
bool mainChatListed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view known : names) {
    if (known == name) return true;
  }
  return false;
}

std::optional<Value> load(ServerContext& context, const std::string& path) {
  const auto stored = context.get(path);
  if (!stored) return std::nullopt;
  return toValue(*stored);
}

// One answer covers a missing lane, a missing generation, a paused or ended change and a lease
// held elsewhere, so the caller cannot tell these apart. It is an ordinary answer, not an error.
contract::ClaimMainChatChange::Answer unavailableLease() {
  return {Value{{"available", false}}};
}

// A lease belongs to an account, a host and a session together: any member reads the session id
// off the generation, and another account may register a host of the same id under it.
bool heldByCaller(const Value& generation, const AuthenticatedHost& host) {
  return textOf(generation, "leaseAccountId") == host.accountId &&
         textOf(generation, "leaseHostId") == host.hostId &&
         textOf(generation, "leaseSessionId") == host.sessionId;
}

// A stop cleanup names the stopped lease exactly: this host's, at the requested control sequence.
bool stoppedUnderOwnLease(const Value& generation,
                          const contract::ClaimMainChatChange::StopCleanup& stop,
                          const AuthenticatedHost& host) {
  // Sequence and fence are optional in the request, so each is tested before it is read, and a
  // cleanup lacking either is refused. The session compared is the one named in the request, not
  // the caller's own, so a later session of the same host and account can clean up after an
  // earlier one.
  return generation.value("executionPaused", false) == true && stop.sequence &&
         storedInteger(generation, "stopControlSequence") == *stop.sequence && stop.fence &&
         storedInteger(generation, "leaseFence") == *stop.fence &&
         textOf(generation, "leaseHostId") == host.hostId &&
         textOf(generation, "leaseAccountId") == host.accountId &&
         textOf(generation, "leaseSessionId") == stop.sessionId;
}

// The messages the generation carries out, as stored in its conversation.
Value sourceMessages(ServerContext& context, const std::string& organizationId,
                     const std::string& projectId, const std::string& conversationId,
                     const Value& generation) {
  // Messages follow the order of sourceMessageIds. Ids that are not strings or have no stored
  // message are skipped, so the result may be shorter than that list.
  Value messages = Value::array();
  const auto ids = generation.find("sourceMessageIds");
  if (ids == generation.end() || !ids->is_array()) return messages;
  for (const Value& id : *ids) {
    if (!id.is_string()) continue;
    const auto stored =
        context.get(messagePath(organizationId, projectId, conversationId, id.get<std::string>()));
    if (!stored) continue;
    Value message = answerOf(*stored);
    // Set after the stored fields are converted, so the id from the list replaces any id the
    // message itself carries.
    message["id"] = id;
    messages.push_back(std::move(message));
  }
  return messages;
}

// All refusals come before the single write, so a claim that is turned down leaves the generation
// and its present lease as they were. Once written, the new fence and token digest shut out
// whoever held the lease before, even when that is the same session claiming again.
contract::ClaimMainChatChange::Answer claimMainChatChange(
    ServerContext& context, contract::ClaimMainChatChange::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string& projectId = request.projectId;
  requireActiveMember(context, organizationId);
  const AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const bool sessionBound = request.sessionBoundLease;
  const Instant now = context.clock().now();

  const std::optional<Value> lane = load(context, lanePath(organizationId, projectId));
  if (!lane) return unavailableLease();
  const bool stopCleanup = request.stopCleanup.has_value();
  // A cleanup names its generation directly because the lane may already point at another one.
  const std::string generationId = stopCleanup ? request.stopCleanup->generationId
                                               : textOf(*lane, "currentGenerationId");
  if (generationId.empty()) return unavailableLease();
  const std::string path = generationPath(organizationId, projectId, generationId);
  std::optional<Value> stored = load(context, path);
  if (!stored) return unavailableLease();
  Value& generation = *stored;
  if (stopCleanup) {
    // Cleanup needs a paused generation while an ordinary claim refuses one, so the two paths
    // never accept the same state. Cleanup also skips the live lease test, as the match with the
    // stopped lease stands in for it.
    if (!stoppedUnderOwnLease(generation, *request.stopCleanup, host)) return unavailableLease();
  } else {
    if (generation.value("executionPaused", false) == true ||
        mainChatListed(kEnded, textOf(generation, "status"))) {
      return unavailableLease();
    }
    // Another caller's lease blocks the claim only while it is live; once it has lapsed, any
    // registered host of a member can take the change over.
    if (run_lease::holdsLiveLease(context, generation, now) && !heldByCaller(generation, host)) {
      return unavailableLease();
    }
  }
  const auto project = load(context, projectPath(organizationId, projectId));
  // A missing project and a project without a repository end in the same error, raised before the
  // lease is touched.
  const std::string repositoryId = project ? textOf(*project, "repositoryId") : "";
  if (repositoryId.empty()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The project has no repository for Main Chat.");
  }
  std::string pathInRepository = project ? textOf(*project, "pathInRepository") : "";
  if (pathInRepository.empty()) pathInRepository = ".";

  // Read before the status is overwritten below, because the answer reports both the old and the
  // new one.
  const std::string prior = textOf(generation, "status");
  const std::string token = base64UrlEncode(secureRandomBytes(kMainChatLeaseTokenBytes));
  const std::string nowText = now.toIso8601();
  generation["leaseHostId"] = host.hostId;
  generation["leaseAccountId"] = host.accountId;
  generation["leaseSessionId"] = host.sessionId;
  // The fence only grows. If the stored fence is 4, this claim gets 5, and a former holder still
  // sending 4 is refused by requireCurrentMainChatLease.
  generation["leaseFence"] = storedInteger(generation, "leaseFence") + 1;
  generation["leaseTokenDigest"] = sha256Hex(token);
  generation["sessionBoundLease"] = sessionBound;
  // Counted from the claim: one made at 10:00 expires at 10:05 unless it is renewed.
  generation["leaseExpiresAtIso8601"] = (now + kMainChatLeaseDuration).toIso8601();
  // A queued change becomes active, while one in review stays in review, so the new holder picks
  // up at the stage already reached.
  if (!mainChatListed(kUnderWay, prior)) generation["status"] = "active";
  generation["claimedAtIso8601"] = nowText;
  generation["updatedAtIso8601"] = nowText;
  context.set(path, documentDataFromValue(generation));

  std::string conversationId = textOf(generation, "conversationId");
  // The fallback id is also used to look up the source messages, so it must be settled before they
  // are read.
  if (conversationId.empty()) conversationId = "project";
  // An empty stored value counts as missing and gives way to the fallback.
  const auto text = [&generation](const char* key, const char* fallback) {
    std::string value = textOf(generation, key);
    return value.empty() ? std::string(fallback) : value;
  };
  // The generation's own revision wins, then the lane's, then 1. With 2 on the generation and 5 on
  // the lane the answer has scopeRevision 2 and currentScopeRevision 5; with 0 and 3 both are 3;
  // with 0 and 0 both are 1. The current revision is thus never below the generation's.
  std::int64_t scope = storedInteger(generation, "scopeRevision");
  if (scope <= 0) scope = std::max<std::int64_t>(storedInteger(*lane, "scopeRevision"), 1);
  Value answer{{"available", true},
               {"organizationId", organizationId},
               {"projectId", projectId},
               {"repositoryId", repositoryId},
               {"pathInRepository", pathInRepository},
               {"conversationId", conversationId},
               {"laneId", "project"},
               {"generationId", generationId},
               {"scopeRevision", scope},
               {"currentScopeRevision", std::max(storedInteger(*lane, "scopeRevision"), scope)}};
  // The sequence can be read without a test here, since stoppedUnderOwnLease has refused a cleanup
  // that lacks it.
  if (stopCleanup) answer["stopCleanupSequence"] = *request.stopCleanup->sequence;
  answer["sourceMessageIds"] = generation.value("sourceMessageIds", Value::array());
  answer["sourceMessages"] =
      sourceMessages(context, organizationId, projectId, conversationId, generation);
  answer["agentBackend"] = text("agentBackend", "codex");
  answer["workTier"] = text("workTier", "standard");
  answer["reasoningLevel"] = text("reasoningLevel", "medium");
  answer["mergePolicy"] = text("mergePolicy", "review");
  answer["priorStatus"] = prior.empty() ? "queued" : prior;
  answer["status"] = textOf(generation, "status");
  // The plain token leaves the server only in this answer. The host has to keep it together with
  // the fence, as later calls must present both.
  answer["leaseToken"] = token;
  answer["fence"] = generation["leaseFence"];
  answer["leaseExpiresAtIso8601"] = generation["leaseExpiresAtIso8601"];
  answer["sessionBoundLease"] = sessionBound;
  answer["idempotent"] = false;
  answer["generation"] = publicGeneration(generation, generationId);
  // Copied only when stored as objects, so a null or otherwise shaped value is left out of the
  // answer.
  for (const char* key : {"localIntegrationAuthorization", "discardAuthorization"}) {
    if (const auto kept = generation.find(key); kept != generation.end() && kept->is_object()) {
      answer[key] = *kept;
    }
  }
  if (std::string summary = textOf(generation, "lastHandoffSummary"); !summary.empty()) {
    answer["lastHandoffSummary"] = std::move(summary);
  }
  return {std::move(answer)};
}

// Extends a lease that is still current; one that has already expired is refused and has to be
// claimed again. Token and fence stay the same, so the host goes on using those from its claim.
contract::RenewMainChatChange::Answer renewMainChatChange(
    ServerContext& context, contract::RenewMainChatChange::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  const Instant now = context.clock().now();
  // Taken from each renewal, so a lease can change between session-bound and clock-bound while it
  // is held.
  generation["sessionBoundLease"] = request.sessionBoundLease;
  // The new expiry runs from now and is not added to the old one: renewing three minutes into a
  // lease gives five more minutes, not seven.
  generation["leaseExpiresAtIso8601"] = (now + kMainChatLeaseDuration).toIso8601();
  generation["lastHeartbeatAtIso8601"] = now.toIso8601();
  context.set(held.path, documentDataFromValue(generation));
  // The lane is read again so the holder can notice that its scope revision has moved on. The
  // value is passed on as stored, without the lower bound of 1 that a claim applies.
  const auto lane = load(context, lanePath(held.organizationId, held.projectId));
  Value answer{{"leaseExpiresAtIso8601", generation["leaseExpiresAtIso8601"]},
               {"status", textOf(generation, "status")},
               {"generation", publicGeneration(generation, held.generationId)},
               {"sessionBoundLease", generation["sessionBoundLease"]}};
  if (lane) answer["currentScopeRevision"] = storedInteger(*lane, "scopeRevision");
  if (const auto kept = generation.find("discardAuthorization");
      kept != generation.end() && kept->is_object()) {
    answer["discardAuthorization"] = *kept;
  }
  return {std::move(answer)};
}

contract::ReleaseMainChatChange::Answer releaseMainChatChange(
    ServerContext& context, contract::ReleaseMainChatChange::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& reason = request.reason;
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  const std::string now = context.clock().now().toIso8601();
  // With the digest gone the old token no longer matches, so a second release or a late renewal
  // with it is refused.
  clearMainChatHolder(generation);
  const std::string status = textOf(generation, "status");
  // Early stages go back to the queue, while later ones such as review keep their status for the
  // next claim to resume. A working change is requeued here, but keeps its status when its lease
  // merely lapses and is claimed again.
  if (status == "claimed" || status == "active" || status == "working") {
    generation["status"] = "queued";
  }
  generation["releaseReason"] = reason;
  generation["releasedAtIso8601"] = now;
  generation["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(generation));
  return {.released = true, .generationId = held.generationId, .status = textOf(generation, "status")};
}

// Ends the change: the errors status is among those an ordinary claim refuses, so the generation
// is not handed out again while it stands.
contract::ConversationRecordAnswer failMainChatChange(
    ServerContext& context, contract::FailMainChatChange::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& code = request.failureCode;
  const std::string& message = request.failureMessage;
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  const std::string now = context.clock().now().toIso8601();
  clearMainChatHolder(generation);
  generation["status"] = "errors";
  generation["failureCode"] = code;
  generation["failureMessage"] = message;
  generation["failedAtIso8601"] = now;
  generation["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(generation));
  const std::string lane = lanePath(held.organizationId, held.projectId);
  // The lane is marked only while it still points at this generation; otherwise a late failure of
  // an old change would put the newer one's lane in errors.
  if (auto stored = load(context, lane);
      stored && textOf(*stored, "currentGenerationId") == held.generationId) {
    (*stored)["status"] = "errors";
    (*stored)["updatedAtIso8601"] = now;
    context.set(lane, documentDataFromValue(*stored));
  }
  return {Value{{"generation", publicGeneration(generation, held.generationId)}}};
}

}  // namespace

std::string lanePath(const std::string& organizationId, const std::string& projectId) {
  return contract::mainChatLanePath(organizationId, projectId);
}

std::string generationPath(const std::string& organizationId, const std::string& projectId,
                           const std::string& generationId) {
  return contract::mainChatGenerationPath(organizationId, projectId, generationId);
}

// Works on a copy, so removing the digest for the answer does not remove it from the value being
// stored. The other lease fields, such as host, session and fence, remain visible.
Value publicGeneration(const Value& generation, const std::string& generationId) {
  Value copy = generation;
  copy.erase("leaseTokenDigest");
  copy["id"] = generationId;
  copy["laneId"] = "project";
  return copy;
}

// Edits the value only, so the caller has to save it. The fence is kept on purpose: were it
// erased, numbering would start over and an old fence could become current again.
void clearMainChatHolder(Value& generation) {
  for (const char* key :
       {"leaseAccountId", "leaseTokenDigest", "sessionBoundLease", "leaseExpiresAtIso8601"}) {
    generation.erase(key);
  }
  // The host and session stay beside the fence: a stop cleanup proves against them.
}

// Checks the caller and gathers what the lease will be compared with, without reading the
// generation. Until requireCurrentMainChatLease has run, held.generation is not filled and must
// not be used or saved.
HeldMainChatLease mainChatLeaseCaller(ServerContext& context,
                                      const contract::MainChatLeaseHold& hold) {
  HeldMainChatLease held;
  held.organizationId = hold.organizationId;
  held.projectId = hold.projectId;
  held.generationId = hold.generationId;
  requireActiveMember(context, held.organizationId);
  held.host = requireRegisteredHost(context, hold.launch);
  // Hashed at once, so the held lease carries the digest and not the plain token, in the same form
  // as the stored one.
  held.tokenDigest = sha256Hex(hold.leaseToken);
  held.fence = hold.fence;
  held.path = generationPath(held.organizationId, held.projectId, held.generationId);
  return held;
}

// Loads the generation into held and throws unless the caller's lease is the current, live one. A
// missing document gives not-found; every lease mismatch or expiry gives aborted.
void requireCurrentMainChatLease(ServerContext& context, HeldMainChatLease& held) {
  std::optional<Value> stored = load(context, held.path);
  if (!stored)
    throw CallableError(std::string(backend_code::kNotFound),
                        "The Main Chat change does not exist.");
  held.generation = std::move(*stored);
  const Value& generation = held.generation;
  if (storedInteger(generation, "leaseFence") != held.fence ||
      textOf(generation, "leaseHostId") != held.host.hostId ||
      textOf(generation, "leaseSessionId") != held.host.sessionId ||
      !sameDigest(textOf(generation, "leaseTokenDigest"), held.tokenDigest)) {
    throw CallableError(std::string(backend_code::kAborted),
                        "That Main Chat lease was replaced or released.");
  }
  // Needed besides the comparison above, because a lease that lapsed without being claimed by
  // anyone else still has its matching fence and digest.
  if (!run_lease::holdsLiveLease(context, generation, context.clock().now())) {
    throw CallableError(std::string(backend_code::kAborted),
                        "That Main Chat lease expired before it was renewed.");
  }
}

}  // namespace main_chat

// Nothing is registered until the returned function is called with a registry; each contract type
// is tied there to the handler taking its Request and returning its answer.
FunctionModule mainChatLeaseFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable<contract::ClaimMainChatChange>(&main_chat::claimMainChatChange);
    registry.addCallable<contract::RenewMainChatChange>(&main_chat::renewMainChatChange);
    registry.addCallable<contract::ReleaseMainChatChange>(&main_chat::releaseMainChatChange);
    registry.addCallable<contract::FailMainChatChange>(&main_chat::failMainChatChange);
  };
}

}  // namespace trevix

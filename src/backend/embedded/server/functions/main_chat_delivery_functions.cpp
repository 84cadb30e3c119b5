/*
 * Callable handlers that take a generation of a project's main chat from recorded checkpoints to a
 * merge or a discard. Each handler resolves the lease in the request, has it confirmed as current,
 * edits the generation held in memory and writes it back in one step. Integration needs the latest
 * checkpoint and leaves a merge record that completion must match; a local integration can be
 * rolled back until then. Discarding is likewise prepared first and completed second. Both endings
 * create the following generation and move the lane to it, and ids kept on the generation let
 * repeated calls be recognised.
 */
#include "backend/embedded/server/functions/main_chat_delivery_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/code_host_delivery.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/main_chat_lease_p.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace trevix {

namespace main_chat {

namespace {

using run_lease::textOf;

// The server's clock dates the records. A handler reads it once and passes the text on, so the
// generation, its successor and the lane carry the same time for one change.
std::string nowText(ServerContext& context) {
  return context.clock().now().toIso8601();
}

// Writes the generation as it stands in memory, so every field a handler changes, including the
// "nextGenerationId" set by nextGeneration, must be in place before this call.
void store(ServerContext& context, HeldMainChatLease& held, const std::string& now) {
  held.generation["updatedAtIso8601"] = now;
  context.set(held.path, documentDataFromValue(held.generation));
}

// Returns a copy, and an empty object when the key is absent or holds something other than an
// object. Callers can therefore look up fields without a null check, but a change to the result
// reaches the generation only if it is assigned back.
Value mapOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_object() ? *it : Value::object();
}

// The generation that follows on the lane: made once, named on the ending generation.
Value nextGeneration(ServerContext& context, HeldMainChatLease& held, const std::string& now) {
  // An id already named on the generation wins over a derived one. The name is set only in memory
  // here, so on a first call the caller must still store the held generation.
  std::string nextId = textOf(held.generation, "nextGenerationId");
  const std::int64_t number = storedInteger(held.generation, "generationNumber") + 1;
  if (nextId.empty()) {
    // The id depends on nothing but the ending generation's id: the first 24 hex characters of a
    // SHA-256 over that id plus ":next". Deriving it again gives the same id instead of a second
    // successor.
    nextId = "generation-" + sha256Hex(held.generationId + ":next").substr(0, 24);
    held.generation["nextGenerationId"] = nextId;
  }
  const std::string path = generationPath(held.organizationId, held.projectId, nextId);
  // A successor that already exists is answered as stored. Writing it again would reset its status
  // to idle and empty its source messages.
  if (const auto stored = context.get(path)) return publicGeneration(toValue(*stored), nextId);
  // The successor keeps the conversation and scope revision of the ending generation but starts
  // without source messages, checkpoint or pull request. Its number is one higher, so generation 4
  // is followed by 5.
  Value next{{"organizationId", held.organizationId},
             {"projectId", held.projectId},
             {"laneId", "project"},
             {"generationNumber", number},
             {"conversationId", textOf(held.generation, "conversationId")},
             {"scopeRevision", storedInteger(held.generation, "scopeRevision")},
             {"sourceMessageIds", Value::array()},
             {"status", "idle"},
             {"previousGenerationId", held.generationId},
             {"createdAtIso8601", now},
             {"updatedAtIso8601", now}};
  context.set(path, documentDataFromValue(next));
  return publicGeneration(next, nextId);
}

// The lane moves on to the next generation.
void advanceLane(ServerContext& context, const HeldMainChatLease& held, const std::string& nextId,
                 const char* recordKey, const std::string& recordId, const std::string& now) {
  const std::string path = lanePath(held.organizationId, held.projectId);
  const auto stored = context.get(path);
  Value lane = stored ? toValue(*stored) : Value::object();
  // A stored lane that names another generation is left alone, so a late call cannot pull it back
  // from where it has moved. A missing or empty lane passes this check and is filled in below.
  if (!lane.empty() && textOf(lane, "currentGenerationId") != held.generationId) return;
  lane["currentGenerationId"] = nextId;
  lane["status"] = "idle";
  // The caller picks the field: a completed merge writes "mergeRecordId", a completed discard
  // writes "lastDiscardRecordId".
  lane[recordKey] = recordId;
  lane["updatedAtIso8601"] = now;
  context.set(path, documentDataFromValue(lane));
}

Value flatGeneration(const HeldMainChatLease& held) {
  return publicGeneration(held.generation, held.generationId);
}

// Records a commit as the generation's latest checkpoint and moves its branch, base and head along
// with it. Later steps rely on this record: pull requests and integrations are accepted only for
// the checkpoint stored here, and a remote merge takes its commit and title from it.
contract::ConversationRecordAnswer recordMainChatCheckpoint(
    ServerContext& context, contract::RecordMainChatCheckpoint::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& checkpointId = request.checkpointId;
  const std::string& branch = request.branch;
  const std::string& commitSha = request.commitSha;
  const std::string& base = request.baseCommitSha;
  const std::string& message = request.message;
  const std::vector<std::string>& paths = request.paths;
  const std::vector<std::string>& sources = request.sourceMessageIds;
  const std::string outcome = request.workerOutcome.value_or("");
  const bool pushed = request.pushedToRemote;
  requireCurrentMainChatLease(context, held);
  const Value known = mapOf(held.generation, "latestCheckpoint");
  // The same id with the same commit is a repeat: nothing is written and the first creation time
  // is answered. The same id with another commit is refused, because one checkpoint id must not
  // stand for two commits. Only the latest checkpoint is kept for this comparison.
  if (textOf(known, "id") == checkpointId) {
    if (textOf(known, "commitSha") != commitSha) {
      throw CallableError(std::string(backend_code::kAlreadyExists),
                          "That checkpoint was reported with another commit.");
    }
    Value answer = flatGeneration(held);
    answer["createdAtIso8601"] = textOf(known, "createdAtIso8601");
    answer["idempotent"] = true;
    return {std::move(answer)};
  }
  const std::string now = nowText(context);
  // A worker outcome that is omitted or empty is stored as null, so readers see one form for "no
  // outcome".
  Value checkpoint{{"id", checkpointId},
                   {"generationId", held.generationId},
                   {"branch", branch},
                   {"commitSha", commitSha},
                   {"baseCommitSha", base},
                   {"message", message},
                   {"paths", paths},
                   {"pushedToRemote", pushed},
                   {"createdByHostId", held.host.hostId},
                   {"createdByHostSessionId", held.host.sessionId},
                   {"sourceMessageIds", sources},
                   {"workerOutcome", outcome.empty() ? Value(nullptr) : Value(outcome)},
                   {"createdAtIso8601", now}};
  Value& generation = held.generation;
  // The three fields after it repeat parts of the checkpoint at the top level of the generation.
  // prepareMainChatDiscard reads "baseRevision" from there, so they must change together with the
  // checkpoint.
  generation["latestCheckpoint"] = checkpoint;
  generation["branch"] = branch;
  generation["baseRevision"] = base;
  generation["headRevision"] = commitSha;
  // Only "active" becomes "working". Any other status, such as "review", stays as it is when a
  // checkpoint arrives.
  if (textOf(generation, "status") == "active") generation["status"] = "working";
  store(context, held, now);
  Value answer = flatGeneration(held);
  answer["createdAtIso8601"] = now;
  return {std::move(answer)};
}

// Attaches the reported pull request to the generation. A later report replaces the earlier one as
// a whole, which is how a changed state or head gets recorded.
contract::ConversationRecordAnswer recordMainChatPullRequest(
    ServerContext& context, contract::RecordMainChatPullRequest::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& checkpointId = request.checkpointId;
  Value pullRequest{{"providerRepositoryId", request.providerRepositoryId},
                    {"pullRequestNumber", request.pullRequestNumber},
                    {"pullRequestUrl", request.pullRequestUrl},
                    {"headBranch", request.headBranch},
                    {"headSha", request.headSha},
                    {"baseBranch", request.baseBranch},
                    {"state", request.state},
                    {"openedAtIso8601", request.openedAtIso8601}};
  requireCurrentMainChatLease(context, held);
  // Refuses a report made for a checkpoint that has since been replaced. With no checkpoint
  // recorded, the lookup runs on an empty map and does not match a real id either.
  if (textOf(mapOf(held.generation, "latestCheckpoint"), "id") != checkpointId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That checkpoint is not the generation's latest.");
  }
  const std::string now = nowText(context);
  // This time comes from the server, while "openedAtIso8601" is taken from the request.
  pullRequest["updatedAtIso8601"] = now;
  held.generation["currentPullRequest"] = pullRequest;
  store(context, held, now);
  return {flatGeneration(held)};
}

// Builds the answer from the stored fields rather than from the request, so a repeat gets the
// recorded merge id, revisions and time. The status is the current one and may have moved on since
// the first answer.
contract::ConversationRecordAnswer integrationAnswer(const HeldMainChatLease& held,
                                                     bool idempotent) {
  const Value& generation = held.generation;
  return {Value{{"organizationId", held.organizationId},
                {"projectId", held.projectId},
                {"laneId", "project"},
                {"generationId", held.generationId},
                {"scopeRevision", storedInteger(generation, "scopeRevision")},
                {"mergeRecordId", textOf(generation, "mergeRecordId")},
                {"integratedRevision", textOf(generation, "integratedRevision")},
                {"mainLaneRevision", textOf(generation, "mainLaneRevision")},
                {"status", textOf(generation, "status")},
                {"integratedAtIso8601", textOf(generation, "integratedAtIso8601")},
                {"idempotent", idempotent}}};
}

// A remote merge is the lane's own decision: the change's merge policy is automatic, or a member
// authorized it.
bool remoteMergeAuthorized(const Value& generation) {
  // The policy is compared without regard to case or surrounding spaces, so " Auto_Merge " becomes
  // "auto_merge" and counts as automatic. Failing that, either the status "mergeAuthorized" or a
  // non-empty "mergeAuthorization" map is enough.
  const std::string policy = text::toLower(text::trim(textOf(generation, "mergePolicy")));
  return policy == "automatic" || policy == "auto" || policy == "automerge" ||
         policy == "auto_merge" || textOf(generation, "status") == "mergeAuthorized" ||
         !mapOf(generation, "mergeAuthorization").empty();
}

// Merges the generation's pull request through the code host, once, at its latest checkpoint:
// a repeat answers the recorded integration without asking the code host again.
QCoro::Task<contract::ConversationRecordAnswer> integrateRemotely(
    ServerContext& context, HeldMainChatLease held, std::shared_ptr<CodeHostClient> codeHost) {
  // The reference points into the coroutine's own copy of the lease, so it stays valid while the
  // merge is awaited.
  Value& generation = held.generation;
  // This has to come before the authorization check. A finished merge sets the status to
  // "integrating", so a generation authorized only through "mergeAuthorized" would otherwise be
  // refused on a repeat.
  if (!textOf(generation, "mergeRecordId").empty()) {
    // The local path in integrateMainChatMerge sets no "integrationKind", so a merge record
    // without "remote" is treated as a local integration.
    if (textOf(generation, "integrationKind") != "remote") {
      throw CallableError(std::string(backend_code::kAlreadyExists),
                          "The generation was integrated on a Mac.");
    }
    co_return integrationAnswer(held, true);
  }
  if (!remoteMergeAuthorized(generation)) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The change is not authorized to merge.");
  }
  CodeHostClient& host = code_host::requireCodeHost(codeHost, "merge the pull request");
  const code_host::ConnectedRepository repository =
      code_host::connectedRepository(context, held.organizationId, held.projectId);
  const Value pullRequest = mapOf(generation, "currentPullRequest");
  // Without a recorded pull request the map is empty, and the check below refuses any number that
  // is not positive before the code host is asked.
  const std::int64_t number = storedInteger(pullRequest, "pullRequestNumber");
  if (number <= 0) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "No pull request was recorded for the change.");
  }
  // The project's connected repository may differ from the one the pull request was recorded for.
  // Its number would then point at an unrelated pull request, so the ids must agree before the
  // merge.
  if (textOf(pullRequest, "providerRepositoryId") != repository.providerRepositoryId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The pull request belongs to another repository than the project's.");
  }
  const std::string baseBranch = textOf(pullRequest, "baseBranch");
  // When no default branch is known for the repository, this comparison is skipped and the
  // recorded base branch is used as it is.
  if (!repository.defaultBranch.empty() && baseBranch != repository.defaultBranch) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The pull request does not target the repository's default branch.");
  }
  const Value checkpoint = mapOf(generation, "latestCheckpoint");
  // The head commit and the title come from the latest checkpoint, not from the "headSha" reported
  // with the pull request.
  CodeHostMergeRequest request{.installationId = repository.installationId,
                               .repositoryId = repository.providerRepositoryId,
                               .pullRequestNumber = number,
                               .headSha = textOf(checkpoint, "commitSha"),
                               .baseBranch = baseBranch,
                               .commitTitle = textOf(checkpoint, "message")};
  auto merging = host.mergePullRequest(std::move(request));
  // If the merge fails with an exception, nothing below runs: the generation gets no merge record,
  // and a later call goes through the checks and asks the code host again.
  const CodeHostMergeResult merged = co_await std::move(merging);

  const std::string now = nowText(context);
  // The record id is derived from the generation and the commit the merge produced, so it can only
  // be formed once the code host has answered.
  generation["mergeRecordId"] =
      "main-merge-" + sha256Hex(held.generationId + ":" + merged.mergeCommitSha).substr(0, 24);
  generation["integrationKind"] = "remote";
  generation["mergeCommitSha"] = merged.mergeCommitSha;
  // A squash merge puts exactly this commit on the default branch.
  generation["integratedRevision"] = merged.mergeCommitSha;
  // Both revisions are the same commit here, whereas a local integration reports them separately.
  // completeMainChatMerge compares both.
  generation["mainLaneRevision"] = merged.mergeCommitSha;
  generation["integratedAtIso8601"] = now;
  generation["status"] = "integrating";
  store(context, held, now);
  co_return integrationAnswer(held, false);
}

// Checks the lease and the checkpoint for both kinds of integration, then branches. Without a
// local authorization id the code host performs the merge; with one, the host has already
// integrated and this call only records the revisions it reports.
QCoro::Task<contract::ConversationRecordAnswer> integrateMainChatMerge(
    ServerContext& context, contract::IntegrateMainChatMerge::Request request,
    std::shared_ptr<CodeHostClient> codeHost) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& checkpointId = request.checkpointId;
  // The contract admits all three or none.
  const bool local = request.localIntegrationAuthorizationId.has_value();
  const std::string integrated = request.integratedRevision.value_or("");
  const std::string mainLane = request.mainLaneRevision.value_or("");
  const std::string authorizationId = request.localIntegrationAuthorizationId.value_or("");
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  if (textOf(mapOf(generation, "latestCheckpoint"), "id") != checkpointId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That checkpoint is not the generation's latest.");
  }
  if (!local) {
    // The lease is moved away here, so "generation", which refers into it, must not be used after
    // this line on the remote path.
    auto integrating = integrateRemotely(context, std::move(held), std::move(codeHost));
    co_return co_await std::move(integrating);
  }
  const Value authorization = mapOf(generation, "localIntegrationAuthorization");
  // This runs before the check for a repeat, so even a repeat must name the authorization still on
  // the generation. After a rollback has erased it, the old id is refused.
  if (textOf(authorization, "authorizationId") != authorizationId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration authorization is not the generation's.");
  }
  // A repeat is accepted only with the integrated revision already recorded. The main lane
  // revision is not compared; the answer carries the recorded one.
  if (!textOf(generation, "mergeRecordId").empty()) {
    if (textOf(generation, "integratedRevision") != integrated) {
      throw CallableError(std::string(backend_code::kAlreadyExists),
                          "The generation was integrated with another revision.");
    }
    co_return integrationAnswer(held, true);
  }
  const std::string now = nowText(context);
  // Derived from the authorization id alone, so one authorization leads to one merge record id.
  generation["mergeRecordId"] = "main-merge-" + sha256Hex(authorizationId).substr(0, 24);
  generation["integratedRevision"] = integrated;
  generation["mainLaneRevision"] = mainLane;
  generation["integratedAtIso8601"] = now;
  // The generation stays "integrating" until completeMainChatMerge closes it or
  // rollbackMainChatLocalIntegration returns it to "review".
  generation["status"] = "integrating";
  store(context, held, now);
  co_return integrationAnswer(held, false);
}

// Closes an integrated generation and hands the lane to its successor. It writes only the first
// time; a repeat answers the stored completion time and the same next generation.
contract::ConversationRecordAnswer completeMainChatMerge(
    ServerContext& context, contract::CompleteMainChatMerge::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& integrated = request.integratedRevision;
  const std::string& mainLane = request.mainLaneRevision;
  const std::string& mergeRecordId = request.mergeRecordId;
  const std::string& message = request.completionMessage;
  const std::string& provider = request.provider;
  const std::string model = request.model.value_or("");
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  // The caller must confirm the record id and both revisions exactly as the integration stored
  // them. A single difference stops the completion before anything is written, which also lets the
  // answer below use the request's values.
  if (textOf(generation, "mergeRecordId") != mergeRecordId ||
      textOf(generation, "integratedRevision") != integrated ||
      textOf(generation, "mainLaneRevision") != mainLane) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The merge was not integrated as confirmed.");
  }
  const std::string now = nowText(context);
  // Read before the status is overwritten below, since it decides whether anything is written and
  // becomes "idempotent" in the answer.
  const bool repeated = textOf(generation, "status") == "completed";
  // Must precede the store: it puts "nextGenerationId" on the held generation, and the store below
  // is what saves it. On a repeat it finds the existing successor.
  const Value next = nextGeneration(context, held, now);
  if (!repeated) {
    generation["status"] = "completed";
    generation["completionMessage"] = message;
    generation["completionProvider"] = provider;
    if (!model.empty()) generation["completionModel"] = model;
    generation["completedAtIso8601"] = now;
    store(context, held, now);
    advanceLane(context, held, textOf(next, "id"), "mergeRecordId", mergeRecordId, now);
  }
  return {Value{{"organizationId", held.organizationId},
                {"projectId", held.projectId},
                {"laneId", "project"},
                {"generationId", held.generationId},
                {"mergeRecordId", mergeRecordId},
                {"integratedRevision", integrated},
                {"mainLaneRevision", mainLane},
                {"scopeRevision", storedInteger(generation, "scopeRevision")},
                {"status", "completed"},
                {"completedAtIso8601", textOf(generation, "completedAtIso8601")},
                {"nextGenerationId", textOf(next, "id")},
                {"nextGeneration", next},
                {"idempotent", repeated}}};
}

// Undoes the record of a local integration after the host has put the default branch back. It
// changes only the generation and does not touch the branch itself.
contract::ConversationRecordAnswer rollbackMainChatLocalIntegration(
    ServerContext& context, contract::RollbackMainChatLocalIntegration::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& authorizationId = request.localIntegrationAuthorizationId;
  const std::string& restored = request.restoredDefaultBranchRevision;
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  Value authorization = mapOf(generation, "localIntegrationAuthorization");
  if (textOf(authorization, "authorizationId") != authorizationId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration authorization is not the generation's.");
  }
  // Completion has already moved the lane to the next generation, so the merge can no longer be
  // taken back from this one.
  if (textOf(generation, "status") == "completed") {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The merge was already confirmed.");
  }
  // The default branch must be back where the authorization found it.
  if (restored != textOf(authorization, "currentDefaultBranchRevision")) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The default branch was not restored to its authorized revision.");
  }
  const std::string now = nowText(context);
  // The merge record has to go, or the next local integration would be taken for a repeat or
  // refused for its different revision. Removing the authorization means a new one is needed
  // before another local attempt.
  for (const char* key : {"mergeRecordId", "integratedRevision", "mainLaneRevision",
                          "integratedAtIso8601", "localIntegrationAuthorization"}) {
    generation.erase(key);
  }
  generation["status"] = "review";
  // Keeps the id of the withdrawn authorization, which is otherwise erased above, so the
  // generation still shows which one was rolled back.
  generation["rolledBackLocalIntegrationAuthorizationId"] = authorizationId;
  store(context, held, now);
  return {Value{{"organizationId", held.organizationId},
                {"projectId", held.projectId},
                {"laneId", "project"},
                {"generationId", held.generationId},
                {"localIntegrationAuthorizationId", authorizationId},
                {"restoredDefaultBranchRevision", restored},
                {"resolution", "rolledBack"},
                {"rolledBackAtIso8601", now},
                {"scopeRevision", storedInteger(generation, "scopeRevision")},
                {"status", "review"}}};
}

// Shared by both discard steps, which add their own time to the result. "mainLaneRevision" is the
// base revision after preparation and the revision reported by the host after completion.
Value mainChatDiscardAnswer(const HeldMainChatLease& held, const Value& next) {
  const Value& generation = held.generation;
  return Value{{"organizationId", held.organizationId},
               {"projectId", held.projectId},
               {"laneId", "project"},
               {"generationId", held.generationId},
               {"scopeRevision", storedInteger(generation, "scopeRevision")},
               {"discardAuthorizationId", textOf(generation, "discardAuthorizationId")},
               {"discardRecordId", textOf(generation, "discardRecordId")},
               {"mainLaneRevision", textOf(generation, "discardMainLaneRevision")},
               {"nextGenerationId", textOf(next, "id")},
               {"nextGeneration", next},
               {"status", textOf(generation, "status")}};
}

// The caller names the generation's own discard authorization.
void requireDiscardAuthorization(const Value& generation, const std::string& authorizationId) {
  // The id may be stored as "discardAuthorizationId" or as "id"; the first is used when it is not
  // empty. An empty stored id is refused outright, otherwise an empty id in the request would
  // match a generation without any authorization.
  const Value authorization = mapOf(generation, "discardAuthorization");
  const std::string id = textOf(authorization, "discardAuthorizationId").empty()
                             ? textOf(authorization, "id")
                             : textOf(authorization, "discardAuthorizationId");
  if (id.empty() || id != authorizationId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The generation has no such discard authorization.");
  }
}

// First step of a discard: it fixes the record id that completion must name and creates the
// successor, but the lane stays on this generation until completeMainChatDiscard.
contract::ConversationRecordAnswer prepareMainChatDiscard(
    ServerContext& context, contract::PrepareMainChatDiscard::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& authorizationId = request.discardAuthorizationId;
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  requireDiscardAuthorization(generation, authorizationId);
  const std::string now = nowText(context);
  const Value next = nextGeneration(context, held, now);
  // Only the first preparation writes. A repeat keeps the record id and time, and it cannot set a
  // generation that is already "discarded" back to "discarding".
  if (textOf(generation, "discardRecordId").empty()) {
    generation["discardAuthorizationId"] = authorizationId;
    generation["discardRecordId"] = "discard-" + sha256Hex(authorizationId).substr(0, 24);
    // recordMainChatCheckpoint sets "baseRevision" to the base commit of the latest checkpoint, so
    // this names the revision the discarded work started from.
    generation["discardMainLaneRevision"] = textOf(generation, "baseRevision");
    generation["discardPreparedAtIso8601"] = now;
    generation["status"] = "discarding";
    store(context, held, now);
  }
  Value answer = mainChatDiscardAnswer(held, next);
  answer["preparedAtIso8601"] = textOf(generation, "discardPreparedAtIso8601");
  return {std::move(answer)};
}

// Second step of a discard: it records the revisions the host reports, marks the generation
// discarded and moves the lane on. A repeat writes nothing and answers what the first completion
// stored.
contract::ConversationRecordAnswer completeMainChatDiscard(
    ServerContext& context, contract::CompleteMainChatDiscard::Request request) {
  HeldMainChatLease held = mainChatLeaseCaller(context, request.hold);
  const std::string& authorizationId = request.discardAuthorizationId;
  const std::string& recordId = request.discardRecordId;
  const std::string& mainLane = request.mainLaneRevision;
  const std::string& preview = request.previewRevision;
  requireCurrentMainChatLease(context, held);
  Value& generation = held.generation;
  requireDiscardAuthorization(generation, authorizationId);
  // The record id is created by prepareMainChatDiscard, so a caller can name it only after that
  // step has run for this generation.
  if (textOf(generation, "discardRecordId") != recordId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The discard was not prepared.");
  }
  const std::string now = nowText(context);
  const Value next = nextGeneration(context, held, now);
  const bool repeated = textOf(generation, "status") == "discarded";
  if (!repeated) {
    generation["status"] = "discarded";
    // Replaces the base revision noted during preparation with the main lane revision the host
    // reports now.
    generation["discardMainLaneRevision"] = mainLane;
    generation["discardPreviewRevision"] = preview;
    generation["discardedAtIso8601"] = now;
    store(context, held, now);
    advanceLane(context, held, textOf(next, "id"), "lastDiscardRecordId", recordId, now);
  }
  Value answer = mainChatDiscardAnswer(held, next);
  answer["completedAtIso8601"] = textOf(generation, "discardedAtIso8601");
  answer["idempotent"] = repeated;
  return {std::move(answer)};
}

}  // namespace

}  // namespace main_chat

// Registers the handlers. The merge handler is the only one that needs the code host, so it is
// wrapped in a lambda while the others are registered directly.
FunctionModule mainChatDeliveryFunctions() {
  using namespace main_chat;
  return [](FunctionRegistry& registry) {
    registry.addCallable<contract::RecordMainChatCheckpoint>(&recordMainChatCheckpoint);
    registry.addCallable<contract::RecordMainChatPullRequest>(&recordMainChatPullRequest);
    // The lambda keeps its own copy of the code host handle and passes it by value, so the merge
    // coroutine holds one for as long as it waits.
    registry.addCallable<contract::IntegrateMainChatMerge>(
        [codeHost = registry.environment().codeHost](
            ServerContext& context, contract::IntegrateMainChatMerge::Request request) {
          return integrateMainChatMerge(context, std::move(request), codeHost);
        });
    registry.addCallable<contract::CompleteMainChatMerge>(&completeMainChatMerge);
    // A repeated rollback (same key) gets its first answer again.
    registry.addCallable<contract::RollbackMainChatLocalIntegration>(
        &rollbackMainChatLocalIntegration, CallableOptions{.idempotent = true});
    registry.addCallable<contract::PrepareMainChatDiscard>(&prepareMainChatDiscard);
    registry.addCallable<contract::CompleteMainChatDiscard>(&completeMainChatDiscard);
  };
}

}  // namespace trevix

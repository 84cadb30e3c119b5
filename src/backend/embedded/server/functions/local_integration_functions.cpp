/*
 * Tracks, on the run's stored document, how a host squashes a validated candidate into the default
 * branch on its own machine. Under a current lease the calls come in order: prepare marks the
 * candidate ready, authorize grants one pending integration, then record stores the squash or
 * abandon withdraws the grant. A host that lost its lease uses the recovery call instead, which
 * matches the caller and its description against the stored authorization before it finishes or
 * undoes the work. The steps share one record nested in the run, whose state decides what may
 * follow. Handlers change a loaded copy of the run and write it back whole, so a refused step
 * leaves these edits unsaved.
 */
#include "backend/embedded/server/functions/local_integration_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/local_integration_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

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
// From here on the integration can't be withdrawn: both abandoning and a confirmed rollback refuse
// it, and what remains is completing the run.
constexpr const char* kIntegrated = "integrated";
// Set when recovery completes the run. Authorizing, recording and abandoning treat it as ended,
// while a repeated completion still gets its answer.
constexpr const char* kCompleted = "completed";
// Withdrawn by the lease holder through the abandon call, whereas rolledBack is the same outcome
// confirmed through recovery without a lease. Recovery's confirmRollback accepts either as already
// done.
constexpr const char* kAbandoned = "abandoned";
constexpr const char* kRolledBack = "rolledBack";

// A missing or malformed record reads as an empty object, so callers can ask for its fields
// without a null check. The result is a copy: changes to it reach the run through storeRecord.
Value recordOf(const Value& run) {
  const auto it = run.find(kRecord);
  return it != run.end() && it->is_object() ? *it : Value::object();
}

// The run's authorization of that id.
Value requireAuthorization(const Value& run, const std::string& authorizationId) {
  // The id must match the record held now. When a newer authorization has replaced the record, a
  // call that still carries the older id is refused here.
  Value record = recordOf(run);
  if (record.empty() || textOf(record, "authorizationId") != authorizationId) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration authorization is not the run's.");
  }
  return record;
}

// Puts the edited copy back into the run in memory and stamps the run's update time. Nothing is
// persisted until the caller passes the run to context.set.
void storeRecord(Value& run, const Value& record, const std::string& now) {
  run[kRecord] = record;
  run["updatedAtIso8601"] = now;
}

// Builds the answer from the stored record instead of the request, so a repeated call gets the
// commit message, timestamp and revisions fixed by the first grant. Only the ticket comes from the
// run itself.
contract::AuthorizeLocalRunIntegration::Answer authorizationAnswer(const Value& record,
                                                                   const Value& run,
                                                                   const std::string& runId,
                                                                   bool idempotent) {
  return {.authorizationId = textOf(record, "authorizationId"),
          .runId = runId,
          .ticketId = textOf(run, "ticketId"),
          .repositoryId = textOf(record, "repositoryId"),
          .candidateValidationId = textOf(record, "candidateValidationId"),
          .checkpointId = textOf(record, "checkpointId"),
          .candidateRevision = textOf(record, "candidateRevision"),
          .candidateBaseRevision = textOf(record, "candidateBaseRevision"),
          .currentDefaultBranchRevision = textOf(record, "currentDefaultBranchRevision"),
          .defaultBranch = textOf(record, "defaultBranch"),
          .commitMessage = textOf(record, "commitMessage"),
          .commitTimestamp = storedInstant(record, "commitTimestampIso8601"),
          .authorizedLeaseFence = storedInteger(record, "authorizedLeaseFence"),
          .recoveryScope = textOf(record, "recoveryScope"),
          .idempotent = idempotent};
}

// Shared by the first recording and its repeats. The squash is both the merge commit and the new
// tip of the default branch, so integratedRevision fills both revision fields.
contract::RecordLocalRunIntegration::Answer mergeAnswer(const Value& record, const Value& run,
                                                        const std::string& runId,
                                                        bool idempotent) {
  return {.runId = runId,
          .ticketId = textOf(run, "ticketId"),
          .candidateValidationId = textOf(record, "candidateValidationId"),
          // A local merge is verified by the authorization it was squashed under.
          .integrationVerificationId = textOf(record, "authorizationId"),
          .mergeRecordId = textOf(record, "mergeRecordId"),
          .defaultBranchTipRecordId = textOf(record, "defaultBranchTipRecordId"),
          .mergeMethod = "squash",
          .mergeCommitSha = textOf(record, "integratedRevision"),
          .defaultBranch = textOf(record, "defaultBranch"),
          .defaultBranchRevision = textOf(record, "integratedRevision"),
          .mergedAt = storedInstant(record, "mergedAtIso8601"),
          .recoveryScope = textOf(record, "recoveryScope"),
          .idempotent = idempotent};
}

// The repository the project integrates into, and its default branch; a repository on a code
// host integrates through its pull request instead.
std::pair<std::string, std::string> integrationRepository(ServerContext& context,
                                                          const std::string& organizationId,
                                                          const Value& run) {
  // A missing project and a project without a repository id both end as an empty id. That skips
  // the second lookup and leads to the same error as a repository document that can't be found.
  const auto project =
      context.get(foundation::projectPath(organizationId, textOf(run, "projectId")));
  const std::string repositoryId = project ? textOf(toValue(*project), "repositoryId") : "";
  const auto repository =
      repositoryId.empty() ? std::optional<DocumentData>()
                           : context.get(foundation::repositoryPath(organizationId, repositoryId));
  if (!repository) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The project has no repository to integrate into.");
  }
  const Value stored = toValue(*repository);
  if (textOf(stored, "sourceControlProvider") == "github") {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "A GitHub repository integrates through its pull request.");
  }
  // A repository stored without a default branch integrates into "main".
  std::string branch = textOf(stored, "defaultBranch");
  if (branch.empty()) branch = "main";
  return {repositoryId, branch};
}

// The ticket's title becomes the squash's commit message. With no ticket document or an empty
// title it falls back to the id, so a run for ticket "T-7" gets "Integrate T-7".
std::string commitMessageOf(ServerContext& context, const std::string& organizationId,
                            const Value& run) {
  const auto ticket = context.get(
      foundation::ticketPath(organizationId, textOf(run, "projectId"), textOf(run, "ticketId")));
  std::string title = ticket ? textOf(toValue(*ticket), "title") : "";
  return title.empty() ? "Integrate " + textOf(run, "ticketId") : title;
}

// Readiness of the validated candidate against this Mac's default branch.
contract::CandidateReadinessAnswer prepareLocalRunIntegration(
    ServerContext& context, contract::LocalIntegrationStepRequest request) {
  // Resolves the caller and the run it claims to hold. The separate checks below then establish
  // that the lease is current and that the request names the run's present candidate.
  HeldLease held = leaseCaller(context, request.hold);
  const std::string revision =
      text::utf16Prefix(request.currentDefaultBranchRevision, kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, request.candidateValidationId);
  // The base revision is stored only when the marking reports true. Otherwise nothing is written,
  // the base revision already on the run stays, and the answer describes the run as it stands.
  if (markCandidateReady(context, held.organizationId, run, context.clock().now())) {
    run["localIntegrationBaseRevision"] = revision;
    context.set(held.path, documentDataFromValue(run));
  }
  return readinessOf(run, held.runId);
}

contract::AuthorizeLocalRunIntegration::Answer authorizeLocalRunIntegration(
    ServerContext& context, contract::LocalIntegrationStepRequest request) {
  // Grants the squash or finds an earlier grant again. The checks run from the lease to the
  // candidate, its readiness and the member's review, and they apply to repeats as well, since
  // they come before the stored record is looked at.
  HeldLease held = leaseCaller(context, request.hold);
  const std::string revision =
      text::utf16Prefix(request.currentDefaultBranchRevision, kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, request.candidateValidationId);
  if (textOf(run, "candidateReadyId").empty()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The candidate was not prepared for delivery.");
  }
  if (!mergeAuthorized(run)) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The candidate waits for a member's review.");
  }
  // One instant serves as the authorization time, the commit timestamp and the run's update time,
  // so the three agree in a new grant.
  const std::string now = context.clock().now().toIso8601();
  // One authorization per candidate and default-branch revision: a repeat, or the resumption
  // of an interrupted integration under a later lease, finds it again.
  const std::string authorizationId =
      "local-authorization-" +
      sha256Hex(textOf(run, "candidateValidationDigest") + ":" + revision).substr(0, 32);
  // The id hashes the validation digest and the default-branch revision, so a moved branch or a
  // newly validated candidate yields a different id and leaves this block. For the same pair, an
  // integrated record is still returned, which lets a later lease learn that the squash was
  // recorded.
  Value record = recordOf(run);
  if (textOf(record, "authorizationId") == authorizationId) {
    const std::string state = textOf(record, "state");
    // An abandoned, rolled back or completed grant isn't revived. The id depends only on the
    // digest and the revision, so asking again with the same pair lands here; a new grant needs
    // one of them to change.
    if (state != kAuthorized && state != kIntegrated) {
      throw CallableError(std::string(backend_code::kFailedPrecondition),
                          "That local integration was already ended.");
    }
    // The fence tells a plain repeat from a takeover. Granted under fence 3 and asked again under
    // 3, nothing is written and the answer is idempotent. Asked under 5, the record moves to fence
    // 5 and its new session, and the answer isn't idempotent. The commit message and timestamp
    // stay as first granted.
    const bool sameLease = storedInteger(record, "authorizedLeaseFence") == held.fence;
    if (!sameLease) {
      record["authorizedLeaseFence"] = held.fence;
      record["authorizedSessionId"] = held.host.sessionId;
      storeRecord(run, record, now);
      context.set(held.path, documentDataFromValue(run));
    }
    return authorizationAnswer(record, run, held.runId, sameLease);
  }
  // The stored record, if there is one, belongs to another candidate or revision. With no record
  // the state is empty and the grant goes ahead, as it does over a record that has ended.
  const std::string state = textOf(record, "state");
  if (state == kAuthorized || state == kIntegrated) {
    // The earlier authorization must be abandoned first: two squashes may not race.
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "Another local integration of this run is still pending.");
  }
  const auto [repositoryId, defaultBranch] =
      integrationRepository(context, held.organizationId, run);
  // A run without its own base revision takes the current default-branch revision as the base: an
  // empty base and a branch at "a1" store "a1".
  std::string base = textOf(run, "candidateBaseRevision");
  // A new record replaces an ended one whole, so old fields such as abandonedAtIso8601 don't
  // linger. Recovery later compares its request with these values field by field; a field renamed
  // here has to be renamed in recoveryCaller too.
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
  // This copy of the id marks the grant as live on the run. Abandoning and rolling back erase it,
  // while the record keeps its own id.
  run["localIntegrationAuthorizationId"] = authorizationId;
  run["localIntegrationBaseRevision"] = revision;
  run["localIntegrationCommitMessage"] = record["commitMessage"];
  run["localIntegrationCommitTimestampIso8601"] = now;
  run["localIntegrationHostId"] = held.host.hostId;
  // Work left on this Mac can only be finished here.
  run["requestedHostId"] = held.host.hostId;
  storeRecord(run, record, now);
  context.set(held.path, documentDataFromValue(run));
  return authorizationAnswer(record, run, held.runId, false);
}

// Stores the squash the host has made under its grant. The run's phase isn't touched: the merge is
// known from here on, but the run still has to be completed.
contract::RecordLocalRunIntegration::Answer recordLocalRunIntegration(
    ServerContext& context, contract::RecordLocalRunIntegration::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const std::string& authorizationId = request.authorizationId;
  const std::string integrated =
      text::utf16Prefix(request.integratedRevision, kMaximumRevisionLength);
  const std::string mainLane = text::utf16Prefix(request.mainLaneRevision, kMaximumRevisionLength);
  const std::vector<std::string>& stepKeys = request.stepKeys;
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, request.candidateValidationId);
  Value record = requireAuthorization(run, authorizationId);
  const std::string state = textOf(record, "state");
  // A host that lost the first answer may send the same revision again and gets the stored merge
  // back without a write. Another revision is refused, because the recorded one has already been
  // published on the run.
  if (state == kIntegrated) {
    if (textOf(record, "integratedRevision") != integrated) {
      throw CallableError(std::string(backend_code::kAlreadyExists),
                          "That local integration was recorded with another revision.");
    }
    return mergeAnswer(record, run, held.runId, true);
  }
  if (state != kAuthorized) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration was already ended.");
  }
  const std::string now = context.clock().now().toIso8601();
  // requireAuthorization has matched the id to a stored one, and authorize builds those with this
  // prefix, so the cut stays in range. The merge and tip ids reuse the remaining hash:
  // "local-authorization-9f…" leads to "local-merge-9f…" and "local-tip-9f…", tying the three
  // together.
  const std::string suffix = authorizationId.substr(std::string("local-authorization-").size());
  record["state"] = kIntegrated;
  record["integratedRevision"] = integrated;
  // Kept in the record because recovery has no other source for it: completeRecovery copies it to
  // the run and passes it to the lane cleanup.
  record["mainLaneRevision"] = mainLane;
  record["stepKeys"] = stepKeys;
  record["mergeRecordId"] = "local-merge-" + suffix;
  record["defaultBranchTipRecordId"] = "local-tip-" + suffix;
  record["mergedAtIso8601"] = now;
  run["mergeRecordId"] = record["mergeRecordId"];
  run["mergeResult"] = "merged";
  run["defaultBranchRevision"] = integrated;
  // The recorded squash is what main publishes for the run.
  run["publicationCommitSha"] = integrated;
  run["defaultBranchRevisionAuthority"] = "local";
  run["defaultBranchTipRecordId"] = record["defaultBranchTipRecordId"];
  run["mergedAtIso8601"] = now;
  run["managedMainLaneAdvancedAtIso8601"] = now;
  storeRecord(run, record, now);
  context.set(held.path, documentDataFromValue(run));
  return mergeAnswer(record, run, held.runId, false);
}

// Withdraws a grant whose squash was not recorded, once the host reports its default branch back
// at the authorized revision. Until that happens the record stays pending and blocks a grant for
// another revision.
contract::AbandonLocalRunIntegration::Answer abandonLocalRunIntegration(
    ServerContext& context, contract::AbandonLocalRunIntegration::Request request) {
  HeldLease held = leaseCaller(context, request.hold);
  const std::string& authorizationId = request.authorizationId;
  // Cut to the same length as when authorize stored it, so the comparison below sets like against
  // like.
  const std::string revision =
      text::utf16Prefix(request.currentDefaultBranchRevision, kMaximumRevisionLength);
  requireCurrentLease(context, held);
  Value& run = held.run;
  requireCurrentCandidate(run, request.candidateValidationId);
  Value record = requireAuthorization(run, authorizationId);
  const std::string state = textOf(record, "state");
  if (state == kIntegrated || state == kCompleted) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration was recorded; it can no longer be abandoned.");
  }
  // The managed branch must be back where the authorization found it.
  if (revision != textOf(record, "currentDefaultBranchRevision")) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The default branch was not restored to its authorized revision.");
  }
  // A grant already abandoned or rolled back passes the checks above and skips this block, so a
  // repeat gets the same answer without a write and the first abandonment time is kept.
  if (state == kAuthorized) {
    const std::string now = context.clock().now().toIso8601();
    record["state"] = kAbandoned;
    record["abandonedAtIso8601"] = now;
    // The id remains in the record, which is why a repeated abandon still gets past
    // requireAuthorization.
    run.erase("localIntegrationAuthorizationId");
    storeRecord(run, record, now);
    context.set(held.path, documentDataFromValue(run));
  }
  return {.runId = held.runId,
          .authorizationId = authorizationId,
          .currentDefaultBranchRevision = revision};
}

// Recovery without a lease.

struct RecoveryCall {
  // Must equal the host and account stored in the record, so another machine of the same member is
  // refused as well.
  AuthenticatedHost host;
  std::string organizationId;
  std::string runId;
  std::string path;
  std::string authorizationId;
  // The loaded copy that completion and rollback edit and then write back to path.
  Value run;
  // A copy separate from the one nested in run. Changes to it are lost unless storeRecord puts
  // them back before the write.
  Value record;
};

// The caller is the host the authorization was granted to, and the intent names exactly what
// was authorized.
RecoveryCall recoveryCaller(ServerContext& context,
                            const contract::RecoverLocalRunIntegration::Request& request) {
  // Stands in for the lease checks of the other steps. Membership and the registered host are
  // checked before the run is loaded, and the record's owner before its details are compared.
  RecoveryCall call;
  call.organizationId = request.organizationId;
  call.runId = request.runId;
  call.authorizationId = request.authorizationId;
  requireActiveMember(context, call.organizationId);
  call.host = requireRegisteredHost(context, request.launch);
  call.path = runPath(call.organizationId, call.runId);
  call.run = loadRun(context, call.path);
  call.record = requireAuthorization(call.run, call.authorizationId);
  if (textOf(call.record, "hostId") != call.host.hostId ||
      textOf(call.record, "accountId") != call.host.accountId) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "That local integration belongs to another Mac.");
  }
  // The fence moves when a later lease takes the same grant over. If the host was granted under 3
  // and the grant was since renewed under 5, a recovery that still says 3 is aborted, so it can't
  // interfere with the newer attempt.
  if (storedInteger(call.record, "authorizedLeaseFence") != request.authorizationFence) {
    throw CallableError(std::string(backend_code::kAborted),
                        "That local integration was authorized again since.");
  }
  const std::pair<const char*, const std::string&> names[] = {{"projectId", request.projectId},
                                                              {"ticketId", request.ticketId}};
  for (const auto& [key, given] : names) {
    if (given != textOf(call.run, key)) invalidField("the run's identifier", key);
  }
  // The comparison is between texts, so the instant is turned into the ISO form the record uses.
  // This and the message need named variables: the pairs below hold references, and a temporary
  // would be gone before the loop reads it.
  const std::string timestamp = request.commitTimestamp.toIso8601();
  const std::string message = text::trim(request.commitMessage);
  const std::pair<const char*, const std::string&> authorized[] = {
      {"repositoryId", request.repositoryId},
      {"candidateValidationId", request.candidateValidationId},
      {"validationDigest", request.validationDigest},
      {"checkpointId", request.checkpointId},
      {"candidateRevision", request.candidateRevision},
      {"candidateBaseRevision", request.candidateBaseRevision},
      {"currentDefaultBranchRevision", request.currentDefaultBranchRevision},
      {"defaultBranch", request.defaultBranch},
      {"commitMessage", message},
      {"commitTimestampIso8601", timestamp}};
  for (const auto& [key, given] : authorized) {
    if (given != textOf(call.record, key)) {
      throw CallableError(std::string(backend_code::kFailedPrecondition),
                          "The recovery does not describe the authorized local integration.");
    }
  }
  return call;
}

using RecoveryAnswer = contract::RecoverLocalRunIntegration::Answer;

// The action names what the host does next: "complete", "resume", "rollback", or "resolved" when
// the integration has ended. The expected revision goes with it as the one for the managed branch.
RecoveryAnswer recoveryAnswer(const RecoveryCall& call, const char* action,
                              const std::string& expected) {
  return {.runId = call.runId,
          .authorizationId = call.authorizationId,
          .action = action,
          .expectedManagedRevision = expected};
}

// A finished integration: its merge record and the run's completion cleanup.
RecoveryAnswer resolvedAnswer(ServerContext& context, const RecoveryCall& call) {
  // An abandoned or rolled back integration reports its state as the resolution and expects the
  // branch where it was before the squash. A completed one expects the squash itself.
  const std::string state = textOf(call.record, "state");
  if (state != kCompleted) {
    RecoveryAnswer answer =
        recoveryAnswer(call, "resolved", textOf(call.record, "currentDefaultBranchRevision"));
    answer.resolution = state;
    return answer;
  }
  RecoveryAnswer answer =
      recoveryAnswer(call, "resolved", textOf(call.record, "integratedRevision"));
  answer.resolution = "completed";
  answer.mergeRecordId = textOf(call.record, "mergeRecordId");
  // Without a cleanup id both cleanup fields stay unset, which tells "none was asked for" from
  // "not finished". An id whose document isn't found reads as "pending".
  if (const std::string cleanupId = textOf(call.run, "completionCleanupId"); !cleanupId.empty()) {
    answer.completionCleanupId = cleanupId;
    const auto cleanup =
        context.get(contract::completedLaneCleanupPath(call.organizationId, cleanupId));
    answer.completionCleanupState =
        cleanup ? textOf(toValue(*cleanup), "status") : std::string("pending");
  }
  return answer;
}

// Chooses the next action without writing. A recorded squash is to be completed, but only if the
// host means the same revision; an ended record is reported as it is; a grant still open depends
// on the run's phase.
RecoveryAnswer inspect(ServerContext& context, const RecoveryCall& call,
                       const contract::RecoverLocalRunIntegration::Request& request) {
  const std::string state = textOf(call.record, "state");
  const std::string& integrated = request.integratedRevision;
  if (state == kIntegrated) {
    if (integrated != textOf(call.record, "integratedRevision")) {
      throw CallableError(std::string(backend_code::kFailedPrecondition),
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
  // The record holds no integrated revision yet, so the one the host named is handed back as the
  // expected revision.
  return recoveryAnswer(call, "resume", integrated);
}

// Ends the run for a host without a lease, once the squash is recorded and the managed branch
// shows it. A repeat after success returns the stored outcome and changes nothing.
RecoveryAnswer completeRecovery(ServerContext& context, RecoveryCall& call,
                                const contract::RecoverLocalRunIntegration::Request& request) {
  const std::string state = textOf(call.record, "state");
  if (state == kCompleted) {
    RecoveryAnswer answer = resolvedAnswer(context, call);
    answer.idempotent = true;
    return answer;
  }
  if (state != kIntegrated) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration was not recorded.");
  }
  const std::string integrated = textOf(call.record, "integratedRevision");
  // An absent revision counts as empty text, so leaving it out doesn't pass for confirmation of a
  // recorded squash.
  if (text::trim(request.managedDefaultBranchRevision.value_or("")) != integrated) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The managed default branch does not show the recorded integration.");
  }
  // The receipts are checked before the run is changed, as they are stored on it unaltered.
  for (const Value& receipt : request.deliveryReceipts) {
    if (!receipt.is_object()) invalidField("a list of maps", "deliveryReceipts");
  }
  Value& run = call.run;
  // A run that has already ended keeps that ending; completing it here would overwrite its phase.
  if (isTerminal(textOf(run, "phase"))) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The run has already ended.");
  }
  const std::string now = context.clock().now().toIso8601();
  clearHolder(run);
  run["phase"] = "completed";
  run["integratedRevision"] = integrated;
  run["mainLaneRevision"] = textOf(call.record, "mainLaneRevision");
  run["deliveryReceipts"] = Value(request.deliveryReceipts);
  if (request.completionCleanupContext) {
    // The run handed over already carries its completed phase, revisions and receipts. The
    // returned id has to be on the run before the write below, since resolvedAnswer finds the
    // cleanup through it.
    run["completionCleanupId"] =
        recordCompletedLaneCleanup(context, call.host, call.organizationId, call.runId, run,
                                   *request.completionCleanupContext,
                                   textOf(call.record, "mainLaneRevision"));
  }
  run["completedAtIso8601"] = now;
  // Authorizing pinned the run to this host. With the work finished, the pin goes, along with
  // control requests that no longer have a run to act on.
  run.erase("requestedHostId");
  run.erase("controlRequest");
  run.erase("controlRequestedAtIso8601");
  call.record["state"] = kCompleted;
  call.record["completedAtIso8601"] = now;
  storeRecord(run, call.record, now);
  context.set(call.path, documentDataFromValue(run));
  // Reads the state just set on the call's record, so it takes the completed branch and picks up
  // the merge and cleanup ids from the same copies.
  RecoveryAnswer answer = resolvedAnswer(context, call);
  // The cleanup record waits in the same write as the run.
  if (answer.completionCleanupId) answer.completionCleanupState = "pending";
  return answer;
}

// Records that the host has put its default branch back. An integration withdrawn earlier, by
// either route, is answered as idempotent before the branch revision is looked at; a recorded
// squash is refused.
RecoveryAnswer confirmRollback(ServerContext& context, RecoveryCall& call,
                               const contract::RecoverLocalRunIntegration::Request& request) {
  const std::string state = textOf(call.record, "state");
  if (state == kRolledBack || state == kAbandoned) {
    RecoveryAnswer answer = resolvedAnswer(context, call);
    answer.idempotent = true;
    return answer;
  }
  if (state != kAuthorized) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "That local integration was recorded; it can no longer be rolled back.");
  }
  // As an example, a grant made with the branch at "a1" is rolled back only when the host reports
  // "a1"; "b2" or no revision at all leaves it open.
  if (text::trim(request.managedDefaultBranchRevision.value_or("")) !=
      textOf(call.record, "currentDefaultBranchRevision")) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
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

// An unknown action is rejected before the run is loaded, which lets the last line treat what
// remains as confirmRollback. A new action needs its own branch ahead of that line.
RecoveryAnswer recoverLocalRunIntegration(ServerContext& context,
                                          contract::RecoverLocalRunIntegration::Request request) {
  const std::string& action = request.action;
  if (action != "inspect" && action != "complete" && action != "confirmRollback") {
    invalidField("a recovery action", "action");
  }
  RecoveryCall call = recoveryCaller(context, request);
  if (action == "inspect") return inspect(context, call, request);
  if (action == "complete") return completeRecovery(context, call, request);
  return confirmRollback(context, call, request);
}

}  // namespace

// Ties each contract type to its handler. The handlers are local to this source, so the registry
// is how callers reach them.
FunctionModule localIntegrationFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable<contract::PrepareLocalRunIntegration>(&prepareLocalRunIntegration);
    registry.addCallable<contract::AuthorizeLocalRunIntegration>(&authorizeLocalRunIntegration);
    registry.addCallable<contract::RecordLocalRunIntegration>(&recordLocalRunIntegration);
    registry.addCallable<contract::AbandonLocalRunIntegration>(&abandonLocalRunIntegration);
    registry.addCallable<contract::RecoverLocalRunIntegration>(&recoverLocalRunIntegration);
  };
}

}  // namespace trevix

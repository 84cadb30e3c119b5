/*
 * Leases lane cleanups and review discards to a registered host session and records their
 * completion. Both kinds of record share one lease scheme: a claim raises the fence, stores the
 * digest of a fresh token and sets an expiry, and a completion has to present that token and fence
 * from the same session. claimable decides whether a lease may be taken and, read the other way,
 * whether a claimed one still runs. recordCompletedLaneCleanup writes the pending record that a
 * later cleanup claim finds. A discard's completion also updates its ticket and run, so those
 * writes belong with the one that closes the discard.
 */
#include "backend/embedded/server/functions/lane_cleanup_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/identifiers.h"
#include "backend/contract/lane_cleanup_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

namespace trevix {

namespace {

// Raw random bytes behind a lease token, before base64url encoding; 32 bytes are 256 bits.
constexpr std::size_t kCleanupLeaseTokenBytes = 32;

// What a claim answers beside the lease itself.
constexpr std::array<const char*, 16> kLeaseKeys = {"cleanupId",
                                                    "organizationId",
                                                    "projectId",
                                                    "ticketId",
                                                    "runId",
                                                    "repositoryId",
                                                    "sourceControlProvider",
                                                    "defaultBranch",
                                                    "candidateBranch",
                                                    "candidateRevision",
                                                    "integratedRevision",
                                                    "verifiedMainRevision",
                                                    "cleanupHostId",
                                                    "cleanupHostAccountId",
                                                    "completionHostSessionId",
                                                    "cleanupContextDigest"};

// Claim, completion and recording build the document's path here, so the three meet on the same
// document.
std::string cleanupPath(const std::string& organizationId, const std::string& cleanupId) {
  return contract::completedLaneCleanupPath(organizationId, cleanupId);
}

// The claim count of a record. recordCompletedLaneCleanup starts it at 0 and each claim adds 1, so
// a number handed out with an earlier lease no longer matches after the next claim.
std::int64_t fenceOf(const Value& record) {
  return storedInteger(record, "fence");
}

// Whether the request's lease token and fence are the record's current lease, held by the
// calling host's session. The token is compared by its digest, in constant time.
bool holdsLease(const Value& record, const contract::CleanupRetirement& retirement,
                const AuthenticatedHost& host) {
  // A request without a fence never holds a lease. With a record at fence 2, a completion carrying
  // fence 1 from the expired first claim fails here, even if it comes from the same session.
  // Status and expiry are not looked at, so callers check those themselves.
  return retirement.fence && *retirement.fence == fenceOf(record) &&
         storedText(record, "claimedByHostSessionId") == host.sessionId &&
         sameDigest(storedText(record, "leaseTokenDigest"), sha256Hex(retirement.leaseToken));
}

// Whether the host retired exactly the record's candidate lane.
bool retiredCandidate(const Value& record, const contract::CleanupRetirement& retirement) {
  // The flag alone is not enough: branch and revision must both equal the record's. A host that
  // retired the right branch at another revision has not finished this cleanup.
  return retirement.candidateLaneRetired &&
         retirement.retiredBranch == storedText(record, "candidateBranch") &&
         retirement.retiredRevision == storedText(record, "candidateRevision");
}

// The one refusal for a cleanup context that fails a check in recordCompletedLaneCleanup, so the
// message does not tell which field was wrong.
[[noreturn]] void invalidContext() {
  throw CallableError(std::string(backend_code::kInvalidArgument),
                      "The completed ticket cleanup context does not describe this run's lane.");
}

// A record the caller's host may claim now: waiting, or claimed under a lease that expired.
bool claimable(const Value& record, Instant now) {
  // The completions call this too: for a record that is "claimed", true means its lease ran out.
  // The expiry instant itself counts as expired, so a lease taken at 12:00 with ten minutes can be
  // completed until just before 12:10 and claimed again from 12:10 on. An expiry that does not
  // parse counts as expired, which keeps a damaged record from staying locked. A "completed"
  // record is never claimable.
  const std::string status = storedText(record, "status");
  if (status == "pending") return true;
  if (status != "claimed") return false;
  const auto expiry = parseIso8601(storedText(record, "leaseExpiresAtIso8601"));
  return !expiry || *expiry <= now;
}

// Finds one cleanup, by its ids or by searching for the host's own, then writes a new lease into
// it and answers with the lease and its token. Finding nothing is an ordinary answer with
// available set to false, not an error.
contract::CleanupClaimAnswer claimCompletedTicketLaneCleanup(
    ServerContext& context, contract::ClaimCompletedTicketLaneCleanup::Request request) {
  // The host is proved before anything is read; its host and account ids then decide which records
  // it can get.
  const AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const Instant now = context.clock().now();
  const std::string organizationId = request.organizationId.value_or("");
  const std::string cleanupId = request.cleanupId.value_or("");
  const std::string runId = request.runId.value_or("");

  // The path is kept beside the record because the search can end in any organization, and the
  // lease must be written back to the document it was read from.
  std::optional<std::pair<std::string, Value>> found;
  // With both ids the document can be read directly. Otherwise the search below runs, and an
  // organization or run id given alone narrows it.
  if (!organizationId.empty() && !cleanupId.empty()) {
    requireActiveMember(context, organizationId);
    // The id is checked before it becomes a segment of the document path.
    if (!contract::isIdentifier(cleanupId)) {
      throw CallableError(std::string(backend_code::kInvalidArgument),
                          "expected an identifier at payload.cleanupId");
    }
    const std::string path = cleanupPath(organizationId, cleanupId);
    if (const auto stored = context.get(path)) found.emplace(path, toValue(*stored));
  } else {
    // A collection group query reaches the cleanups of every organization, so the host and account
    // filters are what limit it to this Mac's records.
    const Query query =
        Query::collectionGroup(std::string(contract::kCompletedLaneCleanups))
            .where("cleanupHostId", FilterOperator::Equal, BackendValue(host.hostId))
            .where("cleanupHostAccountId", FilterOperator::Equal, BackendValue(host.accountId));
    for (const StoredDocument& document : context.query(query)) {
      if (!document.data) continue;
      Value record = toValue(*document.data);
      // Records under a running lease and completed ones are passed over here, so the search goes
      // on to the next one instead of answering that nothing is available.
      if (!claimable(record, now)) continue;
      if (!organizationId.empty() && storedText(record, "organizationId") != organizationId) {
        continue;
      }
      if (!runId.empty() && storedText(record, "runId") != runId) continue;
      // The first match is taken and the search ends: a claim leases one cleanup, and a host with
      // several waiting calls again.
      found.emplace(document.path, std::move(record));
      break;
    }
  }
  // The search has already applied these tests, but a record read by its ids has not been checked
  // at all. A missing, leased, completed or foreign record gets the same answer, and nothing is
  // written.
  if (!found || !claimable(found->second, now) ||
      storedText(found->second, "cleanupHostId") != host.hostId ||
      storedText(found->second, "cleanupHostAccountId") != host.accountId) {
    return contract::CleanupClaimAnswer{.available = false};
  }
  // The search crosses organizations, so membership can only be checked once the record names its
  // own. It has to come before the lease is set, or an account that left the organization would
  // take the lease.
  requireActiveMember(context, storedText(found->second, "organizationId"));

  Value& record = found->second;
  // The token itself leaves only in the answer. The record keeps its digest, so reading the
  // document does not give away the lease.
  const std::string token = base64UrlEncode(secureRandomBytes(kCleanupLeaseTokenBytes));
  record["status"] = "claimed";
  record["claimedByHostSessionId"] = host.sessionId;
  // Raised on each claim: the first lease of a new record gets fence 1, and a second claim after
  // its expiry gets 2, which shuts out the first claimer's late completion.
  record["fence"] = fenceOf(record) + 1;
  record["leaseTokenDigest"] = sha256Hex(token);
  // The end is fixed at claim time and nothing here extends it, so the host has this long to
  // retire the lane and report it.
  record["leaseExpiresAtIso8601"] = (now + kLaneCleanupLeaseDuration).toIso8601();
  record["claimedAtIso8601"] = now.toIso8601();
  context.set(found->first, documentDataFromValue(record));

  Value answer{{"available", true}};
  // Read after the record was updated, though these keys describe the lane and its owner, which a
  // claim leaves as they were.
  for (const char* key : kLeaseKeys) answer[key] = storedText(record, key);
  answer["claimedByHostSessionId"] = host.sessionId;
  answer["leaseToken"] = token;
  answer["fence"] = record["fence"];
  answer["leaseExpiresAtIso8601"] = record["leaseExpiresAtIso8601"];
  // The context is handed back whole, as recordCompletedLaneCleanup stored it, and is left out of
  // the answer when the record holds no map under that key.
  if (const auto kept = record.find("cleanupContext"); kept != record.end() && kept->is_object()) {
    answer["cleanupContext"] = *kept;
  }
  return contract::CleanupClaimAnswer{.available = true, .lease = std::move(answer)};
}

// Checks run from the caller to the work: membership, host, record, lease, status, expiry, then
// the retired lane. The record changes only after all of them pass.
contract::CompleteCompletedTicketLaneCleanup::Answer completeCompletedTicketLaneCleanup(
    ServerContext& context, contract::CompleteCompletedTicketLaneCleanup::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string& cleanupId = request.cleanupId;
  requireActiveMember(context, organizationId);
  const AuthenticatedHost host = requireRegisteredHost(context, request.retirement.launch);
  const std::string path = cleanupPath(organizationId, cleanupId);
  const auto stored = context.get(path);
  if (!stored) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "The ticket-lane cleanup does not exist.");
  }
  Value record = toValue(*stored);

  // The lease fields are left in place by a completion, so this still holds for the claimer once
  // the record is completed. That is what lets its repeated call be recognized below.
  const bool holds = holdsLease(record, request.retirement, host);
  Value answer{{"cleanupId", cleanupId},
               {"organizationId", organizationId},
               {"projectId", storedText(record, "projectId")},
               {"ticketId", storedText(record, "ticketId")},
               {"runId", storedText(record, "runId")},
               {"candidateBranch", storedText(record, "candidateBranch")},
               {"candidateRevision", storedText(record, "candidateRevision")},
               {"status", "completed"}};
  // Refused before the status is looked at, so another session learns only that the cleanup is not
  // its own, even when it is already completed.
  if (!holds) {
    throw CallableError(std::string(backend_code::kAborted),
                        "That ticket-lane cleanup is claimed by another session.");
  }
  // A repeat by the claimer after its completion gets the same answer.
  if (storedText(record, "status") == "completed") {
    // Reached before the expiry check, so a repeat sent after the lease ran out is still answered.
    // The completion time and session of the first call stay as they are.
    answer["idempotent"] = true;
    return {.cleanup = std::move(answer)};
  }
  // claimable is true for a "claimed" record only when its lease has expired, so the work of a
  // lapsed lease is refused even if nobody has claimed the cleanup since.
  if (storedText(record, "status") != "claimed" || claimable(record, context.clock().now())) {
    throw CallableError(std::string(backend_code::kAborted),
                        "That ticket-lane cleanup claim expired.");
  }
  // A mismatch throws before the record is changed, so the lease stays valid and the same session
  // can report again until it expires.
  if (!retiredCandidate(record, request.retirement)) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The retired lane is not the candidate lane of this cleanup.");
  }
  // From here on claimable answers false for good, so no later claim can pick this cleanup up
  // again.
  record["status"] = "completed";
  record["completedAtIso8601"] = context.clock().now().toIso8601();
  record["completedByHostSessionId"] = host.sessionId;
  context.set(path, documentDataFromValue(record));
  return {.cleanup = std::move(answer)};
}

// Review discards: a discarded review leaves its candidate lane and the preview on the Mac that
// prepared it; that Mac (any launch of it) claims the cleanup, retires the lane, restores the
// preview, and the completion puts the ticket back to planned and cancels its run.

std::string ticketDocumentPath(const Value& record) {
  // The ids come from the discard record and not from the request, so a completion can only touch
  // the ticket the discard was made for. runDocumentPath does the same for the run.
  return contract::ticketPath(storedText(record, "organizationId"), storedText(record, "projectId"),
                              storedText(record, "ticketId"));
}

std::string runDocumentPath(const Value& record) {
  return contract::runPath(storedText(record, "organizationId"), storedText(record, "runId"));
}

// One text field of another document, or an empty text when that document does not exist, so a
// claim is still answered after its ticket or run is gone.
std::string documentText(ServerContext& context, const std::string& path, const char* key) {
  const auto stored = context.get(path);
  return stored ? storedText(toValue(*stored), key) : std::string();
}

// Fields of a discard that the claim and the completion both return, copied as text from the
// record.
constexpr std::array<const char*, 12> kDiscardKeys = {
    "discardId",    "organizationId",        "projectId",         "ticketId",
    "runId",        "candidateReadyId",      "candidateRevision", "candidateBranch",
    "repositoryId", "sourceControlProvider", "defaultBranch",     "previewRestoreRevision"};

// Works like the completed-lane claim but always searches: the ids in the request, the discard's
// own included, only narrow the search among the records this host and account prepared.
contract::CleanupClaimAnswer claimTicketReviewDiscardCleanup(
    ServerContext& context, contract::ClaimTicketReviewDiscardCleanup::Request request) {
  const AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const Instant now = context.clock().now();
  const Query query =
      Query::collectionGroup(std::string(contract::kTicketReviewDiscards))
          .where("preparedByHostId", FilterOperator::Equal, BackendValue(host.hostId))
          .where("preparedByAccountId", FilterOperator::Equal, BackendValue(host.accountId));
  std::optional<std::pair<std::string, Value>> found;
  for (const StoredDocument& document : context.query(query)) {
    if (!document.data) continue;
    Value record = toValue(*document.data);
    if (!claimable(record, now)) continue;
    // Each id the request gives must match, and an id left out matches anything. A request with
    // only a ticket id takes the first claimable discard of that ticket, whatever its run.
    bool named = true;
    for (const auto& [key, given] :
         {std::pair<const char*, const std::optional<std::string>*>{"organizationId",
                                                                     &request.organizationId},
          {"projectId", &request.projectId},
          {"ticketId", &request.ticketId},
          {"runId", &request.runId},
          {"discardId", &request.discardId}}) {
      if (*given && storedText(record, key) != **given) named = false;
    }
    if (!named) continue;
    found.emplace(document.path, std::move(record));
    break;
  }
  if (!found) return contract::CleanupClaimAnswer{.available = false};
  // Checked before the lease is written, as the search is bound to the host and account but not to
  // an organization.
  requireActiveMember(context, storedText(found->second, "organizationId"));

  Value& record = found->second;
  const std::string token = base64UrlEncode(secureRandomBytes(kCleanupLeaseTokenBytes));
  record["status"] = "claimed";
  // The host is recorded beside the session because the answer below reports who claimed the
  // discard next to who prepared it, and the two sessions may differ.
  record["claimedByHostId"] = host.hostId;
  record["claimedByHostSessionId"] = host.sessionId;
  record["fence"] = fenceOf(record) + 1;
  record["leaseTokenDigest"] = sha256Hex(token);
  record["leaseExpiresAtIso8601"] = (now + kLaneCleanupLeaseDuration).toIso8601();
  record["claimedAtIso8601"] = now.toIso8601();
  context.set(found->first, documentDataFromValue(record));

  Value answer{{"available", true}};
  for (const char* key : kDiscardKeys) answer[key] = storedText(record, key);
  // State and phase are read from the ticket and the run as they stand at the claim, since the
  // discard record does not carry them.
  answer["ticketState"] = documentText(context, ticketDocumentPath(record), "state");
  answer["runPhase"] = documentText(context, runDocumentPath(record), "phase");
  // Copied after the update above, so the claimedBy values are those of this claim and not of an
  // earlier expired one.
  for (const char* key : {"preparedByHostId", "preparedByHostSessionId", "claimedByHostId",
                          "claimedByHostSessionId"}) {
    answer[key] = storedText(record, key);
  }
  answer["leaseToken"] = token;
  answer["fence"] = record["fence"];
  answer["leaseExpiresAtIso8601"] = record["leaseExpiresAtIso8601"];
  return contract::CleanupClaimAnswer{.available = true, .lease = std::move(answer)};
}

// The answer to a finished discard. State, phase and the two "required" flags are constants, so it
// may only be built for a record already marked completed; the discard time is read from that
// record's completion time.
Value cleanupDiscardAnswer(const Value& record, bool idempotent) {
  Value answer = Value::object();
  for (const char* key : kDiscardKeys) answer[key] = storedText(record, key);
  answer["ticketState"] = "planned";
  answer["runPhase"] = "cancelled";
  answer["candidateLaneCleanupRequired"] = false;
  answer["previewRestoreRequired"] = false;
  answer["discardedAtIso8601"] = storedText(record, "completedAtIso8601");
  answer["idempotent"] = idempotent;
  return answer;
}

// Needs the lease, the retired lane and the restored preview together; only then are ticket, run
// and discard changed.
contract::CompleteTicketReviewDiscard::Answer completeTicketReviewDiscard(
    ServerContext& context, contract::CompleteTicketReviewDiscard::Request request) {
  const std::string& organizationId = request.organizationId;
  requireActiveMember(context, organizationId);
  const AuthenticatedHost host = requireRegisteredHost(context, request.retirement.launch);
  const std::string path = contract::ticketReviewDiscardPath(organizationId, request.discardId);
  const auto stored = context.get(path);
  if (!stored) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "The review discard does not exist.");
  }
  Value record = toValue(*stored);
  if (!holdsLease(record, request.retirement, host)) {
    throw CallableError(std::string(backend_code::kAborted),
                        "That review discard is claimed by another session.");
  }
  // A repeat returns before the loop below, so a ticket that was taken up again after the discard
  // is not put back to "planned" a second time.
  if (storedText(record, "status") == "completed")
    return {.discard = cleanupDiscardAnswer(record, true)};
  const Instant now = context.clock().now();
  if (storedText(record, "status") != "claimed" || claimable(record, now)) {
    throw CallableError(std::string(backend_code::kAborted), "That review discard claim expired.");
  }
  if (!retiredCandidate(record, request.retirement)) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The retired lane is not the candidate lane of this discard.");
  }
  // Retiring the lane is only half of a discard: the preview must also be back at the revision the
  // record asks for. As above, a refusal changes nothing and the lease keeps running.
  if (request.previewRevision != storedText(record, "previewRestoreRevision")) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The preview was not restored to the revision before the review.");
  }
  // One instant for all three documents, so ticket, run and discard carry the same time.
  const std::string at = now.toIso8601();
  // The ticket goes back to planning and its run is cancelled, with the discard.
  for (const auto& [documentPath, key, value] :
       {std::tuple<std::string, const char*, const char*>{ticketDocumentPath(record), "state",
                                                          "planned"},
        {runDocumentPath(record), "phase", "cancelled"}}) {
    // A ticket or run that no longer exists is skipped and not created, and the discard can still
    // be completed. Other fields of an existing document are kept, because the whole document is
    // read, changed and set again.
    if (const auto document = context.get(documentPath)) {
      Value updated = toValue(*document);
      updated[key] = value;
      updated["updatedAtIso8601"] = at;
      // Only the run gets a cancellation time; the ticket just changes its state.
      if (std::string_view(key) == "phase") updated["cancelledAtIso8601"] = at;
      context.set(documentPath, documentDataFromValue(updated));
    }
  }
  record["status"] = "completed";
  record["completedAtIso8601"] = at;
  record["completedByHostSessionId"] = host.sessionId;
  context.set(path, documentDataFromValue(record));
  // Built after the completion time was set, because the answer takes its discard time from there.
  return {.discard = cleanupDiscardAnswer(record, false)};
}

}  // namespace

// Checks the context against the run and the calling host first, then builds the record mainly
// from the run and the arguments, taking only the lane's description and the completing session
// from the context.
std::string recordCompletedLaneCleanup(ServerContext& context, const AuthenticatedHost& host,
                                       const std::string& organizationId, const std::string& runId,
                                       const Value& run, const Value& cleanupContext,
                                       const std::string& verifiedMainRevision) {
  // Comes first because every check below looks up keys in this value.
  if (!cleanupContext.is_object()) invalidContext();
  const auto names = [&cleanupContext](const char* key, const std::string& expected) {
    return storedText(cleanupContext, key) == expected;
  };
  // The lane lives on the completing Mac: only it can be asked to retire it. Its session may be
  // an earlier launch's, when the context was kept on disk across a restart.
  const std::string completionSession = storedText(cleanupContext, "completionHostSessionId");
  // Project and ticket are compared with the stored run, host and account with the proved host.
  // The session only has to be present.
  if (!names("organizationId", organizationId) || !names("runId", runId) ||
      !names("projectId", storedText(run, "projectId")) ||
      !names("ticketId", storedText(run, "ticketId")) || !names("cleanupHostId", host.hostId) ||
      !names("cleanupHostAccountId", host.accountId) || completionSession.empty()) {
    invalidContext();
  }
  // These describe the lane to retire and are later compared with the host's report or handed to
  // it, so none may be empty.
  for (const char* key : {"repositoryId", "sourceControlProvider", "defaultBranch",
                          "candidateBranch", "candidateRevision"}) {
    if (storedText(cleanupContext, key).empty()) invalidContext();
  }
  // Derived from the run, so run "r7" gives "cleanup-r7" and recording the same run again lands on
  // the same document instead of adding a second cleanup.
  const std::string cleanupId = "cleanup-" + runId;
  Value record{{"cleanupId", cleanupId},
               {"organizationId", organizationId},
               {"projectId", storedText(run, "projectId")},
               {"ticketId", storedText(run, "ticketId")},
               {"runId", runId}};
  for (const char* key : {"repositoryId", "sourceControlProvider", "defaultBranch",
                          "candidateBranch", "candidateRevision"}) {
    record[key] = storedText(cleanupContext, key);
  }
  // Both revisions come from the run and the caller, not from the context the host sent.
  record["integratedRevision"] = storedText(run, "integratedRevision");
  record["verifiedMainRevision"] = verifiedMainRevision;
  record["cleanupHostId"] = host.hostId;
  record["cleanupHostAccountId"] = host.accountId;
  record["completionHostSessionId"] = completionSession;
  // The context is kept whole for the claimer, with a digest of its serialized form beside it.
  record["cleanupContext"] = cleanupContext;
  record["cleanupContextDigest"] = sha256Hex(cleanupContext.dump());
  // "pending" makes the record claimable at once, and fence 0 means that no lease has been given
  // yet.
  record["status"] = "pending";
  record["fence"] = 0;
  record["createdAtIso8601"] = context.clock().now().toIso8601();
  context.set(cleanupPath(organizationId, cleanupId), documentDataFromValue(record));
  return cleanupId;
}

// The module is a function that adds the four callables to the registry it is given.
FunctionModule laneCleanupFunctions() {
  return [](FunctionRegistry& registry) {
    // A repeated claim (same key) gets its first answer again.
    registry.addCallable<contract::ClaimCompletedTicketLaneCleanup>(
        &claimCompletedTicketLaneCleanup, CallableOptions{.idempotent = true});
    // The completions do without the idempotent option, since they recognize a repeat by the
    // record's "completed" status. A claim cannot do so: its repeat would find the lease running
    // and the token would be lost.
    registry.addCallable<contract::CompleteCompletedTicketLaneCleanup>(
        &completeCompletedTicketLaneCleanup);
    registry.addCallable<contract::ClaimTicketReviewDiscardCleanup>(
        &claimTicketReviewDiscardCleanup, CallableOptions{.idempotent = true});
    registry.addCallable<contract::CompleteTicketReviewDiscard>(&completeTicketReviewDiscard);
  };
}

}  // namespace trevix

/*
 * Lets a host claim cleanup work, and later report the retired branch and revision, for two kinds
 * of lease: completed ticket lanes and discarded ticket reviews. A claim returns nothing when no
 * work is available; otherwise its lease goes back into the matching complete call, which takes
 * the ids, lease token and fence from it. Answers are compared with what was asked before the
 * caller goes on, because acting on a lease for other work could retire the wrong candidate. The
 * comparisons run after callCallable has returned, so hostFailures does not see what they throw.
 */
#include "gateway/host/lane_cleanups.h"

#include "backend/contract/lane_cleanup_callables.h"
#include "gateway/core/call_callable.h"
#include "gateway/host/host_call_p.h"

#include <utility>

namespace trevix {

namespace {

// An empty filter accepts any value, so a claim can leave ids open. With "r1" given, an actual
// "r1" passes and "r2" fails; with nothing given, both pass.
bool matchesWhenGiven(const std::optional<std::string>& given, const std::string& actual) {
  return !given || *given == actual;
}

// Both completions back their claim the same way, by launch, lease token and fence, next to the
// branch and revision that were retired.
contract::CleanupRetirement retirementOf(const RivuHostLaunchIdentity& identity,
                                         const std::string& leaseToken, std::int64_t fence,
                                         const RivuRetiredCandidate& retired) {
  return contract::CleanupRetirement{.launch = internal::launchOf(identity),
                                     .leaseToken = leaseToken,
                                     .fence = fence,
                                     .retiredBranch = retired.branch,
                                     .retiredRevision = retired.revision};
}

}  // namespace

RivuLaneCleanups::RivuLaneCleanups(std::shared_ptr<CallableFunctions> functions)
    : m_functions(std::move(functions)) {}

QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>>
RivuLaneCleanups::claimCompletedTicketLaneCleanup(RivuHostLaunchIdentity identity,
                                                  RivuCompletedLaneCleanupClaim claim) {
  constexpr const char* kOperation = "claim-completed-ticket-lane-cleanup";
  contract::ClaimCompletedTicketLaneCleanup::Request request{
      .launch = internal::launchOf(identity),
      .idempotencyKey = claim.idempotencyKey,
      .organizationId = claim.organizationId,
      .runId = claim.runId,
      .cleanupId = claim.cleanupId};
  const auto answer = co_await callCallable<contract::ClaimCompletedTicketLaneCleanup>(
      m_functions, std::move(request), internal::hostFailures(kOperation));
  // No work is an ordinary outcome, and the answer's lease is parsed only once available is set.
  if (!answer.available) co_return std::nullopt;
  RivuCompletedTicketLaneCleanupLease lease =
      RivuCompletedTicketLaneCleanupLease::fromMap(answer.lease);
  // The lease must be valid, held by this host in this very session, and agree with each id the
  // claim named. A lease of the same host from another session is refused, unlike in
  // claimTicketReviewDiscardCleanup.
  if (!lease.isValid() || lease.cleanupHostId != identity.hostId() ||
      lease.claimedByHostSessionId != identity.sessionId() ||
      !matchesWhenGiven(claim.organizationId, lease.organizationId) ||
      !matchesWhenGiven(claim.runId, lease.runId) ||
      !matchesWhenGiven(claim.cleanupId, lease.cleanupId)) {
    internal::hostAnswerMismatch(kOperation,
                                 "Trevix Rivu received a mismatched lane-cleanup claim.");
  }
  co_return lease;
}

QCoro::Task<void> RivuLaneCleanups::completeCompletedTicketLaneCleanup(
    RivuHostLaunchIdentity identity, RivuCompletedTicketLaneCleanupLease lease,
    RivuRetiredCandidate retired) {
  constexpr const char* kOperation = "complete-completed-ticket-lane-cleanup";
  contract::CompleteCompletedTicketLaneCleanup::Request request{
      .organizationId = lease.organizationId,
      .runId = lease.runId,
      .cleanupId = lease.cleanupId,
      .retirement = retirementOf(identity, lease.leaseToken, lease.fence, retired)};
  const auto answer = co_await callCallable<contract::CompleteCompletedTicketLaneCleanup>(
      m_functions, std::move(request), internal::hostFailures(kOperation));
  const Value& cleanup = answer.cleanup;
  // A missing key, a value that is not a string and a different string all count as no echo. The
  // type is checked first because get_ref needs a string.
  const auto echoes = [&cleanup](const char* key, const std::string& expected) {
    const auto it = cleanup.find(key);
    return it != cleanup.end() && it->is_string() &&
           it->get_ref<const std::string&>() == expected;
  };
  // The answer must repeat the lease's ids, the retired branch and revision, and the status
  // completed. The backend has already answered by now, so an error here does not show that the
  // cleanup was left undone.
  if (!echoes("cleanupId", lease.cleanupId) || !echoes("organizationId", lease.organizationId) ||
      !echoes("projectId", lease.projectId) || !echoes("ticketId", lease.ticketId) ||
      !echoes("runId", lease.runId) || !echoes("candidateBranch", retired.branch) ||
      !echoes("candidateRevision", retired.revision) || !echoes("status", "completed")) {
    internal::hostAnswerMismatch(kOperation, "Trevix Rivu completed another ticket-lane cleanup.");
  }
}

QCoro::Task<std::optional<RivuTicketReviewDiscardCleanupLease>>
RivuLaneCleanups::claimTicketReviewDiscardCleanup(RivuHostLaunchIdentity identity,
                                                  RivuReviewDiscardCleanupClaim claim) {
  constexpr const char* kOperation = "claim-ticket-review-discard-cleanup";
  contract::ClaimTicketReviewDiscardCleanup::Request request{
      .launch = internal::launchOf(identity),
      .idempotencyKey = claim.idempotencyKey,
      .organizationId = claim.organizationId,
      .projectId = claim.projectId,
      .ticketId = claim.ticketId,
      .runId = claim.runId,
      .discardId = claim.discardId};
  const auto answer = co_await callCallable<contract::ClaimTicketReviewDiscardCleanup>(
      m_functions, std::move(request), internal::hostFailures(kOperation));
  if (!answer.available) co_return std::nullopt;
  RivuTicketReviewDiscardCleanupLease lease =
      RivuTicketReviewDiscardCleanupLease::fromMap(answer.lease);
  // The claiming session is not compared: a discard prepared by this Mac in an earlier launch is
  // still this Mac's to finish.
  if (!lease.isValid() || lease.claimedByHostId != identity.hostId() ||
      !matchesWhenGiven(claim.organizationId, lease.organizationId) ||
      !matchesWhenGiven(claim.projectId, lease.projectId) ||
      !matchesWhenGiven(claim.ticketId, lease.ticketId) ||
      !matchesWhenGiven(claim.runId, lease.runId) ||
      !matchesWhenGiven(claim.discardId, lease.discardId)) {
    internal::hostAnswerMismatch(kOperation, "Trevix Rivu received a mismatched cleanup claim.");
  }
  co_return lease;
}

QCoro::Task<RivuTicketReviewDiscard> RivuLaneCleanups::completeTicketReviewDiscard(
    RivuHostLaunchIdentity identity, RivuTicketReviewDiscardCleanupLease lease,
    std::string previewRevision, RivuRetiredCandidate retired) {
  // candidateReadyId is not part of the request; it is taken from the lease for the check on the
  // way back. previewRevision and retired are copied, not moved, because the expectations below
  // need them again.
  contract::CompleteTicketReviewDiscard::Request request{
      .organizationId = lease.organizationId,
      .projectId = lease.projectId,
      .ticketId = lease.ticketId,
      .runId = lease.runId,
      .discardId = lease.discardId,
      .retirement = retirementOf(identity, lease.leaseToken, lease.fence, retired),
      .previewRevision = previewRevision};
  const auto answer = co_await callCallable<contract::CompleteTicketReviewDiscard>(
      m_functions, std::move(request), internal::hostFailures("complete-ticket-review-discard"));
  RivuTicketReviewDiscard discard = RivuTicketReviewDiscard::fromMap(answer.discard);
  // The returned discard has to describe this lease, this candidate and this preview revision,
  // which the discard carries as previewRestoreRevision. The comparison comes before the discard
  // is handed out.
  discard.requireMatches(RivuTicketReviewDiscard::Expected{
      .discardId = lease.discardId,
      .organizationId = lease.organizationId,
      .projectId = lease.projectId,
      .ticketId = lease.ticketId,
      .runId = lease.runId,
      .candidateReadyId = lease.candidateReadyId,
      .candidateBranch = retired.branch,
      .candidateRevision = retired.revision,
      .previewRestoreRevision = previewRevision,
  });
  co_return discard;
}

}  // namespace trevix

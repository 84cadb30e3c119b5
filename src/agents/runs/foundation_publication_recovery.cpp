/*
 * Turns a recorded local merge into a revision that may be published, in awaited steps.
 * publicationCandidate has the orchestrator combine it with newer commits, validatedCandidate
 * validates the outcome and loops through the worker's repairs, and integrateCandidate moves the
 * managed default branch to it. reconcile drives them and holds one cache lease across the last
 * two. The candidate handed along records whether the recovery lane made it, which decides if that
 * source is retired at the end.
 */
#include "agents/runs/foundation_publication_recovery.h"

#include "agents/runs/foundation_source_validation.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/cache/rivu_cache_activity_lease.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kAttachedMainPrefix = "attached_main_";

// True for just the two codes that a worker can settle by merging; a result without a failure code
// matches neither.
bool isConflict(const RivuRepositoryOperationResult& result) {
  return result.failureCode() == "attached_main_diverged" ||
         result.failureCode() == "main_publication_conflict";
}

}  // namespace

FoundationPublicationRecovery::FoundationPublicationRecovery(Services services)
    : m_services(std::move(services)) {}

QCoro::Task<std::string> FoundationPublicationRecovery::reconcile(Request request) const {
  const Services services = m_services;
  // Policy: stop at the first failure; the cache lease goes back however it ends.
  PublicationCandidate candidate = co_await publicationCandidate(request);
  // A candidate equal to main means there was nothing to combine, so no lease is taken, nothing is
  // validated and onValidating is not called.
  if (candidate.revision == request.mainRevision) co_return request.mainRevision;

  QCoro::Task<void> announcing = request.onValidating();
  co_await std::move(announcing);
  const std::optional<std::string>& cacheFolder =
      request.descriptor.validationLane().cacheDirectory();
  if (!cacheFolder) {
    throw RivuPlatformFoundationException("attached_main_sync_validation_cache_unavailable",
                                          "Publication recovery has no managed validation cache.");
  }
  QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> leasing =
      RivuCacheActivityLease::acquire(*services.clock, *cacheFolder);
  const std::shared_ptr<RivuCacheActivityLease> cacheLease = co_await std::move(leasing);

  // co_await is not allowed inside a catch handler, so the failure is parked here, the lease is
  // released below on both paths, and the exception is rethrown afterwards.
  std::exception_ptr failure;
  std::string integrated;
  try {
    candidate = co_await validatedCandidate(request, *cacheFolder, std::move(candidate));
    integrated = co_await integrateCandidate(request, candidate);
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<void> releasing = cacheLease->release();
  co_await std::move(releasing);
  if (failure) std::rethrow_exception(failure);
  co_return integrated;
}

QCoro::Task<FoundationPublicationRecovery::PublicationCandidate>
FoundationPublicationRecovery::publicationCandidate(Request request) const {
  const Services services = m_services;
  request.assertAuthority();
  QCoro::Task<RivuRepositoryOperationResult> preparing =
      services.orchestrator->prepareManagedMainPublication(request.descriptor,
                                                           request.mainRevision);
  const RivuRepositoryOperationResult prepared = co_await std::move(preparing);
  // Resolving a conflict needs the other tip's revision. Without one the result falls through to
  // the throw below, where attached_main_diverged keeps its code and main_publication_conflict
  // becomes attached_main_sync_publication_recovery_failed.
  if (isConflict(prepared) && prepared.revision()) {
    QCoro::Task<std::string> resolving = request.resolveConflictingTip(*prepared.revision());
    co_return PublicationCandidate{.revision = co_await std::move(resolving),
                                   .fromRecoveryLane = true};
  }
  if (!prepared.succeeded() || !prepared.revision()) {
    const std::string code = prepared.failureCode().value_or("");
    throw RivuPlatformFoundationException(
        code.starts_with(kAttachedMainPrefix) ? code
                                              : "attached_main_sync_publication_recovery_failed",
        prepared.failureMessage().value_or(
            "Could not reconcile the completed merge with current main."));
  }
  co_return PublicationCandidate{.revision = *prepared.revision(), .fromRecoveryLane = false};
}

QCoro::Task<FoundationPublicationRecovery::PublicationCandidate>
FoundationPublicationRecovery::validatedCandidate(Request request, std::string cacheFolder,
                                                  PublicationCandidate candidate) const {
  const Services services = m_services;
  // Policy: validate each combined revision; up to three repairs, the fourth failure stands.
  for (int repairs = 0;;) {
    // Asked again on each pass, since the run may have lost its right to deliver while a repair
    // was awaited.
    request.assertAuthority();
    QCoro::Task<RivuRepositoryOperationResult> laning =
        services.orchestrator->prepareCandidateValidationLane(
            CandidateValidationRequest{.baseRevision = request.mainRevision,
                                       .candidateRevision = candidate.revision,
                                       .descriptor = request.descriptor});
    const RivuRepositoryOperationResult lane = co_await std::move(laning);
    // The lane must hold exactly the candidate; with a missing or different revision, validation
    // would judge other source.
    if (lane.failureCode() || !lane.succeeded() || lane.revision() != candidate.revision) {
      throw PlatformStateError(lane.failureMessage().value_or(
          "The publication recovery candidate could not be prepared."));
    }
    std::optional<std::string> invalid;
    try {
      QCoro::Task<std::vector<Value>> validating =
          services.sourceValidation->run(FoundationSourceValidation::Inputs{
              .assertDeliveryAuthority = request.assertAuthority,
              .baseRevision = request.mainRevision,
              .cacheFolder = cacheFolder,
              .cancellation = request.cancellation,
              .candidateRevision = candidate.revision,
              .projectRoot = request.projectRoot,
              .laneDirectory = request.descriptor.validationLane().sourceDirectory()});
      co_await std::move(validating);
    } catch (const RivuPlatformFoundationException& rejected) {
      // Only a verdict on the source is worth a repair; other codes leave at once. With a maximum
      // of 3, rejections at repairs 0, 1 and 2 are repaired and the one at 3 is rethrown, so at
      // most four validations run.
      if (rejected.code() != "candidate_source_invalid" || repairs >= kMaximumValidationRepairs) {
        throw;
      }
      // Carried out of the handler because the repair has to be awaited. An empty message still
      // counts as a rejection, since the optional is then set.
      invalid = rejected.message();
    }
    if (!invalid) co_return candidate;
    QCoro::Task<std::string> repairing = request.repairSource(candidate.revision, *invalid);
    candidate.revision = co_await std::move(repairing);
    candidate.fromRecoveryLane = true;
    ++repairs;
  }
}

QCoro::Task<std::string> FoundationPublicationRecovery::integrateCandidate(
    Request request, PublicationCandidate candidate) const {
  const Services services = m_services;
  request.assertAuthority();
  // Candidate base and current default are both the main revision this recovery started from. The
  // id joins run and candidate: run r1 with candidate abc gives publication-r1-abc, so a repaired
  // candidate gets an id of its own.
  QCoro::Task<RivuRepositoryOperationResult> integrating =
      services.orchestrator->integrateLocalCandidate(LocalIntegrationRequest{
          .candidateBaseRevision = request.mainRevision,
          .candidateRevision = candidate.revision,
          .commitMessage = kIntegrationMessage,
          .integrationTime = services.clock->now(),
          .currentDefaultRevision = request.mainRevision,
          .descriptor = request.descriptor,
          .localIntegrationId = "publication-" + request.runId + "-" + candidate.revision});
  const RivuRepositoryOperationResult result = co_await std::move(integrating);
  if (!result.succeeded() || !result.revision()) {
    throw PlatformStateError(result.failureMessage().value_or(
        "Managed main changed while publication was being recovered."));
  }
  // Reached only after the integration succeeded; a failure above throws first, so the recovery
  // source is not retired while it may still be needed.
  if (candidate.fromRecoveryLane) {
    QCoro::Task<void> retiring = request.retireRecoverySource(candidate.revision);
    co_await std::move(retiring);
  }
  co_return *result.revision();
}

}  // namespace trevix

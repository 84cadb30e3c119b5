#pragma once

// Publishes a recorded local merge that an earlier attempt could not publish: newer commits of
// the attached checkout and of the origin are merged with it (conflicts and validation failures
// go to the caller's worker callbacks), every combined revision is validated in the warm
// validation lane, and the managed default branch advances to the validated result without
// repeating the ticket's implementation. At most three validation repairs.
//
// Lifetime: keeps only its collaborators; each task copies what it needs and runs on the engine's
// event loop, inside the caller's build slot. The services must outlive its tasks.

#include "base/async/future.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class FoundationSourceValidation;
class RivuGitRepositoryOrchestrator;

class FoundationPublicationRecovery {
 public:
  static constexpr int kMaximumValidationRepairs = 3;
  static constexpr const char* kIntegrationMessage =
      "Trevix Rivu: retain completed work with current origin";

  struct Services {
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<FoundationSourceValidation> sourceValidation;
    // Bounds the validation cache's activity lease.
    Clock* clock = nullptr;
  };

  struct Request {
    // Throws once the run may no longer deliver.
    std::function<void()> assertAuthority;
    std::optional<Future<void>> cancellation;
    RivuRepositoryMaterializationDescriptor descriptor;
    // The managed default branch's revision that holds the recorded merge.
    std::string mainRevision;
    // Once, before the first validation of a combined revision.
    std::function<QCoro::Task<void>()> onValidating;
    std::string projectRoot;
    // The worker's repair of a validation failure: the repaired revision.
    std::function<QCoro::Task<std::string>(std::string revision, std::string failure)> repairSource;
    // The worker's resolution of a conflict with a newer tip: the combined revision.
    std::function<QCoro::Task<std::string>(std::string conflictingTip)> resolveConflictingTip;
    // After a revision from the recovery lane was integrated.
    std::function<QCoro::Task<void>(std::string revision)> retireRecoverySource;
    std::string runId;
  };

  explicit FoundationPublicationRecovery(Services services);

  // The main revision that may be published.
  QCoro::Task<std::string> reconcile(Request request) const;

 private:
  // The revision to publish, and whether it was made in the recovery lane.
  struct PublicationCandidate {
    std::string revision;
    bool fromRecoveryLane = false;
  };
  // The steps of reconcile(), in order.
  QCoro::Task<PublicationCandidate> publicationCandidate(Request request) const;
  QCoro::Task<PublicationCandidate> validatedCandidate(Request request, std::string cacheFolder,
                                                       PublicationCandidate candidate) const;
  QCoro::Task<std::string> integrateCandidate(Request request,
                                              PublicationCandidate candidate) const;

  Services m_services;
};

}  // namespace trevix

#pragma once

// The project family of the foundation gateway, beside the backend's project callables: the
// organization's projects, repositories and the account's project drawer, and the project
// commands. See RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationProjects : public RivuFoundationFamily {
 public:
  RivuFoundationProjects(std::shared_ptr<Backend> backend, Clock& clock,
                         std::shared_ptr<RivuReadTelemetry> telemetry);

  Stream<std::vector<RivuFoundationProject>> observeProjects(std::string organizationId);
  Stream<std::vector<RivuRepository>> observeRepositories(std::string organizationId);
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer();
  // The same rows with where they came from; a server confirmation of cached rows arrives too.
  Stream<RivuProjectDrawerListing> observeProjectDrawerListing();
  QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request);
  QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request);
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request);
  QCoro::Task<void> updateProjectSettings(std::string organizationId, RivuProject project);
  QCoro::Task<void> updateProjectSourcePath(std::string organizationId, std::string projectId,
                                            std::string projectRootPath);
  QCoro::Task<void> archiveProject(std::string idempotencyKey, std::string organizationId,
                                   std::string projectId);

 private:
  RivuSharedReplayStreams<RivuProjectDrawerListing> m_drawer;
  RivuSharedReplayStreams<std::vector<RivuFoundationProject>> m_projects;
  RivuSharedReplayStreams<std::vector<RivuRepository>> m_repositories;
};

}  // namespace trevix

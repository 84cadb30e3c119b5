#pragma once

// What the host's source work asks of the preview host: move a project's managed main preview to
// a revision, and read the preview surfaces a project folder declares.
//
// Lifetime: shared by std::shared_ptr between the schedulers and the changes they start; callers
// keep it alive until each task they started has finished. Runs on the engine's event loop.

#include "base/value.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentPreviewAccess {
 public:
  virtual ~AgentPreviewAccess() = default;

  // Failures are raised unchanged; a RivuFoundationException "permission-denied" means that this
  // host no longer has access to the project.
  virtual QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                               RivuFoundationProject project,
                                               RivuRepository repository, std::string revision) = 0;
  // The surfaces declared in the folder's preview manifest; none without a manifest.
  virtual QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(
      std::string organizationId, std::string projectFolder, std::string projectId,
      std::string repositoryId) = 0;
};

// The access of a host without a preview host: every move succeeds and no folder declares a
// surface.
class NoAgentPreviewAccess final : public AgentPreviewAccess {
 public:
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor,
                                       RivuFoundationProject, RivuRepository,
                                       std::string) override {
    co_return;
  }
  QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(std::string, std::string,
                                                                      std::string,
                                                                      std::string) override {
    co_return std::nullopt;
  }
};

}  // namespace trevix

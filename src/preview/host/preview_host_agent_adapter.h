#pragma once

// What the host coordinator's source work reaches of the preview feature on this machine: the
// surfaces a project folder declares, read strictly from its committed declaration, and the
// moves of the managed main preview. Until this machine runs primary previews itself, no live
// preview starts and a move of main succeeds without one.
//
// Lifetime: held by std::shared_ptr by the account's host side, which hands it to the
// coordinator; it owns no coroutines of its own. Runs on the engine's event loop.

#include "agents/host/agent_host_adapters.h"
#include "preview/primary/preview_surface_manifest_service.h"

namespace trevix {

class PreviewHostAgentAdapter final : public AgentPreviewAdapter {
 public:
  void startLivePreviews(RivuHostLaunchIdentity identity) override;
  QCoro::Task<void> stopLivePreviews() override;
  QCoro::Task<void> shutdown() override;
  void dispose() override;
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                       RivuFoundationProject project, RivuRepository repository,
                                       std::string revision) override;
  // A folder with a browser page but no declaration fails with the declaration's format error.
  QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(
      std::string organizationId, std::string projectFolder, std::string projectId,
      std::string repositoryId) override;

 private:
  const PreviewSurfaceManifestService m_declarations;
};

// The map form of a declared surface, as the backend publishes it.
Value previewSurfaceMap(const RivuPreviewSurface& surface);

}  // namespace trevix

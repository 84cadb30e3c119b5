#pragma once

// What the host coordinator asks of the preview feature on this machine, forwarded to the
// preview host: the live previews while hosting, moving the managed main preview to each new
// revision, and the surfaces a candidate project folder declares. Without a preview host (a
// process that runs no previews) nothing starts, every move succeeds and declarations are still
// read strictly.
//
// Lifetime: held by std::shared_ptr by the account's host side, which hands it to the
// coordinator; it owns the preview host and ends it with shutdown or dispose. Its tasks keep the
// preview host until they end. Runs on the engine's event loop.

#include "agents/host/agent_host_adapters.h"
#include "preview/primary/preview_surface_manifest_service.h"

#include <memory>

namespace trevix {

class PreviewHostImpl;

class PreviewHostAgentAdapter final : public AgentPreviewAdapter {
 public:
  explicit PreviewHostAgentAdapter(std::shared_ptr<PreviewHostImpl> host = nullptr);

  const std::shared_ptr<PreviewHostImpl>& host() const { return m_host; }

  void startLivePreviews(RivuHostLaunchIdentity identity) override;
  QCoro::Task<void> stopLivePreviews() override;
  QCoro::Task<void> shutdown() override;
  void dispose() override;
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                       RivuFoundationProject project, RivuRepository repository,
                                       std::string revision) override;
  // Sorted by id. A folder with a browser page but no declaration fails with the declaration's
  // format error.
  QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(
      std::string organizationId, std::string projectFolder, std::string projectId,
      std::string repositoryId) override;

 private:
  std::shared_ptr<PreviewHostImpl> m_host;
  const PreviewSurfaceManifestService m_declarations;
};

// The map form of a declared surface, as the backend publishes it.
Value previewSurfaceMap(const RivuPreviewSurface& surface);

}  // namespace trevix

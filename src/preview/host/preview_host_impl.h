#pragma once

// The one object through which the application reaches the preview work that runs on this
// machine: the primary previews of its projects and the address of a running one. Made by the
// account's host side only where this process may run local work. Live previews for other
// devices start nothing yet.
//
// Lifetime: held by std::shared_ptr (create) by the host side's preview adapter; shutdown ends
// the primary previews and waits, dispose begins that without waiting. Its operations are tasks
// their callers await and keep the host until they end. Runs on the engine's event loop.

#include "platform/host/rivu_host_launch_identity.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class PreviewHostImpl : public std::enable_shared_from_this<PreviewHostImpl> {
 public:
  static std::shared_ptr<PreviewHostImpl> create(
      FoundationPrimaryPreviewCoordinator::Collaborators collaborators,
      RuntimeAdapterRegistry registry);

  const std::shared_ptr<FoundationPrimaryPreviewCoordinator>& primary() const { return m_primary; }

  void startLivePreviews(RivuHostLaunchIdentity identity);
  QCoro::Task<void> stopLivePreviews();
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                       RivuFoundationProject project, RivuRepository repository,
                                       std::string revision);
  QCoro::Task<std::vector<RivuPreviewSurface>> resolveCandidateSurfaces(
      RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
      RivuRepository repository);
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject project,
                                             RivuRepository repository);
  // True when a running primary preview served the opening.
  QCoro::Task<bool> openReusableDeclaredPrimaryPreview(
      FoundationPrimaryPreviewCoordinator::DeclaredOpening opening);
  QCoro::Task<void> openDeclaredPrimaryPreview(
      FoundationPrimaryPreviewCoordinator::DeclaredOpening opening);
  // The address of the project's one running primary preview, with its browser profile; none
  // while it starts, without one, or with two.
  std::optional<std::string> currentProjectPreviewUri(const RivuFoundationProject& project) const;
  QCoro::Task<void> shutdown();
  void dispose();

  // The persistent browser profile of one project surface: the SHA-256 of each id's UTF-8 length,
  // ":" and the id, written as a UUID.
  static std::string previewProfile(std::string_view organizationId, std::string_view projectId,
                                    std::string_view surfaceId);

 private:
  explicit PreviewHostImpl(std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary);

  std::shared_ptr<FoundationPrimaryPreviewCoordinator> m_primary;
};

}  // namespace trevix

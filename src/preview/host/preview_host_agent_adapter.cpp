/*
 * Forwards the coordinator's preview requests to an optional preview host and reads declared
 * surfaces by itself. Without a host the forwarding methods do nothing and complete normally,
 * while readDeclaredSurfaces() works the same either way because it uses only the manifest
 * service. Its results leave as maps built by previewSurfaceMap().
 */
#include "preview/host/preview_host_agent_adapter.h"

#include "base/field_writer.h"
#include "preview/host/preview_host_impl.h"

#include <algorithm>

namespace trevix {

PreviewHostAgentAdapter::PreviewHostAgentAdapter(std::shared_ptr<PreviewHostImpl> host)
    : m_host(std::move(host)) {}

void PreviewHostAgentAdapter::startLivePreviews(RivuHostLaunchIdentity identity) {
  if (m_host) m_host->startLivePreviews(std::move(identity));
}

QCoro::Task<void> PreviewHostAgentAdapter::stopLivePreviews() {
  // The local copy keeps the host alive until its task ends, even if this adapter goes away during
  // the wait; the other forwarding tasks do the same.
  if (const std::shared_ptr<PreviewHostImpl> host = m_host) co_await host->stopLivePreviews();
}

QCoro::Task<void> PreviewHostAgentAdapter::shutdown() {
  if (const std::shared_ptr<PreviewHostImpl> host = m_host) co_await host->shutdown();
}

void PreviewHostAgentAdapter::dispose() {
  if (m_host) m_host->dispose();
}

QCoro::Task<void> PreviewHostAgentAdapter::advanceManagedMain(
    RivuRepositoryMaterializationDescriptor descriptor, RivuFoundationProject project,
    RivuRepository repository, std::string revision) {
  const std::shared_ptr<PreviewHostImpl> host = m_host;
  // Having no host counts as success, so the caller need not tell the two cases apart.
  if (!host) co_return;
  co_await host->advanceManagedMain(std::move(descriptor), std::move(project),
                                    std::move(repository), std::move(revision));
}

QCoro::Task<std::optional<std::vector<Value>>> PreviewHostAgentAdapter::readDeclaredSurfaces(
    std::string organizationId, std::string projectFolder, std::string projectId,
    std::string repositoryId) {
  PreviewSurfaceManifestService::Request request{.organizationId = std::move(organizationId),
                                                 .projectDirectory = std::move(projectFolder),
                                                 .projectId = std::move(projectId),
                                                 .repositoryId = std::move(repositoryId)};
  std::optional<std::vector<RivuPreviewSurface>> surfaces =
      co_await m_declarations.readForDelivery(std::move(request));
  // No result is passed on as such and stays distinct from an empty list, which comes back as an
  // empty vector.
  if (!surfaces) co_return std::nullopt;
  // Sorting by id makes the output independent of the order in which the surfaces were declared.
  std::sort(surfaces->begin(), surfaces->end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<Value> maps;
  for (const RivuPreviewSurface& surface : *surfaces) maps.push_back(previewSurfaceMap(surface));
  co_return maps;
}

// Turns a surface into its map form. The IfPresent calls are for the optional fields, whereas the
// configuration is always written, as an empty object when the surface has none.
Value previewSurfaceMap(const RivuPreviewSurface& surface) {
  // The number matches the sixteen fields written below when every optional one is set; adding a
  // field changes that count.
  FieldWriter w(16);
  w.text("id", surface.id)
      .text("organizationId", surface.organizationId)
      .text("projectId", surface.projectId)
      .text("repositoryId", surface.repositoryId)
      .text("name", surface.name)
      .text("adapterKey", surface.adapterKey)
      .textIfPresent("rootPath", surface.rootPath)
      .textIfPresent("entrypoint", surface.entrypoint)
      .textIfPresent("targetPlatform", surface.targetPlatform)
      .textIfPresent("presentation", surface.presentation)
      .integerIfPresent("preferredViewportWidth", surface.preferredViewportWidth)
      .integerIfPresent("preferredViewportHeight", surface.preferredViewportHeight)
      .flagIfPresent("supportsHotReload", surface.supportsHotReload)
      .value("configuration", surface.configuration ? *surface.configuration : Value::object())
      .textList("environmentVariableKeys", surface.environmentVariableKeys)
      .integerIfPresent("revision", surface.revision);
  return w.take();
}

}  // namespace trevix

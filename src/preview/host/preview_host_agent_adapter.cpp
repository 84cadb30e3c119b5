#include "preview/host/preview_host_agent_adapter.h"

#include "base/field_writer.h"

namespace trevix {

void PreviewHostAgentAdapter::startLivePreviews(RivuHostLaunchIdentity) {}

QCoro::Task<void> PreviewHostAgentAdapter::stopLivePreviews() {
  co_return;
}

QCoro::Task<void> PreviewHostAgentAdapter::shutdown() {
  co_return;
}

void PreviewHostAgentAdapter::dispose() {}

QCoro::Task<void> PreviewHostAgentAdapter::advanceManagedMain(
    RivuRepositoryMaterializationDescriptor, RivuFoundationProject, RivuRepository, std::string) {
  co_return;
}

QCoro::Task<std::optional<std::vector<Value>>> PreviewHostAgentAdapter::readDeclaredSurfaces(
    std::string organizationId, std::string projectFolder, std::string projectId,
    std::string repositoryId) {
  PreviewSurfaceManifestService::Request request{.organizationId = std::move(organizationId),
                                                 .projectDirectory = std::move(projectFolder),
                                                 .projectId = std::move(projectId),
                                                 .repositoryId = std::move(repositoryId)};
  const std::optional<std::vector<RivuPreviewSurface>> surfaces =
      co_await m_declarations.readForDelivery(std::move(request));
  if (!surfaces) co_return std::nullopt;
  std::vector<Value> maps;
  for (const RivuPreviewSurface& surface : *surfaces) maps.push_back(previewSurfaceMap(surface));
  co_return maps;
}

Value previewSurfaceMap(const RivuPreviewSurface& surface) {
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

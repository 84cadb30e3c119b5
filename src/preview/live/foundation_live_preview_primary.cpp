/*
 * Adapts the account's primary preview coordinator to the interface that live previews use. Most
 * calls are forwarded with their arguments moved along, and results come back unchanged or copied
 * into the live preview's own types. The declared openings go through one helper that switches the
 * local window off, while an opening for a public address builds its own start request and
 * options. The only state is the shared pointer to the coordinator, which the coroutines copy
 * before they first suspend.
 */
#include "preview/live/foundation_live_preview_primary.h"

#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"

#include <filesystem>
#include <utility>

namespace trevix {

namespace {

// A remote viewer's opening: the page goes to its gateway, never to a window on this machine.
FoundationPrimaryPreviewCoordinator::DeclaredOpening openingOf(RivuFoundationProject project,
                                                               RivuRepository repository,
                                                               PreviewStartupReporter reporter) {
  // Both declared openings share these values, so neither the reusable nor the fresh path can ask
  // for a local window. The icon stays empty.
  return {.presentLocalWindow = false,
          .project = std::move(project),
          .repository = std::move(repository),
          .startupReporter = std::move(reporter),
          .projectIconPng = {}};
}

}  // namespace

FoundationLivePreviewPrimary::FoundationLivePreviewPrimary(
    std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary)
    : m_primary(std::move(primary)) {}

std::shared_ptr<PreviewRuntimeService> FoundationLivePreviewPrimary::runtime() const {
  return m_primary->runtime();
}

QCoro::Task<bool> FoundationLivePreviewPrimary::primaryPreviewUndeclared(
    RivuFoundationProject project, RivuRepository repository) {
  // The local copy lives in the coroutine's frame, so the coordinator stays alive while the call
  // is suspended even if this adapter is destroyed meanwhile. The other coroutines below do the
  // same.
  const std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary = m_primary;
  co_return co_await primary->primaryPreviewUndeclared(std::move(project), std::move(repository));
}

QCoro::Task<LivePreviewDeclaredSource> FoundationLivePreviewPrimary::resolveDeclaredPrimarySource(
    RivuFoundationProject project, RivuRepository repository) {
  const std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary = m_primary;
  PrimaryPreviewSource::DeclaredSource declared =
      co_await primary->resolveDeclaredPrimarySource(std::move(project), std::move(repository));
  // Flattens the nested result: the four fields under declared.source and the surface beside it
  // become one level, which openPublicPrimaryPreview later takes back as its source.
  co_return LivePreviewDeclaredSource{.hostId = std::move(declared.source.hostId),
                                      .projectDirectory = std::move(declared.source.projectDirectory),
                                      .revision = std::move(declared.source.revision),
                                      .runtimeDirectory = std::move(declared.source.runtimeDirectory),
                                      .surface = std::move(declared.surface)};
}

QCoro::Task<std::optional<PreviewRuntimeSession>>
FoundationLivePreviewPrimary::openReusableDeclaredPrimaryPreview(RivuFoundationProject project,
                                                                 RivuRepository repository,
                                                                 PreviewStartupReporter reporter) {
  const std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary = m_primary;
  co_return co_await primary->openReusableDeclaredPrimaryPreview(
      openingOf(std::move(project), std::move(repository), std::move(reporter)));
}

QCoro::Task<PreviewRuntimeSession> FoundationLivePreviewPrimary::openDeclaredPrimaryPreview(
    RivuFoundationProject project, RivuRepository repository, PreviewStartupReporter reporter) {
  const std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary = m_primary;
  co_return co_await primary->openDeclaredPrimaryPreview(
      openingOf(std::move(project), std::move(repository), std::move(reporter)));
}

QCoro::Task<PreviewRuntimeSession> FoundationLivePreviewPrimary::openPublicPrimaryPreview(
    RivuFoundationProject project, LivePreviewDeclaredSource source, std::string publicUri,
    PreviewStartupReporter reporter) {
  const std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary = m_primary;
  // The request takes copies, because project and source.surface are still needed for the opening
  // below and are moved only there. Each surface gets its own subfolder of the runtime directory:
  // "/run/p" with the surface id "web" gives "/run/p/web".
  PreviewRuntimeStartRequest request = primary->buildRequest(
      project, {.hostId = source.hostId,
                .runtimeDirectory =
                    (std::filesystem::path(source.runtimeDirectory) / source.surface.id).string(),
                .sourceDirectory = source.projectDirectory,
                .revision = source.revision,
                .surface = source.surface,
                .existingInstance = std::nullopt,
                .publicUri = publicUri});
  // The public address goes both into the request above and into these options, so the two must
  // carry the same value. The local window and the startup window are both switched off.
  FoundationPrimaryPreviewCoordinator::OpenOptions options;
  options.presentLocalWindow = false;
  options.publicUri = publicUri;
  options.startupReporter = std::move(reporter);
  options.showStartupWindow = false;
  co_return co_await primary->openPrimaryPreview(std::move(project), std::move(request),
                                                 std::move(source.surface), std::move(options));
}

}  // namespace trevix

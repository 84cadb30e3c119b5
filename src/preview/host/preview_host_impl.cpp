/*
 * Joins two parts behind one host object: the primary preview coordinator, which exists from
 * construction, and the live preview coordinator, made on the first startLivePreviews() and
 * dropped on stop. The live part works through the primary one, so shutdown() ends it first. Most
 * tasks delegate to the primary coordinator and hold a strong reference to this object while they
 * wait. Two helpers derive a stable profile id for a surface and put it into the address of a
 * project's running preview.
 */
#include "preview/host/preview_host_impl.h"

#include "base/async/launch.h"
#include "base/crypto.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "preview/live/foundation_live_preview_primary.h"
#include "preview/live/live_preview_coordinator.h"
#include "preview/primary/preview_runtime_service.h"

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

namespace trevix {

std::shared_ptr<PreviewHostImpl> PreviewHostImpl::create(
    FoundationPrimaryPreviewCoordinator::Collaborators collaborators,
    RuntimeAdapterRegistry registry, std::optional<LiveServices> live) {
  return std::shared_ptr<PreviewHostImpl>(new PreviewHostImpl(
      FoundationPrimaryPreviewCoordinator::create(std::move(collaborators), std::move(registry)),
      std::move(live)));
}

PreviewHostImpl::PreviewHostImpl(std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary,
                                 std::optional<LiveServices> liveServices)
    : m_primary(std::move(primary)), m_liveServices(std::move(liveServices)) {}

void PreviewHostImpl::startLivePreviews(RivuHostLaunchIdentity identity) {
  // Without live services this host offers primary previews only, and the request is ignored.
  if (!m_liveServices) return;
  // The identity counts only when a coordinator is made. A repeated call starts the existing one
  // again and drops the new identity; stopLivePreviews() has to come first for another identity to
  // take effect.
  if (!m_live) {
    const LiveServices& live = *m_liveServices;
    m_live = LivePreviewCoordinator::create(
        {.clock = live.clock,
         .foundation = live.foundation,
         .identity = std::move(identity),
         .livePreviews = live.livePreviews,
         .primary = std::make_shared<FoundationLivePreviewPrimary>(m_primary),
         .connectors = live.connectors,
         .gateways = live.gateways,
         .log = live.log});
  }
  m_live->start();
}

QCoro::Task<void> PreviewHostImpl::stopLivePreviews() {
  const auto self = shared_from_this();
  // Taken out of the member before the wait, so a start during the disposal makes a new
  // coordinator and a second stop finds nothing to end.
  const std::shared_ptr<LivePreviewCoordinator> live = std::exchange(m_live, nullptr);
  if (live) co_await live->dispose();
}

QCoro::Task<void> PreviewHostImpl::advanceManagedMain(
    RivuRepositoryMaterializationDescriptor descriptor, RivuFoundationProject project,
    RivuRepository repository, std::string revision) {
  // Keeps this host, and with it m_primary, alive until the awaited task ends, even if the caller
  // lets go of it meanwhile.
  const auto self = shared_from_this();
  co_await m_primary->advanceManagedMain(std::move(descriptor), std::move(project),
                                         std::move(repository), std::move(revision));
}

QCoro::Task<std::vector<RivuPreviewSurface>> PreviewHostImpl::resolveCandidateSurfaces(
    RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
    RivuRepository repository) {
  const auto self = shared_from_this();
  co_return co_await m_primary->resolveCandidateSurfaces(std::move(lane), std::move(project),
                                                         std::move(repository));
}

QCoro::Task<bool> PreviewHostImpl::primaryPreviewUndeclared(RivuFoundationProject project,
                                                            RivuRepository repository) {
  const auto self = shared_from_this();
  co_return co_await m_primary->primaryPreviewUndeclared(std::move(project), std::move(repository));
}

QCoro::Task<bool> PreviewHostImpl::openReusableDeclaredPrimaryPreview(
    FoundationPrimaryPreviewCoordinator::DeclaredOpening opening) {
  const auto self = shared_from_this();
  const std::optional<PreviewRuntimeSession> reused =
      co_await m_primary->openReusableDeclaredPrimaryPreview(std::move(opening));
  // Only whether a session was reused is passed on; the session itself stays with the primary
  // coordinator.
  co_return reused.has_value();
}

QCoro::Task<void> PreviewHostImpl::openDeclaredPrimaryPreview(
    FoundationPrimaryPreviewCoordinator::DeclaredOpening opening) {
  const auto self = shared_from_this();
  co_await m_primary->openDeclaredPrimaryPreview(std::move(opening));
}

// Derives the same id for the same three ids each time, with nothing stored.
std::string PreviewHostImpl::previewProfile(std::string_view organizationId,
                                            std::string_view projectId,
                                            std::string_view surfaceId) {
  std::string digested;
  for (const std::string_view id : {organizationId, projectId, surfaceId}) {
    // The length prefix keeps the boundaries between ids apart: "ab", "c", "d" gives "2:ab1:c1:d",
    // while "a", "bc", "d" gives "1:a2:bc1:d". Plain joining would make both "abcd".
    digested += std::to_string(id.size());
    digested += ':';
    digested += id;
  }
  // The first 32 hex digits are grouped 8-4-4-4-12 like a UUID. No version or variant bits are
  // set, so the text only has that shape.
  const std::string hex = sha256Hex(digested).substr(0, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Answers only when the choice is unambiguous: exactly one ready session of the project must use
// the main checkout. None, two or more, or an empty local address give no result.
std::optional<std::string> PreviewHostImpl::currentProjectPreviewUri(
    const RivuFoundationProject& project) const {
  std::optional<PreviewRuntimeSession> primary;
  int count = 0;
  for (const PreviewRuntimeSession& session :
       m_primary->runtime()->sessionsForProject(project.organizationId, project.id)) {
    if (!session.isReadyWithHandle() || !session.context.usesMainCheckout) continue;
    ++count;
    primary = session;
  }
  // The count is tested first; with a count of 1 primary is certainly set and may be dereferenced.
  if (count != 1 || primary->handle->localUri.empty()) return std::nullopt;
  QUrl url(QString::fromStdString(primary->handle->localUri));
  QUrlQuery query(url);
  // Removing earlier values first leaves exactly one profile item in the query, whatever the
  // address carried before; other query items are kept.
  query.removeAllQueryItems(QStringLiteral("ostrelPreviewProfile"));
  query.addQueryItem(QStringLiteral("ostrelPreviewProfile"),
                     QString::fromStdString(previewProfile(project.organizationId, project.id,
                                                           primary->context.surface.id)));
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

QCoro::Task<void> PreviewHostImpl::shutdown() {
  const auto self = shared_from_this();
  // The live previews were given m_primary to work with, so they end before it shuts down.
  co_await stopLivePreviews();
  co_await m_primary->shutdown();
}

void PreviewHostImpl::dispose() {
  if (const std::shared_ptr<LivePreviewCoordinator> live = std::exchange(m_live, nullptr)) {
    // This method cannot wait, so the disposal is launched as a task of its own and the primary
    // coordinator is disposed without awaiting it. Use shutdown() where the order of completion
    // matters.
    launch(live->dispose(), "end the live Previews");
  }
  m_primary->dispose();
}

}  // namespace trevix

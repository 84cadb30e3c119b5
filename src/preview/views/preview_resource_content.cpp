/*
 * Keeps the stage and its browser in step with the selected resource and the theme. Both kinds of
 * change go through follow(), which works out the themed address, renames the stage after it and,
 * for a new address, has rebuildPage() drop the old browser and link. The new page opens on a
 * later turn of the event loop through openPage(), and updateBrowser() then makes or refreshes the
 * browser from the link's state. m_address ties these steps together: a queued opening goes ahead
 * only while it still matches.
 */
#include "preview/views/preview_resource_content.h"

#include "preview/launch/preview_resource_provider_impl.h"
#include "preview/screens/design_preview_resource.h"
#include "preview/screens/preview_drag_geometry.h"
#include "preview/screens/preview_link_provider_impl.h"
#include "preview/views/preview_browser_model.h"
#include "preview/views/preview_stage_model.h"
#include "preview/views/right_panel_preview.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QUrl>

namespace trevix {

namespace {

// The address is taken by value so that the coroutine frame holds its own copy, independent of the
// lambda that calls it.
QCoro::Task<std::string> answer(std::string address) {
  co_return address;
}

// The resource's page before its theme: the design site's, unless the resource names another.
std::string resourceAddress(const PreviewResource& resource) {
  if (const auto* design = dynamic_cast<const DesignPreviewResource*>(&resource)) {
    return design->address();
  }
  return DesignPreviewResource::kAddress;
}

}  // namespace

PreviewResourceContent::PreviewResourceContent(Sources sources, QObject* parent)
    : QObject(parent), m_sources(std::move(sources)) {
  m_stage = new PreviewStageModel(m_sources.positions, this);
  m_stage->setCompact(!m_wide);
  m_stage->setTopPadding(topPadding());
  // Resizing the canvas or switching the phone model changes the device scale, and the page has to
  // follow it.
  connect(m_stage, &PreviewStageModel::changed, this, [this] {
    if (m_browser) m_browser->setPageScale(m_stage->deviceScale());
  });
  if (m_sources.resources) {
    const QPointer<PreviewResourceContent> self(this);
    m_listener = m_sources.resources->addListener([self] {
      if (self) self->follow();
    });
  }
  follow();
}

PreviewResourceContent::~PreviewResourceContent() {
  // The listener goes first so that no selection change can reach follow() during teardown. The
  // browser is deleted by hand because the QObject child cleanup would run only after the members,
  // the link among them, are gone.
  if (m_sources.resources) m_sources.resources->removeListener(m_listener);
  delete m_browser.data();
  if (m_link) m_link->dispose();
}

void PreviewResourceContent::setWide(bool wide) {
  if (wide == m_wide) return;
  m_wide = wide;
  m_stage->setCompact(!wide);
  m_stage->setTopPadding(topPadding());
  Q_EMIT changed();
}

void PreviewResourceContent::setInteractive(bool interactive) {
  if (interactive == m_interactive) return;
  m_interactive = interactive;
  updateBrowser();
  // Without a link updateBrowser() returns silently, so the new value is announced here as well.
  Q_EMIT changed();
}

void PreviewResourceContent::setDark(bool dark) {
  if (dark == m_dark) return;
  m_dark = dark;
  m_stage->setDark(dark);
  // The theme is part of the address, so this can replace the whole page; follow() also emits the
  // change signal.
  follow();
}

bool PreviewResourceContent::open() const {
  return m_sources.resources && m_sources.resources->selected() != nullptr;
}

QString PreviewResourceContent::previewKey() const {
  return QString::fromStdString(DesignPreviewResource::previewKey(m_address));
}

QObject* PreviewResourceContent::stage() const {
  return m_stage;
}

QObject* PreviewResourceContent::browser() const {
  return m_browser.data();
}

QString PreviewResourceContent::title() const {
  return m_sources.resolver
             ? QString::fromStdString(localized(PreviewLaunchString::title).resolve(*m_sources.resolver))
             : QString();
}

QVariantMap PreviewResourceContent::metrics() {
  return RightPanelPreview::metrics();
}

std::optional<std::string> PreviewResourceContent::hostLabel() const {
  if (!open()) return std::nullopt;
  return m_sources.resources->selected()->hostLabel();
}

void PreviewResourceContent::close() {
  // Only clears the selection; the page is torn down once follow() finds nothing selected.
  if (m_sources.resources) m_sources.resources->select(nullptr);
}

QUrl PreviewResourceContent::view() const {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/PreviewResourceContent.qml"));
}

void PreviewResourceContent::follow() {
  const std::string address =
      open() ? DesignPreviewResource::themedAddress(
                   resourceAddress(*m_sources.resources->selected()), m_dark)
             : std::string();
  // The second condition drops a browser that is still there although the address was already
  // empty.
  const bool newPage = address != m_address || (address.empty() && m_browser);
  m_address = address;
  // previewKey() is derived from m_address, so the assignment above has to come first.
  m_stage->setPreviewIdentity(QStringLiteral("resource-preview:") + previewKey());
  m_stage->setChildKey(previewKey());
  if (newPage) rebuildPage();
  Q_EMIT changed();
  // QML hears the signal above, while users of the surface interface listen through changes().
  m_changes.notifyListeners();
}

void PreviewResourceContent::rebuildPage() {
  delete m_browser.data();
  if (m_link) m_link->dispose();
  // While the link is null updateBrowser() does nothing, so no browser can appear before
  // openPage() runs.
  m_link.reset();
  if (m_address.empty()) return;
  // The view lets the old page go before it is handed the new one: a web view never changes
  // pages under it.
  Q_EMIT changed();
  const QPointer<PreviewResourceContent> self(this);
  const std::string address = m_address;
  // Going dark, light and dark again before the loop turns queues three calls: the first opens the
  // dark page, the second finds a different address and the third finds a link already in place.
  QMetaObject::invokeMethod(
      this,
      [self, address] {
        if (self && self->m_address == address && !self->m_link) self->openPage();
      },
      Qt::QueuedConnection);
}

void PreviewResourceContent::openPage() {
  const std::string address = m_address;
  m_link = PreviewLinkProviderImpl::make([address] { return answer(address); });
  const QPointer<PreviewResourceContent> self(this);
  // Listening starts before create(), so a change made during creation is not missed; the call
  // after it makes the browser even if nothing was notified.
  m_link->addListener([self] {
    if (self) self->updateBrowser();
  });
  m_link->create();
  updateBrowser();
}

void PreviewResourceContent::updateBrowser() {
  if (!m_link) return;
  const bool busy = m_link->busy();
  // Until the link has a value the themed address stands in for it.
  BrowserProperties properties{.url = m_link->link().value_or(m_address),
                               .cornerRadius = 59,
                               .interactive = m_interactive,
                               .loadingPhase = busy ? m_link->phase() : std::nullopt};
  // An existing browser is updated in place, so progress of the link does not replace it.
  if (m_browser) {
    m_browser->update(std::move(properties), {});
  } else {
    m_browser = new PreviewBrowserModel({.clock = m_sources.clock,
                                         .nativeAvailable = m_sources.nativeBrowserAvailable,
                                         .applicationStates = m_sources.applicationStates,
                                         .resolver = m_sources.resolver},
                                        std::move(properties), {}, this);
    m_browser->setPageScale(m_stage->deviceScale());
  }
  Q_EMIT changed();
}

}  // namespace trevix

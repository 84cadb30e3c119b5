#include "preview/views/fullscreen_project_preview.h"

#include "base/clock.h"
#include "base/error.h"
#include "preview/screens/preview_link_provider_impl.h"
#include "preview/screens/preview_opening_labels.h"
#include "preview/views/preview_browser_model.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

namespace trevix {

FullscreenProjectPreview::FullscreenProjectPreview(Sources sources, QObject* parent)
    : QObject(parent), m_sources(std::move(sources)) {}

FullscreenProjectPreview::~FullscreenProjectPreview() {
  delete m_browser.data();
  if (m_link) m_link->dispose();
}

QString FullscreenProjectPreview::resolved(const StringValue& value) const {
  return m_sources.resolver ? QString::fromStdString(value.resolve(*m_sources.resolver))
                            : QString();
}

QObject* FullscreenProjectPreview::browser() const {
  return m_browser.data();
}

bool FullscreenProjectPreview::failed() const {
  return m_link && !m_link->link() && m_link->failed();
}

bool FullscreenProjectPreview::loadingShown() const {
  return !failed() && (!m_browser || m_pageLoading != false);
}

QString FullscreenProjectPreview::loadingLabel() const {
  const bool busy = m_link && m_link->busy();
  const std::optional<std::string> phase =
      (!m_browser || busy) && m_link ? m_link->phase() : std::optional<std::string>("loadingPage");
  return resolved(localized(PreviewOpeningLabels::label(phase)));
}

QVariantMap FullscreenProjectPreview::labels() const {
  return {{QStringLiteral("title"), resolved(localized(PreviewLaunchString::title))},
          {QStringLiteral("failed"), resolved(localized(PreviewDestinationString::mobileOpenFailed))},
          {QStringLiteral("retry"), resolved(localized(PreviewString::retry))},
          {QStringLiteral("exitTitle"), resolved(localized(PreviewString::exitTitle))},
          {QStringLiteral("exitDescription"), resolved(localized(PreviewString::exitDescription))},
          {QStringLiteral("exitConfirm"), resolved(localized(PreviewString::exitConfirm))},
          {QStringLiteral("continue"), resolved(localized(PreviewString::continuePreview))}};
}

void FullscreenProjectPreview::show() {
  if (m_shown || !m_sources.createLink) return;
  m_shown = true;
  if (!m_link) {
    m_link = PreviewLinkProviderImpl::make(m_sources.createLink, m_sources.progress);
    m_link->addListener([this] { followLink(); });
    m_link->create();
  }
  followLink();
}

void FullscreenProjectPreview::close() {
  if (!m_shown) return;
  m_shown = false;
  // Pending exits of this showing do nothing from now on.
  ++m_generation;
  m_confirmingExit = false;
  m_taps.reset();
  followLink();
}

void FullscreenProjectPreview::requestClose() {
  if (m_confirmingExit || !m_shown) return;
  m_confirmingExit = true;
  m_taps.reset();
  Q_EMIT changed();
}

void FullscreenProjectPreview::answerExit(bool confirmed) {
  if (!m_confirmingExit) return;
  m_confirmingExit = false;
  m_taps.reset();
  if (confirmed && m_shown) {
    close();
  } else {
    Q_EMIT changed();
  }
}

void FullscreenProjectPreview::retry() {
  if (m_link) m_link->create(true);
}

void FullscreenProjectPreview::pointerDown(int pointer, double x, double y) {
  if (!m_shown || m_confirmingExit || !m_sources.clock) return;
  m_taps.pointerDown(pointer, {x, y}, m_sources.clock->now());
}

void FullscreenProjectPreview::pointerUp(int pointer, double x, double y) {
  if (!m_shown || m_confirmingExit || !m_sources.clock) return;
  if (m_taps.pointerUp(pointer, {x, y}, m_sources.clock->now())) requestClose();
}

void FullscreenProjectPreview::pointerCancel(int pointer) {
  m_taps.pointerCancel(pointer);
}

void FullscreenProjectPreview::followLink() {
  const std::optional<std::string> link = m_link ? m_link->link() : std::nullopt;
  if (!link) {
    Q_EMIT changed();
    return;
  }
  const QPointer<FullscreenProjectPreview> self(this);
  const std::weak_ptr<PreviewLinkProviderImpl> weakLink = m_link;
  BrowserProperties properties{.url = *link,
                               .cornerRadius = 0,
                               .interactive = m_shown,
                               .visible = m_shown,
                               .loadingPhase = m_link->busy() ? m_link->phase() : std::nullopt};
  BrowserCallbacks callbacks{
      .onDismiss = [self] { if (self) self->requestClose(); },
      .onRecover = [weakLink]() -> QCoro::Task<std::string> {
        std::optional<Future<std::optional<std::string>>> creating;
        std::string failure = "Preview could not be prepared.";
        if (const auto made = weakLink.lock()) creating.emplace(made->create(true));
        if (!creating) throw Error("state_error", failure);
        const std::optional<std::string> fresh = co_await *creating;
        if (fresh) co_return *fresh;
        if (const auto made = weakLink.lock(); made && made->failureMessage()) {
          failure = *made->failureMessage();
        }
        throw Error("state_error", failure);
      },
      .onLoadingChanged =
          [self](bool loading) {
            if (!self || self->m_pageLoading == loading) return;
            self->m_pageLoading = loading;
            Q_EMIT self->changed();
          }};
  if (m_browser) {
    if (m_browser->url().toStdString() != *link) m_pageLoading = true;
    m_browser->update(std::move(properties), std::move(callbacks));
  } else {
    m_pageLoading = true;
    m_browser = new PreviewBrowserModel({.clock = m_sources.clock,
                                         .nativeAvailable = m_sources.nativeBrowserAvailable,
                                         .applicationStates = m_sources.applicationStates,
                                         .resolver = m_sources.resolver,
                                         .channels = m_sources.channels},
                                        std::move(properties), std::move(callbacks), this);
  }
  Q_EMIT changed();
}

}  // namespace trevix

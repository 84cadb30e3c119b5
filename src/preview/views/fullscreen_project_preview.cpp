/*
 * Ties a preview link, the browser showing it, the way out and the dismiss hint into one state
 * that QML reads. Link changes reach followLink, which makes the browser when a link first arrives
 * and afterwards updates it. Three taps, the page's dismiss request and the hint's close option go
 * through requestClose, and answerExit carries out the user's answer. The page's ready report
 * queues the hint through scheduleHint. m_shown gates taps, hints and exits, and m_generation
 * separates one showing from the next.
 */
#include "preview/views/fullscreen_project_preview.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/async/launch.h"
#include "preview/screens/preview_link_lifecycle_binding.h"
#include "preview/screens/preview_link_provider_impl.h"
#include "preview/screens/preview_opening_labels.h"
#include "preview/views/preview_browser_model.h"
#include "preview/views/preview_dismiss_hint_sheet.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

namespace trevix {

FullscreenProjectPreview::FullscreenProjectPreview(Sources sources, QObject* parent)
    : QObject(parent), m_sources(std::move(sources)) {
  m_hint = new PreviewDismissHintSheet({.clock = m_sources.clock,
                                        .preferences = m_sources.preferences,
                                        .log = m_sources.log,
                                        .resolver = m_sources.resolver},
                                       this);
  // A change of the hint starts the tap count again, so taps from before a sheet cannot combine
  // with taps after it.
  connect(m_hint, &PreviewDismissHintSheet::changed, this, [this] {
    m_taps.reset();
    Q_EMIT changed();
  });
  // Without a link source there is no provider and no binding, so later code tests both for null;
  // the hint exists either way.
  if (!m_sources.createLink) return;
  // Made, it asks for its link at once: one made ahead of time is prepared while hidden.
  m_link = PreviewLinkProviderImpl::make(m_sources.createLink, m_sources.progress);
  m_link->addListener([this] { followLink(); });
  const QPointer<FullscreenProjectPreview> self(this);
  m_binding = PreviewLinkLifecycleBinding::make(
      {.clock = m_sources.clock,
       .retry = [self] { if (self) self->retry(); },
       .changed = [self] { if (self) Q_EMIT self->changed(); },
       .applicationStates = m_sources.applicationStates},
      bindingInputs());
  // The listener and the binding are in place before this call, so whatever it reports at once is
  // already followed.
  m_link->create();
}

// The browser is a child, and QObject would delete it only after this class's members are gone.
// Deleting it here, after the binding and before the provider is disposed, ends it while the link
// still exists.
FullscreenProjectPreview::~FullscreenProjectPreview() {
  m_binding.reset();
  delete m_browser.data();
  if (m_link) m_link->dispose();
}

// Hands the binding the plain failure, without regard to a pending retry; failed() adds that test
// for what the user sees. In both, a link already held hides a failure.
PreviewLinkLifecycleBinding::Inputs FullscreenProjectPreview::bindingInputs() const {
  return {.visibleFailure = m_link && !m_link->link() && m_link->failed(), .active = m_shown};
}

QObject* FullscreenProjectPreview::hint() const {
  return m_hint.data();
}

bool FullscreenProjectPreview::covered() const {
  return m_confirmingExit || (m_hint && (m_hint->isOpen() || m_hint->noticeOpen()));
}

QString FullscreenProjectPreview::resolved(const StringValue& value) const {
  return m_sources.resolver ? QString::fromStdString(value.resolve(*m_sources.resolver))
                            : QString();
}

QObject* FullscreenProjectPreview::browser() const {
  return m_browser.data();
}

bool FullscreenProjectPreview::failed() const {
  return m_link && !m_link->link() && m_link->failed() && !(m_binding && m_binding->retryPending());
}

bool FullscreenProjectPreview::loadingShown() const {
  // An unset m_pageLoading differs from false, so a page that has not reported yet counts as
  // loading.
  return !failed() && (!m_browser || m_pageLoading != false);
}

QString FullscreenProjectPreview::loadingLabel() const {
  const bool busy = m_link && m_link->busy();
  // Before a browser exists, or while the provider is busy, the label follows the provider's
  // phase. A page loading from a ready link, or no provider at all, gives loadingPage.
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

void FullscreenProjectPreview::setShown(bool shown) {
  if (shown == m_shown) return;
  m_shown = shown;
  if (!shown) {
    // Pending hints and exits of this showing do nothing from now on; the hint comes again the
    // next time the page is ready in a showing.
    ++m_generation;
    m_confirmingExit = false;
    m_ready = false;
    m_hintShown = false;
    m_taps.reset();
    if (m_hint) m_hint->dismiss();
  }
  if (m_binding) m_binding->update(bindingInputs());
  // Carries the new m_shown to the browser as its visible and interactive properties. It emits
  // changed on both its paths, so this method emits none.
  followLink();
  scheduleHint();
}

void FullscreenProjectPreview::requestClose() {
  if (covered() || !m_shown) return;
  m_confirmingExit = true;
  m_taps.reset();
  Q_EMIT changed();
}

void FullscreenProjectPreview::answerExit(bool confirmed) {
  if (!m_confirmingExit) return;
  m_confirmingExit = false;
  m_taps.reset();
  if (confirmed && m_shown) {
    if (m_sources.onClose) {
      m_sources.onClose();
    } else {
      setShown(false);
    }
  }
  Q_EMIT changed();
  // A hint that came due under the exit sheet gave up without being marked as shown, so staying in
  // the preview queues it again.
  scheduleHint();
}

void FullscreenProjectPreview::pageReady() {
  m_ready = true;
  scheduleHint();
}

void FullscreenProjectPreview::scheduleHint() {
  if (!m_ready || !m_shown || m_hintScheduled || m_hintShown || !m_sources.clock) return;
  m_hintScheduled = true;
  // Copied now and compared when the callback runs: a hint queued in generation 4 and hidden once
  // in between finds 5 and does nothing, even if the preview is shown again.
  const std::uint64_t generation = m_generation;
  const QPointer<FullscreenProjectPreview> self(this);
  m_hintFrame = m_sources.clock->singleShot(Duration::zero(), [self, generation] {
    if (!self) return;
    self->m_hintScheduled = false;
    if (!self->m_shown || self->m_generation != generation || self->covered()) return;
    // Set before the saved preference is read, so a suppressed hint is not looked up again in this
    // showing. An exit confirmation opened during that lookup cancels the hint.
    self->m_hintShown = true;
    launch(PreviewDismissHintSheet::showIfNeeded(
               self->m_hint,
               [self, generation] {
                 return self && self->m_shown && self->m_generation == generation &&
                        !self->m_confirmingExit;
               },
               [self] { if (self) self->requestClose(); }),
           "show the Preview reminder");
  });
}

void FullscreenProjectPreview::retry() {
  if (m_link) m_link->create(true);
}

void FullscreenProjectPreview::pointerDown(int pointer, double x, double y) {
  if (!m_shown || covered() || !m_sources.clock) return;
  m_taps.pointerDown(pointer, {x, y}, m_sources.clock->now());
}

void FullscreenProjectPreview::pointerUp(int pointer, double x, double y) {
  if (!m_shown || covered() || !m_sources.clock) return;
  if (m_taps.pointerUp(pointer, {x, y}, m_sources.clock->now())) requestClose();
}

void FullscreenProjectPreview::pointerCancel(int pointer) {
  // Passed on even while hidden or covered, since a cancel can only drop taps.
  m_taps.pointerCancel(pointer);
}

void FullscreenProjectPreview::followLink() {
  if (m_binding) m_binding->update(bindingInputs());
  const std::optional<std::string> link = m_link ? m_link->link() : std::nullopt;
  // A browser already made keeps its page while there is no link.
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
        // Kept outside the if below, so the strong reference to the provider ends before the wait
        // and this recovery does not itself hold the provider.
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
      .onPageReady = [self] { if (self) self->pageReady(); },
      .onLoadingChanged =
          [self](bool loading) {
            if (!self || self->m_pageLoading == loading) return;
            self->m_pageLoading = loading;
            Q_EMIT self->changed();
          }};
  if (m_browser) {
    // Set before the update, so a loading report made during it is not overwritten. The same link
    // again, as when the preview is shown, leaves the loading state as it was.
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

/*
 * Tracks the loading, failure and recovery of one previewed web page and drives the surface that
 * shows it. An address goes through beginNavigation and loadRequest; the surface's reports then
 * lead to a readiness probe, which ends the navigation as ready, as failed, or in a recovery that
 * asks the owner for a fresh address. Timers and the longer coroutines hold weak references while
 * they wait, and generation counters discard answers that belong to an earlier navigation or
 * recovery. An object is made with create, then started, and is later given its surface through
 * attachSurface.
 */
#include "preview/screens/browser_state.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "preview/pages/preview_loading_theme.h"
#include "preview/pages/preview_page_scripts.h"
#include "preview/screens/preview_browser_surface.h"
#include "preview/screens/preview_opening_labels.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <utility>

namespace trevix {

namespace {

constexpr const char* kDismissMessage = "trevix-code:close-preview";

std::string trimmedText(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

QUrl parsedUrl(const std::string& text) {
  return QUrl(QString::fromStdString(trimmedText(text)), QUrl::StrictMode);
}

// Reduces an address to scheme, host and port, so two pages on the same server with different
// paths or queries give the same text. An address that does not parse gives an empty string.
std::string originOf(const std::string& text) {
  return parsedUrl(text)
      .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString()
      .toStdString();
}

// Two absent insets count as equal, and an absent one differs from a present one even if that one
// is all zeros.
bool sameInsets(const std::optional<PreviewEdgeInsets>& a,
                const std::optional<PreviewEdgeInsets>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

}  // namespace

// Shared ownership is required: the timers and listeners take weak_from_this, which is empty
// inside the constructor. That is why the work that needs it sits in start, to be called after
// this returns.
std::shared_ptr<BrowserState> BrowserState::create(Services services, BrowserProperties properties,
                                                   BrowserCallbacks callbacks) {
  return std::shared_ptr<BrowserState>(
      new BrowserState(std::move(services), std::move(properties), std::move(callbacks)));
}

BrowserState::BrowserState(Services services, BrowserProperties properties,
                           BrowserCallbacks callbacks)
    : m_services(std::move(services)),
      m_properties(std::move(properties)),
      m_callbacks(std::move(callbacks)),
      m_theme(AppThemeData::light()) {}

BrowserState::~BrowserState() = default;

// The navigation begins before configure, so the loading state and the navigation timeout already
// cover the wait for the native availability answer.
void BrowserState::start() {
  listenToLifecycle();
  beginNavigation(m_properties.url, false);
  launch(configure(std::nullopt), "configure the Preview browser");
}

// ---- readers -------------------------------------------------------------------------------

bool BrowserState::showsLoadingLayer() const {
  // An owner that listens for loading changes is told through tellLoading instead, so the
  // browser's own layer stays off for it.
  if (m_callbacks.onLoadingChanged) return false;
  // A loading phase set by the owner does not bring the layer up while a kept page is being
  // refreshed, which is when m_retainedPreparation is nonzero.
  return m_loading || m_recovering ||
         (m_properties.loadingPhase.has_value() && m_retainedPreparation == 0);
}

// The stored failure is only hidden here, not cleared. One recorded during a recovery therefore
// appears once m_recovering drops, unless something has cleared it by then.
std::optional<std::string> BrowserState::shownFailure() const {
  if (m_recovering || m_properties.loadingPhase) return std::nullopt;
  return m_failureMessage;
}

std::string BrowserState::surfaceKey() const {
  return originOf(m_properties.url);
}

// The query parameter wins over the origin, fully decoded: a value written as a%20b gives "a b".
// Without it, or with an empty one, pages of one origin get the same profile.
std::string BrowserState::profile() const {
  const QUrlQuery query(parsedUrl(m_properties.url));
  const QString named = query.queryItemValue(QStringLiteral("ostrelPreviewProfile"),
                                             QUrl::FullyDecoded);
  return named.isEmpty() ? surfaceKey() : named.toStdString();
}

std::string BrowserState::startupScript() const {
  return PreviewPageScripts::startupScript({.theme = m_theme.get(),
                                            .accent = m_accent,
                                            .dismissible = bool(m_callbacks.onDismiss),
                                            .safeAreaInsets = m_properties.safeAreaInsets,
                                            .viewInsets = m_properties.viewInsets});
}

// One resource outside the pair refuses the whole request: camera with microphone passes, camera
// with anything else does not. An empty request is refused too.
bool BrowserState::allowsCapture(const std::vector<std::string>& resources) const {
  if (!m_properties.interactive || resources.empty()) return false;
  for (const std::string& resource : resources) {
    if (resource != "camera" && resource != "microphone") return false;
  }
  return true;
}

// Fragment and user info do not count, and an empty path equals "/". The port is compared as
// written, since QUrl gives -1 for a missing one: an explicit 443 does not match the same https
// address without a port. Empty or invalid addresses match nothing, not even each other.
bool BrowserState::matchesNavigation(const std::string& reported, const std::string& active) {
  const QUrl a = parsedUrl(reported);
  const QUrl b = parsedUrl(active);
  if (!a.isValid() || !b.isValid() || a.isEmpty() || b.isEmpty()) return false;
  const auto normalizedPath = [](const QUrl& url) {
    const QString path = url.path();
    return path.isEmpty() ? QStringLiteral("/") : path;
  };
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         normalizedPath(a) == normalizedPath(b) && a.query() == b.query();
}

std::string BrowserState::colorToCssRgb(const QColor& color) {
  return "rgb(" + std::to_string(color.red()) + ", " + std::to_string(color.green()) + ", " +
         std::to_string(color.blue()) + ")";
}

// ---- small steps ---------------------------------------------------------------------------

void BrowserState::rebuild() {
  if (!m_disposed && m_services.changed) m_services.changed();
}

void BrowserState::tellLoading(bool loading) {
  if (m_callbacks.onLoadingChanged) m_callbacks.onLoadingChanged(loading);
}

void BrowserState::cancelTimers() {
  m_readinessTimer.reset();
  m_navigationTimer.reset();
}

std::string BrowserState::themedUri(const std::string& url) const {
  return PreviewLoadingTheme::url(url, *m_theme, m_accent);
}

// An error whose text is blank after trimming falls back to the general recoverable message, so a
// failure is not shown as an empty line.
std::string BrowserState::recoveryFailureMessage(const std::exception_ptr& error) const {
  const std::string text = trimmedText(previewErrorText(error));
  return text.empty() ? m_services.recoverableError : text;
}

// Runs the step from a zero-length timer, after the current call has returned. The timer is owned
// by m_frameSteps, and finished ones are swept out at the next call so the list does not grow. The
// step is skipped if the state has been disposed or destroyed by then.
void BrowserState::afterFrame(std::function<void(BrowserState&)> step) {
  std::erase_if(m_frameSteps, [](const std::unique_ptr<Timer>& timer) { return !timer->isActive(); });
  const std::weak_ptr<BrowserState> weak = weak_from_this();
  m_frameSteps.push_back(m_services.clock->singleShot(Duration::zero(), [weak, step] {
    const auto self = weak.lock();
    if (self && !self->m_disposed) step(*self);
  }));
}

void BrowserState::runJavaScript(std::string script) {
  if (m_surface) launch(runScript(std::move(script)), "run a Preview page script");
}

QCoro::Task<void> BrowserState::runScript(std::string script) {
  // The local copy keeps the surface alive while the script runs. No member is touched after the
  // wait, so this coroutine needs no guard even if the state goes away meanwhile.
  const std::shared_ptr<PreviewBrowserSurface> surface = m_surface;
  if (!surface) co_return;
  try {
    co_await surface->runJavaScript(std::move(script));
  } catch (...) {
    // Script errors never surface.
  }
}

// Runs the load on its own and turns a thrown error into an ordinary navigation failure, which may
// start a recovery.
void BrowserState::startLoad(std::string url) {
  const std::weak_ptr<BrowserState> weak = weak_from_this();
  launch(loadRequest(std::move(url)), [weak](std::exception_ptr error) {
    const auto self = weak.lock();
    if (self && !self->m_disposed) self->failNavigation(self->recoveryFailureMessage(error));
  });
}

// ---- lifecycle -----------------------------------------------------------------------------

void BrowserState::listenToLifecycle() {
  // Subscribes once, so update can call this on every change without adding a second listener.
  if (m_lifecycle || !m_services.applicationStates) return;
  const std::weak_ptr<BrowserState> weak = weak_from_this();
  m_lifecycle = m_services.applicationStates->listen([weak](const Qt::ApplicationState& state) {
    const auto self = weak.lock();
    if (!self || self->m_disposed) return;
    // Anything but active counts as suspended, and m_suspended keeps a chain such as inactive,
    // hidden, suspended from suspending the page more than once.
    if (state == Qt::ApplicationActive) {
      if (self->m_suspended) self->resumeAfterSuspension();
    } else if (!self->m_suspended) {
      self->suspendSurface();
    }
  });
}

void BrowserState::suspendSurface() {
  m_suspended = true;
  cancelTimers();
  // A probe still waiting for its answer sees a different generation and drops it. A load cut off
  // here stays marked as loading, which resumeSurface later uses to pick it up again.
  ++m_navigationGeneration;
  runJavaScript(PreviewPageScripts::suspend());
}

void BrowserState::resumeAfterSuspension() {
  m_suspended = false;
  // A page that is hidden when the application returns is left alone; update resumes it when it
  // becomes visible.
  if (!m_disposed && m_properties.isVisible()) resumeSurface();
}

// A second call does nothing. The last script still goes out because runScript holds its own
// reference to the surface; from then on rebuild and the surface's reports return early.
void BrowserState::dispose() {
  if (m_disposed) return;
  cancelTimers();
  m_frameSteps.clear();
  m_lifecycle.reset();
  runJavaScript(PreviewPageScripts::cancelInteractions());
  m_disposed = true;
}

// ---- configuring and loading ---------------------------------------------------------------

QCoro::Task<void> BrowserState::configure(std::optional<std::string> address) {
  const auto guard = weakGuard(this);
  std::function<QCoro::Task<bool>()> nativeAvailable;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    // Copied out so that neither the callable nor the state has to be kept alive by a strong
    // reference during the wait.
    nativeAvailable = self->m_services.nativeAvailable;
  }
  bool available = false;
  std::exception_ptr failure;
  if (nativeAvailable) {
    try {
      available = co_await nativeAvailable();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const auto self = guard.lock();
  if (!self) co_return;
  // Neither surface flag is set on this path, so the next loadRequest finds the state unconfigured
  // and asks for native availability again.
  if (failure) {
    self->failNavigation(self->recoveryFailureMessage(failure));
    co_return;
  }
  if (available) {
    // The native view loads the address itself once it exists.
    self->m_usesNativeSurface = true;
  } else {
    // The address waits here until the view has made the embedded surface; attachSurface then uses
    // it, or the owner's address if none was given.
    self->m_embeddedWanted = true;
    self->m_configureAddress = std::move(address);
  }
  self->rebuild();
}

void BrowserState::attachSurface(std::shared_ptr<PreviewBrowserSurface> surface) {
  if (m_disposed || !surface) return;
  m_surface = std::move(surface);
  if (m_usesNativeSurface) {
    m_surface->setPhotoAccessEnabled(m_properties.interactive);
    startLoad(m_properties.url);
  } else {
    m_surface->setBackgroundColor(m_theme->background);
    const std::string address = m_configureAddress.value_or(m_properties.url);
    // Consumed once, so a surface attached later starts from the owner's address and not from this
    // older one.
    m_configureAddress.reset();
    startLoad(address);
  }
  rebuild();
}

QCoro::Task<void> BrowserState::loadRequest(std::string url) {
  const auto guard = weakGuard(this);
  std::shared_ptr<PreviewBrowserSurface> surface;
  std::optional<QCoro::Task<void>> configuring;
  std::string themed;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    // Must be computed before the branches below, which move url away.
    themed = self->themedUri(url);
    surface = self->m_surface;
    if (!surface && !self->m_usesNativeSurface && !self->m_embeddedWanted) {
      // Not configured yet: configuring loads this address.
      configuring.emplace(self->configure(std::move(url)));
    } else if (!surface) {
      // The view is making the surface, which loads the address when attached.
      self->m_configureAddress = std::move(url);
      co_return;
    }
  }
  if (configuring) {
    co_await std::move(*configuring);
    co_return;
  }
  co_await surface->loadRequest(std::move(themed));
}

// ---- navigation ----------------------------------------------------------------------------

void BrowserState::beginNavigation(const std::string& url, bool notify) {
  m_readinessTimer.reset();
  ++m_navigationGeneration;
  tellLoading(true);
  m_activeNavigationUrl = url;
  m_documentFinished = false;
  m_navigationFailed = false;
  m_failureKind.reset();
  armNavigationTimeout();
  m_loading = true;
  m_failureMessage.reset();
  if (notify) rebuild();
}

void BrowserState::armNavigationTimeout() {
  m_navigationTimer.reset();
  // No limit runs while the page is not active; resumeSurface arms it again when a still loading
  // page returns.
  if (!active()) return;
  const std::weak_ptr<BrowserState> weak = weak_from_this();
  m_navigationTimer = m_services.clock->singleShot(kNavigationTimeout, [weak] {
    const auto self = weak.lock();
    if (self && !self->m_disposed) self->failNavigation(self->m_services.recoverableError, true);
  });
}

void BrowserState::finishDocument() {
  if (m_disposed || m_navigationFailed) return;
  m_documentFinished = true;
  // The background was set by script in the previous document, so each finished document gets it
  // again.
  applyPageBackground();
  launch(resumeRetainedPage(), "resume the Preview page");
  launch(waitForPage(false), "check whether the Preview page is ready");
}

// Asks the page for its state and acts on the number: 1 completes the navigation, 2 means the page
// is unavailable, and anything else, such as 0, leads to another check after kReadinessInterval.
// allowStartupSurface lets a page that announced itself be probed before its document has
// finished.
QCoro::Task<void> BrowserState::waitForPage(bool allowStartupSurface) {
  const auto guard = weakGuard(this);
  std::uint64_t generation = 0;
  std::shared_ptr<PreviewBrowserSurface> surface;
  {
    const auto self = guard.lock();
    if (!self || self->m_recovering) co_return;
    if (!self->m_documentFinished && !allowStartupSurface) co_return;
    generation = self->m_navigationGeneration;
    surface = self->m_surface;
  }
  if (!surface) co_return;
  Value answer;
  bool failed = false;
  try {
    answer = co_await surface->evaluate(PreviewPageScripts::readinessProbe());
  } catch (...) {
    failed = true;
  }
  const auto self = guard.lock();
  // A navigation, suspension or recovery that began during the wait has raised the generation, and
  // this answer then says nothing about the current page.
  if (!self || self->m_navigationGeneration != generation) co_return;
  // A probe that throws or gives no number is taken as "not ready yet"; the navigation timeout,
  // not this check, bounds how long that goes on.
  if (failed || !answer.is_number()) {
    self->scheduleReadinessCheck();
    co_return;
  }
  const double state = answer.get<double>();
  if (state == 2) {
    if (!self->active()) co_return;
    // The first unavailable answer goes to recovery and a later one is shown. A failure already on
    // display keeps its kind.
    if (self->m_callbacks.onRecover && !self->m_recoveryAttempted) {
      self->m_recoveryAttempted = true;
      launch(self->recoverUnavailablePage(), "recover the Preview page");
    } else if (!self->m_failureMessage) {
      self->showPageFailure(PreviewBrowserFailureKind::pageUnavailable);
    }
  } else if (state == 1) {
    self->completeNavigation();
  } else {
    self->scheduleReadinessCheck();
  }
}

void BrowserState::scheduleReadinessCheck() {
  // These conditions end the polling: once the page has completed, failed, been hidden or entered
  // recovery, no further check is queued.
  if (!active() || !m_loading || m_recovering) return;
  const std::weak_ptr<BrowserState> weak = weak_from_this();
  m_readinessTimer = m_services.clock->singleShot(kReadinessInterval, [weak] {
    const auto self = weak.lock();
    if (self && !self->m_disposed) {
      launch(self->waitForPage(false), "check whether the Preview page is ready");
    }
  });
}

void BrowserState::completeNavigation() {
  cancelTimers();
  // A stored failure also lets this pass, so a page that turns ready after the timeout still
  // replaces the "taking longer" failure. A repeated ready answer finds neither loading nor
  // failure and does not call onPageReady twice.
  if (m_disposed || (!m_loading && !m_failureMessage)) return;
  m_loading = false;
  m_failureMessage.reset();
  m_failureKind.reset();
  // A page that worked earns a new automatic recovery for its next failure.
  m_recoveryAttempted = false;
  rebuild();
  tellLoading(false);
  if (m_callbacks.onPageReady) m_callbacks.onPageReady();
}

// A timeout only shows a failure and leaves the generation alone, so the slow load can still
// complete. A real failure makes pending probes stale, then either recovers or is shown. With
// onRecover set, the first failure starts a recovery, and a second before any success is shown.
void BrowserState::failNavigation(const std::string& message, bool timedOut) {
  if (timedOut) {
    if (active()) showPageFailure(PreviewBrowserFailureKind::takingLonger);
    return;
  }
  cancelTimers();
  ++m_navigationGeneration;
  if (m_disposed) return;
  m_documentFinished = false;
  m_navigationFailed = true;
  // A hidden or suspended page keeps the failure until it shows again.
  if (!active()) return;
  if (!m_callbacks.onRecover || m_recoveryAttempted || m_recovering) {
    tellLoading(false);
    const std::string text = trimmedText(message);
    m_loading = false;
    m_failureMessage = text.empty() ? m_services.recoverableError : text;
    m_failureKind = PreviewBrowserFailureKind::pageUnavailable;
    rebuild();
    return;
  }
  m_recoveryAttempted = true;
  launch(recoverUnavailablePage(), "recover the Preview page");
}

void BrowserState::showPageFailure(PreviewBrowserFailureKind kind) {
  cancelTimers();
  if (!m_disposed) {
    m_loading = false;
    m_failureMessage = m_services.recoverableError;
    m_failureKind = kind;
    rebuild();
  }
  tellLoading(false);
}

// ---- recovery ------------------------------------------------------------------------------

void BrowserState::retry() {
  if (m_recovering || m_disposed) return;
  // Set first, so that if this attempt fails the user sees the failure instead of an automatic
  // second round.
  m_recoveryAttempted = true;
  launch(recoverUnavailablePage(), "recover the Preview page");
}

// Gets an address from onRecover, or keeps the owner's when there is none, and navigates to it.
// m_recovering blocks a second recovery and readiness probes until the load request has returned.
QCoro::Task<void> BrowserState::recoverUnavailablePage() {
  const auto guard = weakGuard(this);
  std::uint64_t generation = 0;
  std::function<QCoro::Task<std::string>()> onRecover;
  std::string address;
  {
    const auto self = guard.lock();
    if (!self || self->m_recovering) co_return;
    self->m_readinessTimer.reset();
    // Probes of the failed page must not complete or fail the navigation that replaces it.
    ++self->m_navigationGeneration;
    self->tellLoading(true);
    generation = ++self->m_recoveryGeneration;
    self->m_navigationTimer.reset();
    self->m_recovering = true;
    self->m_loading = true;
    self->m_failureMessage.reset();
    self->m_failureKind.reset();
    self->rebuild();
    onRecover = self->m_callbacks.onRecover;
    address = self->m_properties.url;
  }
  std::exception_ptr failure;
  try {
    if (onRecover) address = co_await onRecover();
    std::optional<QCoro::Task<void>> loading;
    {
      const auto self = guard.lock();
      // The recovery generation is also raised by prepareRetainedPage, so an address obtained for
      // a superseded request is not loaded.
      if (!self || self->m_recoveryGeneration != generation) co_return;
      self->beginNavigation(address);
      loading.emplace(self->loadRequest(address));
    }
    co_await std::move(*loading);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self || self->m_recoveryGeneration != generation) co_return;
  if (failure) {
    self->cancelTimers();
    self->tellLoading(false);
    self->m_loading = false;
    self->m_failureMessage = self->recoveryFailureMessage(failure);
    self->m_failureKind = PreviewBrowserFailureKind::recoveryFailed;
  }
  self->m_recovering = false;
  self->rebuild();
}

// ---- showing again -------------------------------------------------------------------------

void BrowserState::resumeSurface() {
  if (m_loading) armNavigationTimeout();
  if (m_recovering || m_retainedPreparation != 0 || m_resumingFailedPage) {
    launch(resumeRetainedPage(), "resume the Preview page");
    launch(waitForPage(false), "check whether the Preview page is ready");
    return;
  }
  if (m_failureMessage || m_loading) {
    // Read before the resets below, which would erase the failure kind it depends on.
    const bool force =
        m_navigationFailed || m_failureKind == PreviewBrowserFailureKind::recoveryFailed;
    m_loading = true;
    m_failureMessage.reset();
    m_failureKind.reset();
    m_resumingFailedPage = true;
    m_recoveryAttempted = false;
    rebuild();
    tellLoading(true);
    armNavigationTimeout();
    launch(resumeFailedPage(force), "resume the failed Preview page");
    return;
  }
  const std::uint64_t preparation = ++m_retainedPreparations;
  // The number identifies this refresh, and clear resets the marker only if it still holds the
  // same number. Zero means that no refresh is running.
  m_retainedPreparation = preparation;
  const std::weak_ptr<BrowserState> weak = weak_from_this();
  const auto clear = [weak, preparation] {
    const auto self = weak.lock();
    if (self && self->m_retainedPreparation == preparation) {
      self->m_retainedPreparation = 0;
      self->rebuild();
    }
  };
  // The weak pointer and clear are passed as parameters because a coroutine copies those into its
  // frame. Captures would live in the temporary lambda, which is gone after the first suspension.
  // clear runs on success and failure alike, or the state would count as refreshing for good.
  launch(
      [](std::weak_ptr<BrowserState> weak, auto clear) -> QCoro::Task<void> {
        std::optional<QCoro::Task<void>> preparing;
        if (const auto self = weak.lock()) preparing.emplace(self->prepareRetainedPage());
        try {
          if (preparing) co_await std::move(*preparing);
        } catch (...) {
          clear();
          throw;
        }
        clear();
      }(weak, clear),
      "refresh the kept Preview page");
}

// Reinstalls the startup script, then wakes the page. Interactivity, visibility and suspension are
// checked between the two scripts because they can change during the first wait.
QCoro::Task<void> BrowserState::resumeRetainedPage() {
  const auto guard = weakGuard(this);
  std::string startup;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    startup = self->startupScript();
  }
  {
    std::optional<QCoro::Task<void>> running;
    if (const auto self = guard.lock()) running.emplace(self->runScript(std::move(startup)));
    if (running) co_await std::move(*running);
  }
  std::optional<QCoro::Task<void>> resuming;
  {
    const auto self = guard.lock();
    if (!self || !self->m_properties.interactive || self->m_properties.visible == false ||
        self->m_suspended) {
      co_return;
    }
    resuming.emplace(self->runScript(PreviewPageScripts::resume()));
  }
  co_await std::move(*resuming);
  const auto self = guard.lock();
  // A page that had already loaded is announced again here, as no navigation will complete for it.
  if (self && self->m_properties.interactive && !self->m_loading && !self->m_failureMessage &&
      self->m_callbacks.onPageReady) {
    self->m_callbacks.onPageReady();
  }
}

QCoro::Task<void> BrowserState::prepareRetainedPage() {
  const auto guard = weakGuard(this);
  {
    std::optional<QCoro::Task<void>> resuming;
    if (const auto self = guard.lock()) resuming.emplace(self->resumeRetainedPage());
    if (resuming) co_await std::move(*resuming);
  }
  std::string remembered;
  std::uint64_t generation = 0;
  std::function<QCoro::Task<std::string>()> onRecover;
  {
    const auto self = guard.lock();
    if (!self || !self->active() || !self->m_callbacks.onRecover) co_return;
    remembered = self->m_properties.url;
    generation = ++self->m_recoveryGeneration;
    onRecover = self->m_callbacks.onRecover;
  }
  bool loadingFresh = false;
  std::exception_ptr failure;
  try {
    const std::string fresh = co_await onRecover();
    std::optional<QCoro::Task<void>> loading;
    {
      const auto self = guard.lock();
      if (!self || self->m_recoveryGeneration != generation) co_return;
      // Reloads only for an address that is new to both the owner and the page. If the owner had
      // A, the page moved to B and onRecover returns B, the page keeps its contents.
      if (fresh != remembered && fresh != self->m_activeNavigationUrl) {
        loadingFresh = true;
        self->beginNavigation(fresh);
        loading.emplace(self->loadRequest(fresh));
      }
    }
    if (loading) co_await std::move(*loading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const auto self = guard.lock();
  if (!self || self->m_recoveryGeneration != generation) co_return;
  // If the fresh address had begun loading, the old page is already being replaced, so the error
  // counts as a navigation failure.
  if (loadingFresh) {
    self->failNavigation(self->recoveryFailureMessage(failure));
  } else {
    // The kept page stays.
    launch(self->resumeRetainedPage(), "resume the Preview page");
  }
}

// Tries the existing page first and recovers only if that did not help. A force of true skips no
// step; it makes recovery follow when the page is still loading afterwards. Without it, a page
// that is merely slow is left to its polling and timeout.
QCoro::Task<void> BrowserState::resumeFailedPage(bool force) {
  const auto guard = weakGuard(this);
  std::uint64_t generation = 0;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    generation = self->m_navigationGeneration;
  }
  try {
    std::optional<QCoro::Task<void>> step;
    if (const auto self = guard.lock()) step.emplace(self->resumeRetainedPage());
    if (step) co_await std::move(*step);
    // Emptied so that, if the state is gone, the finished task is not awaited a second time.
    step.reset();
    if (const auto self = guard.lock()) step.emplace(self->waitForPage(false));
    if (step) co_await std::move(*step);
  } catch (...) {
  }
  const auto self = guard.lock();
  if (!self) co_return;
  self->m_resumingFailedPage = false;
  // A changed generation means that another navigation took over during the waits, and a recovery
  // would interrupt it.
  if (self->m_navigationGeneration == generation && self->m_loading &&
      (force || self->m_navigationFailed)) {
    self->m_recoveryAttempted = true;
    launch(self->recoverUnavailablePage(), "recover the Preview page");
  }
}

// ---- the owner and the theme ---------------------------------------------------------------

void BrowserState::update(BrowserProperties properties, BrowserCallbacks callbacks) {
  if (m_disposed) return;
  // The old values are taken out before the new ones move in; every comparison below relies on
  // both sets.
  const BrowserProperties old = std::move(m_properties);
  m_properties = std::move(properties);
  m_callbacks = std::move(callbacks);
  listenToLifecycle();
  // An address the page is already on, for example one a recovery obtained and the owner now
  // passes back, does not cause a reload.
  if (m_properties.url != old.url && m_properties.url != m_activeNavigationUrl) {
    runJavaScript(PreviewPageScripts::cancelInteractions());
    beginNavigation(m_properties.url);
    // On the native surface, going from one path to another on the same host and port reuses the
    // surface, while a different host or port drops it.
    if (m_usesNativeSurface && originOf(old.url) != originOf(m_properties.url)) {
      // The view keyed by the new origin loads the address when it is made.
      m_surface.reset();
      rebuild();
    } else {
      startLoad(m_properties.url);
    }
  }
  // Nothing is sent without safe area insets, even if the view insets changed.
  if (m_properties.safeAreaInsets &&
      (!sameInsets(m_properties.safeAreaInsets, old.safeAreaInsets) ||
       !sameInsets(m_properties.viewInsets, old.viewInsets))) {
    runJavaScript(startupScript());
  }
  if (m_properties.interactive != old.interactive) {
    if (m_surface && m_usesNativeSurface) m_surface->setPhotoAccessEnabled(m_properties.interactive);
    if (!m_properties.interactive) runJavaScript(PreviewPageScripts::cancelInteractions());
  }
  const bool wasVisible = old.isVisible();
  const bool isVisible = m_properties.isVisible();
  // A visibility change returns early, since resumeSurface already wakes the page and a hidden one
  // must not be woken by the interactive step below.
  if (!wasVisible && isVisible) {
    resumeSurface();
    return;
  }
  if (wasVisible && !isVisible) {
    cancelTimers();
    runJavaScript(PreviewPageScripts::suspend());
    return;
  }
  if (!old.interactive && m_properties.interactive) {
    // Checked again when the step runs, because another update may have turned interaction off by
    // then.
    afterFrame([](BrowserState& self) {
      if (self.m_properties.interactive) launch(self.resumeRetainedPage(), "resume the Preview page");
    });
  }
}

// A null theme leaves the current theme and accent untouched. The page gets its colours by script,
// while the surface's own background is set only for the embedded one.
void BrowserState::setTheme(AppThemeDataPtr theme, std::optional<QColor> accent) {
  if (!theme) return;
  m_theme = std::move(theme);
  m_accent = accent;
  applyBrowserBackground(m_theme->background);
  runJavaScript(PreviewLoadingTheme::install(*m_theme, m_accent, false));
  if (m_surface && !m_usesNativeSurface) m_surface->setBackgroundColor(m_theme->background);
  rebuild();
}

void BrowserState::applyBrowserBackground(const QColor& color) {
  // An unchanged colour sends no script; finishDocument covers new documents by calling
  // applyPageBackground directly.
  if (m_pageBackground == color) return;
  m_pageBackground = color;
  applyPageBackground();
}

void BrowserState::applyPageBackground() {
  const QColor color = m_pageBackground.value_or(m_theme->background);
  runJavaScript(PreviewPageScripts::background(colorToCssRgb(color)));
}

// ---- the surface's events ------------------------------------------------------------------

void BrowserState::reportStarted(std::optional<std::string> url) {
  if (m_disposed) return;
  // A native start without an address still begins a navigation, under an empty one that
  // matchesNavigation never matches. The embedded surface's start is ignored in that case.
  if (m_usesNativeSurface) {
    beginNavigation(url.value_or(std::string()));
  } else if (url && !url->empty()) {
    beginNavigation(*url);
  }
}

void BrowserState::reportFinished(std::optional<std::string> url) {
  if (m_disposed) return;
  // The embedded surface's report must name the active address, so a late finish of the previous
  // page does not start a probe for the new one.
  if (m_usesNativeSurface || (url && matchesNavigation(*url, m_activeNavigationUrl))) {
    finishDocument();
  }
}

void BrowserState::reportFailed(std::optional<std::string> message) {
  if (!m_disposed) failNavigation(message.value_or(std::string()));
}

// Only the page's own address counts: a 404 for an image or script at another path leaves the
// navigation running, and one for the page fails it as "HTTP 404".
void BrowserState::reportHttpError(int status, std::optional<std::string> requestUrl) {
  // An error without a request address never matches.
  if (m_disposed || !requestUrl || !matchesNavigation(*requestUrl, m_activeNavigationUrl)) return;
  failNavigation("HTTP " + std::to_string(status));
}

void BrowserState::reportProgress() {
  if (!m_disposed) runJavaScript(startupScript());
}

// The message is only a hint to probe early; the probe's answer still decides whether the page is
// ready.
void BrowserState::reportReadiness(const std::string& message) {
  if (!m_disposed && message == "ready") {
    launch(waitForPage(true), "check whether the Preview page is ready");
  }
}

void BrowserState::reportDismiss(std::optional<std::string> message) {
  if (m_disposed || !m_properties.interactive || !m_callbacks.onDismiss) return;
  // A report without a message is accepted as a dismissal, while one with a message must match
  // exactly.
  if (message && *message != kDismissMessage) return;
  m_callbacks.onDismiss();
}

}  // namespace trevix

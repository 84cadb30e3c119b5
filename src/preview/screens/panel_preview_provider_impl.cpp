/*
 * Runs the panel's preview as a small state machine around one shared preparation. Opening,
 * reloading, resuming and recovering all go through prepare, which starts a coroutine that asks
 * the shell for an address and stores the outcome as stage, address and issue. Coroutines hold the
 * provider strongly only between awaits, so it can go away while the shell is still working. State
 * is changed first and announced afterwards, since listeners read it back through state().
 */
#include "preview/screens/panel_preview_provider_impl.h"

#include "base/async/launch.h"
#include "base/error.h"
#include "base/log.h"
#include "preview/screens/preview_opening_labels.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {
constexpr const char* kPanelNotPrepared = "Preview could not be prepared.";
}

std::shared_ptr<PanelPreviewProviderImpl> PanelPreviewProviderImpl::make(Callbacks callbacks,
                                                                         bool hasProject) {
  // Taken out before the callbacks are moved into the provider; the subscription can only be made
  // afterwards, because its handler needs a weak pointer to the finished object.
  std::optional<Stream<std::string>> phases = std::move(callbacks.phases);
  std::shared_ptr<PanelPreviewProviderImpl> provider(
      new PanelPreviewProviderImpl(std::move(callbacks), hasProject));
  if (phases) {
    const std::weak_ptr<PanelPreviewProviderImpl> weak = provider;
    provider->m_phases = phases->listen([weak](const std::string& phase) {
      const auto self = weak.lock();
      // A phase arriving outside a preparation is dropped, so a late one cannot change the label
      // of a page already shown.
      if (!self || self->m_disposed || !self->m_preparing) return;
      self->m_phase = phase;
      self->notifyListeners();
    });
  }
  return provider;
}

// The stage is chosen from m_callbacks, which is declared earlier and so already initialised; the
// parameter has been moved from by then. A project without a link callback starts as waiting and
// stays there, as prepare then returns at once.
PanelPreviewProviderImpl::PanelPreviewProviderImpl(Callbacks callbacks, bool hasProject)
    : m_callbacks(std::move(callbacks)),
      m_stage(!hasProject                  ? PanelPreviewStage::unavailable
              : m_callbacks.prepareLink ? PanelPreviewStage::opening
                                        : PanelPreviewStage::waiting) {}

PanelPreviewProviderImpl::~PanelPreviewProviderImpl() = default;

PanelPreviewState PanelPreviewProviderImpl::state() const {
  return {.stage = m_stage,
          .preparing = m_preparing,
          .phase = m_phase,
          .url = m_url,
          .issue = m_issue,
          .pageReady = m_pageReady,
          .reloadGeneration = m_reloadGeneration,
          .sendState = m_setupSendState};
}

void PanelPreviewProviderImpl::announce() {
  if (!m_disposed) notifyListeners();
}

void PanelPreviewProviderImpl::open() {
  if (!m_url) prepare();
}

// Callers during a running preparation get the same future. A failed preparation completes it with
// no address instead of an error; the reason stays in the issue and the error text.
Future<std::optional<std::string>> PanelPreviewProviderImpl::prepare() {
  if (m_inFlight.isValid()) return m_inFlight;
  if (!m_callbacks.prepareLink || m_stage == PanelPreviewStage::unsupported ||
      m_stage == PanelPreviewStage::unavailable) {
    return Future<std::optional<std::string>>::ready(std::nullopt);
  }
  Completer<std::optional<std::string>> done;
  const Future<std::optional<std::string>> preparation = done.future();
  // Stored before the coroutine starts, because its first announcement may lead a listener to call
  // prepare again, which must join this preparation and not start a second.
  m_inFlight = preparation;
  const std::weak_ptr<PanelPreviewProviderImpl> weak = weak_from_this();
  preparation.whenDone([weak, preparation] {
    const auto self = weak.lock();
    // Cleared only if it is still this preparation, so a late completion cannot forget a newer
    // one.
    if (self && self->m_inFlight == preparation) self->m_inFlight = {};
  });
  launch(prepareCurrent(weak, done), "prepare the Preview");
  return preparation;
}

// Static with a weak pointer, so that a running preparation does not keep the provider alive.
// Every way out completes the future, or callers awaiting it would hang.
QCoro::Task<void> PanelPreviewProviderImpl::prepareCurrent(
    std::weak_ptr<PanelPreviewProviderImpl> weak, Completer<std::optional<std::string>> done) {
  std::function<QCoro::Task<std::string>()> prepareLink;
  std::int64_t attempt = 0;
  {
    const auto self = weak.lock();
    if (!self || !self->m_callbacks.prepareLink) {
      done.tryComplete(std::nullopt);
      co_return;
    }
    attempt = ++self->m_attempt;
    self->m_preparing = true;
    self->m_phase = "checkingConnection";
    self->m_issue.reset();
    self->m_errorText.reset();
    // With an address already held the stage stays as it is, and the page remains shown while the
    // preparing flag reports the work.
    if (!self->m_url) self->m_stage = PanelPreviewStage::opening;
    self->announce();
    // Copied so the call can outlive the provider, whose strong reference ends with this block.
    prepareLink = self->m_callbacks.prepareLink;
  }
  std::string address;
  std::exception_ptr failure;
  try {
    address = co_await prepareLink();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (!self) {
    done.tryComplete(std::nullopt);
    co_return;
  }
  if (self->m_disposed) {
    self->m_preparing = false;
    done.tryComplete(std::nullopt);
    co_return;
  }
  if (!failure) {
    // The same address keeps the page's readiness, as the browser has nothing new to load; a
    // different one must be reported ready again.
    if (self->m_url != address) self->m_pageReady = false;
    self->m_url = address;
    self->m_stage = PanelPreviewStage::ready;
    self->m_preparing = false;
    self->announce();
    done.tryComplete(address);
    co_return;
  }
  const PreviewLaunchFailure launchFailure = PreviewLaunchIssueResolver::failure(failure);
  self->m_errorText = previewErrorText(failure);
  // Setup being required drops even an address already shown, unlike the other failures, since the
  // setup stage replaces the page.
  if (launchFailure.issue == PreviewLaunchIssue::setupRequired) {
    self->m_url.reset();
    self->m_issue = launchFailure.issue;
    self->m_stage = PanelPreviewStage::setupRequired;
  } else if (!self->m_url) {
    // With an address already shown the page stays as it is.
    self->m_issue = launchFailure.issue;
    self->m_stage = PanelPreviewStage::failed;
    launch(report(weak, launchFailure, attempt), "report the Preview launch failure");
  }
  self->m_preparing = false;
  self->announce();
  done.tryComplete(std::nullopt);
}

// Works from the failure passed in, not from the provider's fields, which a newer preparation may
// have reset meanwhile.
QCoro::Task<void> PanelPreviewProviderImpl::report(std::weak_ptr<PanelPreviewProviderImpl> weak,
                                                   PreviewLaunchFailure failure,
                                                   std::int64_t attempt) {
  std::function<QCoro::Task<void>(PreviewLaunchFailure)> reportFailure;
  {
    const auto self = weak.lock();
    if (!self || !self->m_callbacks.reportFailure ||
        failure.issue == PreviewLaunchIssue::hostUnavailable) {
      co_return;
    }
    self->announce();
    reportFailure = self->m_callbacks.reportFailure;
  }
  try {
    co_await reportFailure(std::move(failure));
  } catch (...) {
    // The report is guidance only; the panel already shows the failure.
  }
  const auto self = weak.lock();
  // A newer preparation has raised the attempt count and announces for itself, so this report then
  // ends silently.
  if (self && self->m_attempt == attempt) self->announce();
}

void PanelPreviewProviderImpl::reload() {
  if (m_preparing || !m_callbacks.prepareLink || m_stage == PanelPreviewStage::unsupported ||
      m_stage == PanelPreviewStage::unavailable) {
    return;
  }
  // The new generation keys a fresh browser and native view.
  ++m_reloadGeneration;
  // Without an address the next preparation enters the opening stage and a failure shows on the
  // panel; with the old one kept, both would be hidden behind the page.
  m_url.reset();
  m_pageReady = false;
  prepare();
}

// Turns prepare's empty result back into an error for the browser, joining a preparation already
// running.
QCoro::Task<std::string> PanelPreviewProviderImpl::recover() {
  const std::weak_ptr<PanelPreviewProviderImpl> weak = weak_from_this();
  const Future<std::optional<std::string>> preparation = prepare();
  const std::optional<std::string> address = co_await preparation;
  if (address) co_return *address;
  std::string message = kPanelNotPrepared;
  // The provider may be gone after the await, or the preparation may have been refused without an
  // error text; both leave the general message.
  if (const auto self = weak.lock(); self && self->m_errorText && !self->m_errorText->empty()) {
    message = *self->m_errorText;
  }
  throw Error("state_error", message);
}

// Retries only from the two stopped stages, so showing the panel again does not disturb a page
// that is ready or opening.
void PanelPreviewProviderImpl::resume() {
  if (!m_preparing &&
      (m_stage == PanelPreviewStage::setupRequired || m_stage == PanelPreviewStage::failed)) {
    prepare();
  }
}

void PanelPreviewProviderImpl::setPageReady(bool ready) {
  if (m_disposed) return;
  // A ready report counts only with an address in the ready stage; one from an old page during a
  // reload becomes false.
  const bool value = ready && m_url && m_stage == PanelPreviewStage::ready;
  if (value == m_pageReady) return;
  m_pageReady = value;
  notifyListeners();
}

// A sent request is final, as nothing returns the state to idle; a failed one may be sent again.
void PanelPreviewProviderImpl::requestSetup(std::string message) {
  if (m_setupSendState == PanelPreviewSendState::sending ||
      m_setupSendState == PanelPreviewSendState::sent) {
    return;
  }
  m_setupSendState = PanelPreviewSendState::sending;
  announce();
  launch(sendSetup(weak_from_this(), std::move(message)), "send the Preview setup request");
}

QCoro::Task<void> PanelPreviewProviderImpl::sendSetup(std::weak_ptr<PanelPreviewProviderImpl> weak,
                                                      std::string message) {
  std::function<QCoro::Task<void>(std::string)> send;
  DebugLog* log = nullptr;
  if (const auto self = weak.lock()) {
    send = self->m_callbacks.sendMainChatMessage;
    log = self->m_callbacks.log;
  }
  std::exception_ptr failure;
  try {
    // A missing callback is thrown inside the try so that it is logged and shown like a failed
    // send.
    if (!send) throw Error("state_error", "Main Chat cannot take messages here.");
    co_await send(std::move(message));
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (!self) co_return;
  if (failure && log) {
    log->failure("Trevix Rivu could not send the Preview setup request.", failure,
                 "trevix.rivu.preview");
  }
  self->m_setupSendState = failure ? PanelPreviewSendState::failed : PanelPreviewSendState::sent;
  self->announce();
}

void PanelPreviewProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the teardown below, so coroutines that finish later find it and do not notify.
  m_disposed = true;
  m_phases.cancel();
  Listenable::dispose();
}

}  // namespace trevix

/*
 * Joins one embedded web page to the library: calls on the view's own channel drive the page, and
 * the page's callbacks are judged by the browser rules and reported back as messages. Camera
 * access comes in by two ways, the engine's permission request and the page's bridge message,
 * which share the recorded answers and one flag that allows a single open question at a time. A
 * generation number, raised by each load, navigation start and dispose, ties a bridge answer to
 * the document that asked. Work that waits holds the view weakly and looks again once it resumes.
 */
#include "browser/preview_browser_view.h"

#include "browser/preview_browser_rules.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "host/webengine/web_page_view.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <cmath>
#include <utility>

namespace trevix {

namespace {

constexpr Duration kLoadTimeout = std::chrono::seconds(60);

std::string textArgument(const Value& arguments, const char* key) {
  const auto found = arguments.find(key);
  return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<double> zoomOf(const Value& value) {
  if (!value.is_number()) return std::nullopt;
  // Zero, negative and non-finite factors give nothing, and the callers then leave the page's zoom
  // as it is.
  const double zoom = value.get<double>();
  if (!std::isfinite(zoom) || zoom <= 0) return std::nullopt;
  return zoom;
}

// The user's answer for the origin; a consent that fails to ask counts as refused.
QCoro::Task<bool> consentOf(std::shared_ptr<PreviewCameraConsent> camera, std::string origin) {
  try {
    co_return co_await camera->ask(std::move(origin));
  } catch (...) {
    co_return false;
  }
}

Value addressOf(const QUrl& url) {
  if (url.isEmpty()) return Value();
  return Value(url.toString(QUrl::FullyEncoded).toStdString());
}

// Sent without waiting: a library that no longer listens is no failure of the view's.
QCoro::Task<void> tell(MethodChannel channel, std::string method, Value argument) {
  // The channel, method and argument are taken by value, because the coroutine can still be
  // waiting after send() has returned.
  try {
    co_await channel.invokeMethod(std::move(method), std::move(argument));
  } catch (...) {
  }
}

QCoro::Task<Value> awaitAnswer(Future<Value> answer) {
  co_return co_await answer;
}

}  // namespace

std::shared_ptr<PreviewBrowserView> PreviewBrowserView::create(Services services,
                                                               std::int64_t viewId,
                                                               const Value& arguments) {
  std::shared_ptr<PreviewBrowserView> view(
      new PreviewBrowserView(std::move(services), viewId, arguments));
  // A separate step from the constructor: start() needs weak_from_this(), which yields nothing
  // until a shared_ptr owns the object.
  view->start(arguments.is_object() ? arguments : Value::object());
  return view;
}

PreviewBrowserView::PreviewBrowserView(Services services, std::int64_t viewId, const Value&)
    : m_services(std::move(services)), m_channelName(kChannelPrefix + std::to_string(viewId)) {}

PreviewBrowserView::~PreviewBrowserView() {
  // Takes back the handler that start() set, then cuts the page's callbacks before the page itself
  // is destroyed.
  if (m_services.hub) m_services.hub->setMethodHandler(m_channelName, nullptr);
  if (m_page) m_page->clearCallbacks();
}

QQuickItem* PreviewBrowserView::item() const {
  return m_page ? m_page->item() : nullptr;
}

void PreviewBrowserView::start(const Value& arguments) {
  m_storeId = previewBrowserStoreId(textArgument(arguments, "profile"));
  // The view owns the page and the page keeps these callbacks, so a strong pointer in them would
  // form a cycle and the view would never be destroyed.
  const std::weak_ptr<PreviewBrowserView> weak = weak_from_this();
  WebPageCallbacks callbacks;
  callbacks.navigationPolicy = [weak](const QUrl& url, bool mainFrame, bool linkActivated) {
    const auto self = weak.lock();
    return !self || self->decideNavigation(url, mainFrame, linkActivated);
  };
  callbacks.newWindow = [weak](const QUrl& url, bool userInitiated) {
    if (const auto self = weak.lock()) self->newWindow(url, userInitiated);
  };
  callbacks.loadStarted = [weak](const QUrl&) {
    if (const auto self = weak.lock()) self->loadStarted();
  };
  callbacks.loadEnded = [weak](const WebPageEnd& end) {
    if (const auto self = weak.lock()) {
      self->loadEnded(end.succeeded, end.aborted, end.superseded, end.errorDescription);
    }
  };
  callbacks.processTerminated = [weak] {
    if (const auto self = weak.lock()) self->processTerminated();
  };
  callbacks.message = [weak](const std::string& handler, const Value& body) {
    if (const auto self = weak.lock()) self->message(handler, body);
  };
  callbacks.permission = [weak](const QUrl& origin, int feature, const std::string& kind) {
    if (const auto self = weak.lock()) self->mediaRequested(origin, feature, kind);
  };
  // `profiles` is required: it is used without the null test that the hub, opener and camera get.
  m_page = std::make_unique<WebPageView>(
      *m_services.profiles,
      WebPageView::Setup{
          .storageName = m_storeId,
          .scripts = {previewBrowserGlobalsScript(textArgument(arguments, "script")),
                      previewBrowserMediaBridgeScript()},
          .messageHandlers = {kPreviewDismissHandler, kPreviewReadinessHandler,
                              kPreviewMediaHandler},
          // Window requests are asked about, and never make a window.
          .asksWindowRequests = true},
      std::move(callbacks));
  if (const auto zoom = arguments.find("pageZoom"); zoom != arguments.end()) {
    if (const std::optional<double> value = zoomOf(*zoom)) m_page->setZoom(*value);
  }
  // Without a hub the page still works, but it takes no calls and send() drops its messages.
  if (!m_services.hub) return;
  m_services.hub->setMethodHandler(
      m_channelName, [weak](std::string method, Value arguments) -> QCoro::Task<Value> {
        // The strong pointer lives only in the inner block. evaluate() hands the script to the
        // page while the view is held, and the wait below happens after the hold is released, so a
        // script that is slow to answer does not keep the view alive.
        std::optional<QCoro::Task<Value>> evaluating;
        {
          const auto self = weak.lock();
          if (!self) co_return Value();
          if (method != "evaluate") co_return self->answer(std::move(method), std::move(arguments));
          evaluating.emplace(self->evaluate(
              arguments.is_string() ? arguments.get<std::string>() : std::string()));
        }
        co_return co_await std::move(*evaluating);
      });
}

Value PreviewBrowserView::answer(std::string method, Value arguments) {
  if (method == "load") return load(arguments);
  if (method == "photoAccessEnabled") {
    // A value that is not a boolean turns access off.
    m_mediaAccessEnabled = arguments.is_boolean() && arguments.get<bool>();
    return Value();
  }
  if (method == "pageZoom") {
    if (const std::optional<double> zoom = zoomOf(arguments)) m_page->setZoom(*zoom);
    return Value();
  }
  if (method == "dispose") {
    // Only quiets the view: the library releases it with its embedded view.
    m_mediaAccessEnabled = false;
    // Camera answers still on their way to the page are dropped by reply() from here on.
    ++m_mediaGeneration;
    m_disposed = true;
    m_page->stop();
    return Value();
  }
  throw MethodNotImplemented();
}

Value PreviewBrowserView::load(const Value& argument) {
  // Throws before anything changes, so an invalid address leaves the media origin, the generation
  // and the page as they were.
  const QUrl address = previewLoadAddress(argument);
  // Only "load" moves the media origin. A page that navigates itself to another origin therefore
  // fails the media checks until the library loads an address there.
  m_mediaOrigin = address;
  ++m_mediaGeneration;
  m_page->load(address.toString(QUrl::FullyEncoded).toStdString(), kLoadTimeout);
  return Value();
}

// Not a coroutine itself: the script is handed over during the call, and the returned task holds
// only the future, not the view. toJson turns the script into a string literal, so 1+1 is sent as
// (0,eval)("1+1") and answers 2. Called in this indirect form, eval runs in the page's global
// scope.
QCoro::Task<Value> PreviewBrowserView::evaluate(std::string script) {
  Completer<Value> answer;
  // Statements as well as expressions: the script's completion value is its answer.
  m_page->evaluate("(0,eval)(" + toJson(Value(script)) + ")",
                   [answer](const Value& value, const std::optional<std::string>& error) {
                     if (error) {
                       answer.tryCompleteError(std::make_exception_ptr(ChannelError("script", *error)));
                     } else if (value.is_string() || value.is_number() || value.is_boolean()) {
                       answer.tryComplete(value);
                     } else {
                       // Lists, objects and null all answer as null.
                       answer.tryComplete(Value());
                     }
                   });
  return awaitAnswer(answer.future());
}

void PreviewBrowserView::send(std::string method, Value argument) const {
  if (!m_services.hub) return;
  launch(tell(MethodChannel(*m_services.hub, m_channelName, ChannelEnd::library),
              std::move(method), std::move(argument)),
         "tell the Preview browser's controller");
}

bool PreviewBrowserView::decideNavigation(const QUrl& url, bool mainFrame, bool linkActivated) {
  if (!previewLinkLeavesView(url, linkActivated, mainFrame, m_page->currentUrl())) return true;
  // The view refuses the navigation even when there is no opener to pass the link to.
  if (m_services.opener) m_services.opener->open(url);
  return false;
}

void PreviewBrowserView::newWindow(const QUrl& url, bool userInitiated) {
  switch (previewNewWindowDecision(url, userInitiated, m_page->currentUrl())) {
    case PreviewNewWindow::loadInPlace:
      // The media origin and its generation are not touched here; the generation moves when the
      // page reports the load's start.
      m_page->load(url.toString(QUrl::FullyEncoded).toStdString(), kLoadTimeout);
      return;
    case PreviewNewWindow::openOnDesktop:
      if (m_services.opener) m_services.opener->open(url);
      return;
    case PreviewNewWindow::drop:
      return;
  }
}

void PreviewBrowserView::loadStarted() {
  // Requests from the document being left keep the old number: one taken at 4 no longer matches
  // once this makes it 5, and its answer is dropped.
  ++m_mediaGeneration;
  send("started", addressOf(m_page->currentUrl()));
}

void PreviewBrowserView::loadEnded(bool succeeded, bool aborted, bool superseded,
                                   const std::string& description) {
  // Only the current navigation's end is told; a cancelled one says nothing.
  if (superseded) return;
  if (succeeded) {
    // A finished load ends the recovery, so a later process loss gets a reload of its own.
    m_recoveringProcess = false;
    send("finished", addressOf(m_page->currentUrl()));
    return;
  }
  if (!aborted) send("failed", Value(description));
}

void PreviewBrowserView::processTerminated() {
  // One reload is tried per loss. If the process ends again before a load has finished, the
  // library is told of a failure instead, which prevents an endless reload loop.
  if (m_recoveringProcess) {
    send("failed", Value(kStopped));
    return;
  }
  m_recoveringProcess = true;
  m_page->reload();
}

void PreviewBrowserView::message(const std::string& handler, const Value& body) {
  if (handler == kPreviewMediaHandler) return cameraRequested(body);
  // The close message counts from either of the remaining handlers, while "ready" counts only from
  // the readiness one.
  if (body.is_string() && body.get<std::string>() == kPreviewCloseMessage) return send("close");
  if (handler == kPreviewReadinessHandler && body.is_string() && body.get<std::string>() == "ready") {
    send("pageReady");
  }
}

void PreviewBrowserView::mediaRequested(const QUrl& origin, int feature, const std::string& kind,
                                        std::optional<bool> answered) {
  PreviewMediaRequest request{.requestOrigin = origin,
                              .cameraOrMicrophone = kind != "other",
                              .mediaAccessEnabled = m_mediaAccessEnabled,
                              .mediaOrigin = m_mediaOrigin,
                              .current = m_page->currentUrl()};
  const std::string key = previewOriginKey(origin);
  // An answer handed in by askMedia() takes the place of the recorded one, and also keeps this
  // second pass from asking again.
  if (answered) {
    request.consent = answered;
  } else if (m_services.camera) {
    request.consent = m_services.camera->answerFor(key);
  }
  if (previewMediaGranted(request)) return m_page->answerPermission(origin, feature, true);
  // Everything but the user's answer holds: ask once, then decide.
  PreviewMediaRequest asked = request;
  asked.consent = true;
  // The copy with consent filled in shows whether the user's answer is the only thing lacking. If
  // something else fails, or another question is open, the request is refused at once without
  // asking.
  if (!request.consent && !answered && m_services.camera && m_services.camera->hasVideoDevice() &&
      !m_cameraAuthorizationPending && previewMediaGranted(asked)) {
    m_cameraAuthorizationPending = true;
    launch(askMedia(key, origin, feature), "ask for the Preview's camera");
    return;
  }
  m_page->answerPermission(origin, feature, false);
}

QCoro::Task<void> PreviewBrowserView::askMedia(std::string origin, QUrl requestOrigin,
                                               int feature) {
  const std::weak_ptr<PreviewBrowserView> weak = weak_from_this();
  // The consent object is passed as a shared pointer of its own, so it outlives the view if need
  // be. After the wait `this` may be gone, and only `self` is used.
  const bool allowed = co_await consentOf(m_services.camera, std::move(origin));
  const auto self = weak.lock();
  if (!self) co_return;
  // The original kind is not carried along: anything but "other" is treated alike, so "camera"
  // serves for every request that gets here.
  self->m_cameraAuthorizationPending = false;
  // The origin's answer now stands; the rest is checked again as things are now.
  self->mediaRequested(requestOrigin, feature, "camera", allowed);
}

void PreviewBrowserView::cameraRequested(const Value& body) {
  // The early returns down to the parsed request send no reply, so the page's promise is rejected
  // by its own 120 s timer. Past that point the page gets an answer, unless its document has
  // changed or the view is gone.
  if (!m_mediaAccessEnabled || !m_mediaOrigin) return;
  QQuickItem* view = m_page->item();
  if (!view->window() || !view->window()->isVisible() || !view->isVisible()) return;
  const QUrl current = m_page->currentUrl();
  if (current.isEmpty() || !isPreviewSameOrigin(*m_mediaOrigin, current)) return;
  const std::optional<PreviewCameraRequest> request = previewCameraRequest(body);
  if (!request) return;
  // Taken before any wait, so reply() can tell whether the page has moved on in the meantime.
  const std::int64_t generation = m_mediaGeneration;
  if (request->operation != "camera") {
    // No settings pane to open on this desktop.
    return reply(generation, request->documentId, request->id, false);
  }
  if (!m_services.camera || !m_services.camera->hasVideoDevice()) {
    return reply(generation, request->documentId, request->id, false);
  }
  // The loaded origin and the current one were just found equal, so this key matches the one
  // mediaRequested() builds, and an answer recorded for one way serves the other.
  const std::string origin = previewOriginKey(*m_mediaOrigin);
  if (const std::optional<bool> answer = m_services.camera->answerFor(origin)) {
    return reply(generation, request->documentId, request->id, *answer);
  }
  if (m_cameraAuthorizationPending) return reply(generation, request->documentId, request->id, false);
  m_cameraAuthorizationPending = true;
  launch(askCamera(origin, generation, request->documentId, request->id),
         "ask for the Preview's camera");
}

QCoro::Task<void> PreviewBrowserView::askCamera(std::string origin, std::int64_t generation,
                                                std::string documentId, std::int64_t id) {
  const std::weak_ptr<PreviewBrowserView> weak = weak_from_this();
  const bool allowed = co_await consentOf(m_services.camera, std::move(origin));
  const auto self = weak.lock();
  if (!self) co_return;
  // Cleared even if the asking document is gone; otherwise no later request could ask the user
  // again.
  self->m_cameraAuthorizationPending = false;
  self->reply(generation, documentId, id, allowed);
}

void PreviewBrowserView::reply(std::int64_t generation, const std::string& documentId,
                               std::int64_t id, bool allowed) {
  // A load, navigation or dispose since the request: the answer was for another document.
  if (generation != m_mediaGeneration) return;
  // Quoted twice: the reply object becomes JSON inside the script, and the whole script becomes a
  // string literal for eval. The operation stays empty because the reply script does not use it.
  m_page->evaluate("(0,eval)(" + toJson(Value(previewCameraReplyScript({documentId, id, ""}, allowed))) + ")",
                   [](const Value&, const std::optional<std::string>&) {});
}

}  // namespace trevix

/*
 * Runs the web preview windows behind a method channel, holding one Record per window key in
 * m_records. A call goes through dispatch, which either completes its Answer before returning or
 * leaves a copy of the completer in the record. A navigation is stored by beginNavigation and
 * started by startLoad; the page's reports come back through PageEvents to markPageLoaded or
 * failLoad, and finishNavigation answers the caller. A capture passes from beginCapture through
 * grabWhenPainted and grab to completeCapture. The asynchronous callbacks hold service and record
 * weakly and look both up again when they run, and closeRecord settles what is still pending.
 */
#include "web/web_preview_windows.h"

#include "web/preview_startup_windows.h"
#include "web/web_preview_arguments.h"
#include "web/web_preview_page_scripts.h"
#include "web/web_preview_screenshot.h"
#include "web/web_preview_surfaces.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QUrl>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace trevix {

using namespace std::chrono_literals;

namespace {

constexpr const char* kWindowClosed = "web_preview_window_closed";
constexpr const char* kAlreadyClosed = "The web preview window has already closed.";
constexpr const char* kWindowWasClosed = "The web preview window was closed.";
constexpr const char* kRuntimeStopped = "The web Preview runtime stopped.";
// Runs from beginNavigation and covers both the load and the wait for a first frame. That wait
// lasts 30 seconds from the end of the load, so after a load of more than 15 seconds this time-out
// comes first.
constexpr Duration kNavigationTimeout = 45s;
constexpr Duration kRequestTimeout = 15s;
constexpr Duration kFirstFrameWait = 30s;
constexpr Duration kFirstFrameProbeInterval = 100ms;
// A page paints a moment after its load has ended: a capture waits until it has drawn, asking
// this often and for at most this long (a hidden page draws nothing).
constexpr Duration kPaintProbeInterval = 16ms;
constexpr Duration kPaintWait = 3s;

// True two animation frames after the browser presented a paint of the document (the paint
// timing entries come once the frame was shown): by then a frame of it has reached the window.
// The first call starts watching.
constexpr const char* kPaintedProbe = R"JS((() => {
  const key = Symbol.for("trevix.rivu.painted");
  if (!(key in window)) {
    const state = {painted: false};
    Object.defineProperty(window, key, {value: state});
    const settle = () => requestAnimationFrame(() => requestAnimationFrame(() => {
      state.painted = true;
    }));
    if (performance.getEntriesByType("paint").length > 0) {
      settle();
    } else {
      const watch = new PerformanceObserver(() => { watch.disconnect(); settle(); });
      watch.observe({type: "paint", buffered: true});
    }
  }
  return window[key].painted;
})())JS";

// A timer may be dropped from inside its own callback: it goes once that has returned.
void dropTimer(std::unique_ptr<Timer>& timer) {
  if (!timer) return;
  // The caller's pointer is empty from here on, so it can take a new timer at once. The posted
  // empty task holds the last reference and destroys the timer when the event loop gets to it.
  std::shared_ptr<Timer> dropped(std::move(timer));
  dropped->cancel();
  post([dropped] {});
}

void writeDiagnostic(const std::string& line) {
  std::fputs(("Trevix Rivu web Preview " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A failure answered on the channel: a channel error keeps its code, any other takes the
// command's fallback code, with its sentence unchanged.
std::exception_ptr asChannelError(const std::exception_ptr& error, const char* fallback) {
  // An exception that matches no clause leaves this function as it is, and dispatch's outer
  // handler then answers with it directly.
  try {
    std::rethrow_exception(error);
  } catch (const ChannelError&) {
    return error;
  } catch (const MethodNotImplemented&) {
    return error;
  } catch (const Error& failure) {
    return std::make_exception_ptr(ChannelError(fallback, failure.message()));
  } catch (const std::exception& failure) {
    return std::make_exception_ptr(ChannelError(fallback, failure.what()));
  }
}

int effectivePort(const QUrl& url) {
  if (url.port() >= 0) return url.port();
  return url.scheme().toLower() == QStringLiteral("https") ? 443 : 80;
}

// The last line serves "close" and "closeAll". An unknown method also gets there, but its
// MethodNotImplemented passes through asChannelError without taking the code.
const char* fallbackCode(const std::string& method) {
  if (method == "open") return "web_preview_open_failed";
  if (method == "configure") return "web_preview_configure_failed";
  if (method == "reload") return "web_preview_reload_failed";
  if (method == "fail") return "web_preview_failure_failed";
  if (method == "describe") return "web_preview_describe_failed";
  if (method == "capture") return "web_preview_capture_failed";
  return "web_preview_close_failed";
}

// "pixelRatio": absent is 1, anything else a number from 1 to 3, used as it is.
double capturePixelRatio(const Value& arguments) {
  const auto found = arguments.find("pixelRatio");
  if (found == arguments.end() || found->is_null()) return 1.0;
  if (!found->is_number()) {
    throw ChannelError("invalid_web_preview_request", "Web preview pixel ratio must be numeric.");
  }
  const double ratio = found->get<double>();
  // The finiteness test is needed for NaN, which is neither below 1 nor above 3 and would pass the
  // range check alone.
  if (!std::isfinite(ratio) || ratio < 1 || ratio > 3) {
    throw ChannelError("invalid_web_preview_request",
                       "Web preview pixel ratio must be between 1 and 3.");
  }
  return ratio;
}

}  // namespace

bool isSameWebOrigin(const std::string& url, const std::string& base) {
  const QUrl a(QString::fromStdString(url));
  const QUrl b(QString::fromStdString(base));
  if (!a.isValid() || !b.isValid()) return false;
  return a.scheme().toLower() == b.scheme().toLower() &&
         a.host().toLower() == b.host().toLower() && a.host().isEmpty() == b.host().isEmpty() &&
         effectivePort(a) == effectivePort(b);
}

// The reply to one channel call. open, reload and capture may keep a copy of the completer in the
// record, which is then completed after dispatch has returned.
struct WebPreviewWindows::Answer {
  Completer<Value> completer;
};

// One screenshot in progress. The time-out covers the whole capture from beginCapture on; the
// paint probe is set only between two questions to a page that has not painted yet.
struct PendingCapture {
  Completer<Value> answer;
  std::unique_ptr<Timer> timeout;
  std::unique_ptr<Timer> paintProbe;
};

// The state of one preview window. closeRecord moves `window` and `page` out, so code that may run
// after a close has to test both for null.
struct WebPreviewWindows::Record {
  WebPreviewWindowIdentity identity;
  std::string key;
  std::string url;
  std::shared_ptr<PreviewWindowSurface> window;
  std::shared_ptr<WebPreviewPage> page;
  // The listener that `page` reports to. Members are destroyed in reverse order, so this goes
  // before the page; closeRecord and the service's destructor detach the page beforehand.
  std::unique_ptr<PageEvents> events;
  bool waitsForFlutterView = false;
  // Set while an open or reload waits for its answer. Its presence is what makes beginNavigation
  // refuse a second one.
  std::optional<Completer<Value>> navigationResult;
  std::unique_ptr<Timer> navigationTimeout;
  std::unique_ptr<Timer> nextProbe;
  // Names the current wait for a first frame. Resetting or replacing it makes probes still under
  // way stop at their next comparison, without having to cancel them.
  std::optional<std::string> renderProbeId;
  // Blocks a later success report of the same load: loadFinished ignores it while this is set.
  // startLoad and markPageLoaded clear it.
  std::optional<std::string> startupFailure;
  Instant createdAt;
  std::optional<Instant> loadedAt;
  // The failure shown in descriptions. A failing first-frame probe may set it while the wait goes
  // on, so unlike startupFailure it does not stop a load from succeeding.
  std::optional<std::string> lastFailure;
  // Set at the start of closeRecord. It guards against closing twice and makes isCurrent false for
  // page reports and button presses that still arrive.
  bool isClosing = false;
  std::optional<QSizeF> declaredViewport;
  std::string projectName;
  // By capture id; each is answered once, by the window, its time-out or the close.
  std::map<std::string, PendingCapture> captures;
  std::shared_ptr<Screenshots> screenshots;
};

// What the window's screenshot button reaches of its record, while both the service and the
// record live.
class WebPreviewWindows::Screenshots final : public WebPreviewScreenshotSource {
 public:
  Screenshots(std::weak_ptr<WebPreviewWindows> service, std::weak_ptr<Record> record)
      : m_service(std::move(service)), m_record(std::move(record)) {}

  bool isCurrentWindow() const override {
    const auto service = m_service.lock();
    const auto record = m_record.lock();
    return service && record && service->isCurrent(*record);
  }
  double screenshotPixelRatio() const override {
    const auto record = m_record.lock();
    return record && record->window ? record->window->devicePixelRatio() : 1.0;
  }
  QCoro::Task<QByteArray> captureScreenshotPng(double pixelRatio) override {
    // start() is a plain function, so its strong references to service and record are released
    // before this coroutine suspends. A waiting screenshot therefore does not keep a closed
    // window's record alive.
    Future<Value> answered = start(pixelRatio);
    const Value png = co_await answered;
    const Value::binary_t& bytes = png.get_binary();
    co_return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<qsizetype>(bytes.size()));
  }
  void showScreenshotSaved(const std::string& fileName, const std::string& folderLabel,
                           bool copied) override {
    if (const auto record = m_record.lock(); record && record->window) {
      record->window->showScreenshotSaved(fileName, folderLabel, copied);
    }
  }
  void showScreenshotFailed(const std::string& message) override {
    if (const auto record = m_record.lock(); record && record->window) {
      record->window->showScreenshotFailed(message);
    }
  }

 private:
  // Failures are put into the future instead of being thrown, so the awaiting coroutine meets them
  // all at its co_await. The button shares beginCapture with the channel's "capture", and with it
  // the readiness check, the paint wait and the time-out.
  Future<Value> start(double pixelRatio) {
    const auto service = m_service.lock();
    const auto record = m_record.lock();
    Completer<Value> answer;
    if (!service || !record || !service->isCurrent(*record)) {
      answer.completeError(std::make_exception_ptr(
          ChannelError(kWindowClosed, "The Preview window is no longer available.")));
      return answer.future();
    }
    try {
      service->beginCapture(record, pixelRatio, answer);
    } catch (...) {
      // beginCapture throws before it has stored the answer when the page is not ready. The try
      // form also covers an answer that was already given by then.
      answer.tryCompleteError(std::current_exception());
    }
    return answer.future();
  }

  std::weak_ptr<WebPreviewWindows> m_service;
  std::weak_ptr<Record> m_record;
};

// The page's reports, for its record while both the service and the record live.
class WebPreviewWindows::PageEvents final : public WebPageListener {
 public:
  PageEvents(std::weak_ptr<WebPreviewWindows> service, std::weak_ptr<Record> record)
      : m_service(std::move(service)), m_record(std::move(record)) {}

  bool allowNavigation(const std::string& url) override {
    const auto [service, record] = lock();
    // With no current record there is nothing to judge the address against and no window to show a
    // failure in, so the navigation is let through.
    return !service || service->allowNavigation(*record, url);
  }
  void loadFinished(const WebPageLoadEnd& end) override {
    // A superseded load, and the abort of a navigation we refused, end nothing: the newer load
    // or the refusal's own failure tells what happened.
    const bool ignoredAbort = end.aborted && (end.superseded || end.refusedByListener);
    if (const auto [service, record] = lock(); service) {
      service->loadFinished(*record, end.succeeded, ignoredAbort, end.errorDescription);
    }
  }
  void processTerminated() override {
    if (const auto [service, record] = lock(); service) service->processTerminated(*record);
  }
  void scriptMessage(const std::string& handler, const Value& body) override {
    if (handler != kPageErrorHandler) return;
    if (const auto [service, record] = lock(); service) service->pageError(*record, body);
  }

 private:
  // Both, or neither when the record is no longer the service's.
  std::pair<std::shared_ptr<WebPreviewWindows>, std::shared_ptr<Record>> lock() const {
    auto service = m_service.lock();
    auto record = m_record.lock();
    if (!service || !record || !service->isCurrent(*record)) return {};
    return {std::move(service), std::move(record)};
  }

  std::weak_ptr<WebPreviewWindows> m_service;
  std::weak_ptr<Record> m_record;
};

// The service must be owned by a shared_ptr, since its callbacks are built on weak_from_this,
// which stays empty for an object owned otherwise. A null writer selects the QSaveFile one.
std::shared_ptr<WebPreviewWindows> WebPreviewWindows::create(
    Clock& clock, std::shared_ptr<PreviewWindowFactory> windows,
    std::shared_ptr<PreviewStartupWindows> startup,
    std::shared_ptr<const ScreenshotFileWriter> writer) {
  return std::shared_ptr<WebPreviewWindows>(new WebPreviewWindows(
      clock, std::move(windows), std::move(startup),
      writer ? std::move(writer) : savingScreenshotFileWriter()));
}

WebPreviewWindows::WebPreviewWindows(Clock& clock, std::shared_ptr<PreviewWindowFactory> windows,
                                     std::shared_ptr<PreviewStartupWindows> startup,
                                     std::shared_ptr<const ScreenshotFileWriter> writer)
    : m_clock(clock),
      m_windows(std::move(windows)),
      m_startup(std::move(startup)),
      m_screenshotWriter(std::move(writer)) {}

// Stops the pages from reporting to listeners that are about to be destroyed. It closes no window
// and answers no pending call; that is done by shutdown, which has to run earlier.
WebPreviewWindows::~WebPreviewWindows() {
  for (const auto& [key, record] : m_records) {
    if (record->page) record->page->detach();
  }
}

// Takes effect once: a repeated call, a null hub or a call after shutdown changes nothing. The
// handler holds the service weakly, so a registration left on the hub does not keep it alive.
void WebPreviewWindows::registerOn(const std::shared_ptr<ChannelHub>& channels) {
  requireGuiThread("register");
  if (m_registered || m_shutDown || !channels) return;
  m_registered = true;
  m_channels = channels;
  const std::weak_ptr<WebPreviewWindows> weak = weak_from_this();
  channels->setMethodHandler(
      kChannel, [weak](std::string method, Value arguments) -> QCoro::Task<Value> {
        std::optional<Future<Value>> answered;
        {
          // The strong reference ends with this block, before the co_await below. Held across the
          // wait, it would keep the service alive for as long as a page takes to load.
          const auto self = weak.lock();
          if (!self) {
            throw ChannelError("web_preview_service_unavailable",
                               "The Mac web preview service is unavailable.");
          }
          Answer answer;
          self->dispatch(method, arguments, answer);
          answered = answer.completer.future();
        }
        co_return co_await *answered;
      });
}

void WebPreviewWindows::shutdown() {
  requireGuiThread("shutdown");
  if (m_shutDown) return;
  // Set before the records are closed, so that a call arriving while their pending answers
  // complete is refused by dispatch and cannot open a new window.
  m_shutDown = true;
  closeAll("Trevix Rivu is shutting down.");
  if (const auto channels = m_channels.lock(); channels && m_registered) {
    channels->setMethodHandler(kChannel, nullptr);
  }
  m_registered = false;
  m_channels.reset();
}

void WebPreviewWindows::closeAllRecords(const std::string& reason) {
  closeAll(reason);
}

std::size_t WebPreviewWindows::closeAll(const std::string& reason) {
  requireGuiThread("closeAllRecords");
  // Works on a copy because closeRecord erases from m_records, which would invalidate the iterator
  // of a loop over the map. The copies also keep the records alive while they close.
  std::vector<std::shared_ptr<Record>> records;
  for (const auto& [key, record] : m_records) records.push_back(record);
  for (const auto& record : records) closeRecord(*record, reason);
  return records.size();
}

// Turns a failure of any kind into an answer, so nothing is thrown to the caller. The inner
// handler gives errors of a command its fallback code; the two checks above it throw channel
// errors that need none.
void WebPreviewWindows::dispatch(const std::string& method, const Value& arguments,
                                 Answer& answer) {
  requireGuiThread("dispatch");
  try {
    if (m_shutDown || !m_registered) {
      throw ChannelError("web_preview_service_unavailable",
                         "The Mac web preview service is shutting down.");
    }
    if (!arguments.is_object()) {
      throw ChannelError("invalid_web_preview_arguments", "Web preview arguments must be a map.");
    }
    try {
      // These three take the answer along because it may be completed much later. The commands
      // below finish at once, and their result is completed here.
      if (method == "open") return open(arguments, answer);
      if (method == "reload") return reload(arguments, answer);
      if (method == "capture") return capture(arguments, answer);
      Value result;
      if (method == "configure") {
        result = configure(arguments);
      } else if (method == "fail") {
        result = fail(arguments);
      } else if (method == "close") {
        result = close(arguments);
      } else if (method == "closeAll") {
        result = closeInstance(arguments);
      } else if (method == "describe") {
        result = descriptionOf(*findRecord(arguments));
      } else {
        throw MethodNotImplemented();
      }
      answer.completer.complete(std::move(result));
    } catch (...) {
      std::rethrow_exception(asChannelError(std::current_exception(), fallbackCode(method)));
    }
  } catch (...) {
    // The try form is needed because a command may have completed the answer, or handed it to the
    // record, before it threw.
    answer.completer.tryCompleteError(std::current_exception());
  }
}

// Opens a window or returns to the one already held under the key. The arguments used here are
// read before anything changes, so a bad address or icon leaves an existing window as it was.
void WebPreviewWindows::open(const Value& arguments, Answer& answer) {
  WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(arguments);
  const auto urlValue = arguments.find("url");
  const std::string url = requireLoopbackUrl(urlValue == arguments.end() ? Value() : *urlValue);
  const std::string projectName = textArgument(arguments, "projectName", "Project");
  const std::optional<std::string> icon = projectIconArgument(arguments);
  std::optional<std::string> startupKey;
  if (const auto key = arguments.find("startupWindowKey");
      key != arguments.end() && key->is_string()) {
    startupKey = text::trim(key->get<std::string>());
    // Asked before a record is looked up or made, so a start that the user cancelled neither opens
    // a window nor touches an open one. Asking uses the cancellation up, as the call's name says.
    if (m_startup && m_startup->consumeCancelledKey(*startupKey)) {
      throw ChannelError("web_preview_startup_cancelled", "Preview startup was cancelled.");
    }
  }
  const std::string key = webPreviewWindowKey(identity);
  if (const auto found = m_records.find(key); found != m_records.end()) {
    const std::shared_ptr<Record> record = found->second;
    // A key can be reused only for the same window and the very same address. The error carries
    // the description of the record that holds the key, so the caller can see what is in the way.
    if (!record->identity.sameWindow(identity) || record->url != url) {
      throw ChannelError("web_preview_identity_conflict",
                         "That web preview ID belongs to another source instance.",
                         descriptionOf(*record));
    }
    record->identity = std::move(identity);
    if (record->window) record->window->applyProjectIdentity(icon, projectName);
    // The preview already has its own window, so the startup window has nothing to turn into and
    // is closed.
    if (startupKey && m_startup) {
      if (const auto startup = m_startup->takeRecord(*startupKey); startup && startup->window) {
        startup->window->close();
      }
    }
    // A page that loaded and has not failed since is only brought forward, keeping its state.
    // After a failure, or before a first load has ended, the code below loads it again, and
    // beginNavigation refuses if a load is still running.
    if (record->loadedAt && !record->lastFailure) {
      if (record->window) record->window->raise(false);
      answer.completer.complete(descriptionOf(*record));
      return;
    }
    beginNavigation(record, answer);
    startLoad(*record);
    if (record->window) record->window->raise(false);
    return;
  }
  const auto record = std::make_shared<Record>();
  record->identity = std::move(identity);
  record->key = key;
  record->url = url;
  record->waitsForFlutterView = [&] {
    const auto wait = arguments.find("waitForFlutterView");
    return wait != arguments.end() && wait->is_boolean() && wait->get<bool>();
  }();
  record->createdAt = m_clock.now();
  record->projectName = projectName;
  openNew(record, arguments, answer, {startupKey, icon, projectName});
}

// Builds page and window for a new record. The viewport and safe area are parsed first, so invalid
// values throw before a page exists or the startup window is taken over.
void WebPreviewWindows::openNew(const std::shared_ptr<Record>& record, const Value& arguments,
                                Answer& answer, const OpenedAs& opened) {
  const std::optional<std::string>& startupKey = opened.startupKey;
  const std::optional<std::string>& icon = opened.icon;
  const std::string& projectName = opened.projectName;
  const std::string& presentation = record->identity.presentation;
  const WebPreviewViewport viewport = viewportArguments(arguments);
  const WebPreviewSafeArea safeArea = safeAreaArgument(arguments, presentation, viewport);
  const QSizeF size(viewport.width, viewport.height);

  // Made before the page, which receives a reference to it. It holds the record weakly; a strong
  // pointer would form a cycle, since the record owns it.
  record->events = std::make_unique<PageEvents>(weak_from_this(), record);
  record->page = m_windows->newPage(
      {.storageName = webPreviewWebsiteDataStoreId(record->identity),
       .scripts = {webPreviewEnvironmentScript(safeArea, record->waitsForFlutterView),
                   webPreviewFirstFrameScript(), webPreviewSelectionOverlayScript()},
       .messageHandlers = {kPageErrorHandler},
       .viewport = size},
      *record->events);
  const std::string surfaceName =
      textArgument(arguments, "surfaceName", presentation == "phone" ? "Mobile Portrait" : "Desktop");
  if (startupKey && m_startup) {
    if (const auto startup = m_startup->takeRecord(*startupKey); startup && startup->window) {
      // The startup window becomes the preview's as it is on screen.
      record->window = std::move(startup->window);
    }
  }
  if (!record->window) {
    record->window = m_windows->newWindow({.presentation = presentation,
                                           .projectName = projectName,
                                           .surfaceName = surfaceName,
                                           .phase = "ready",
                                           .iconBytes = icon,
                                           .sizing = webPreviewWindowSizing(presentation, size),
                                           .centred = false});
  }
  PreviewWindowSurface& window = *record->window;
  window.setPresentation(presentation);
  // With waitForFlutterView the window gets no insets here; the safe area reaches the page through
  // the environment script, which is given the same flag.
  if (!record->waitsForFlutterView) window.setWebContentInsets(safeArea);
  window.applyProjectIdentity(icon, projectName);
  // A startup window that was taken over may already show a failure, which the phase text must not
  // replace.
  if (!window.showsFailure()) window.showPhase("ready");
  window.attachWebContent(*record->page);
  record->screenshots = std::make_shared<Screenshots>(weak_from_this(), record);
  // The window keeps this handler, so it holds the source weakly: record, window and handler would
  // otherwise own one another in a circle. Name and writer are copied in.
  window.setScreenshotHandler([source = std::weak_ptr<WebPreviewScreenshotSource>(
                                   record->screenshots),
                               name = record->projectName, writer = m_screenshotWriter] {
    launch(takeWebPreviewScreenshot(source, name, writer), "take a Preview screenshot");
  });
  record->declaredViewport = size;
  // Must come before startLoad. isCurrent looks the record up in this map, and without the entry
  // startLoad would do nothing and PageEvents would drop the page's reports.
  m_records[record->key] = record;
  const std::weak_ptr<WebPreviewWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  window.setWillCloseHandler([weakSelf, weakRecord] {
    const auto self = weakSelf.lock();
    const auto closing = weakRecord.lock();
    if (self && closing && !closing->isClosing) self->closeRecord(*closing, kWindowWasClosed);
  });
  beginNavigation(record, answer);
  startLoad(*record);
  // Activates the application for a newly opened window; opening an existing one again or
  // configuring it raises the window without that.
  window.raise(true);
}

// Remembers the size as well as applying it, because a later capture returns the page to it. The
// description that is returned reads the size from the page itself, not from the arguments.
Value WebPreviewWindows::configure(const Value& arguments) {
  const std::shared_ptr<Record> record = findRecord(arguments);
  const WebPreviewViewport viewport = viewportArguments(arguments);
  if (!record->window || !record->page) throw ChannelError(kWindowClosed, kAlreadyClosed);
  const QSizeF size(viewport.width, viewport.height);
  record->declaredViewport = size;
  record->window->setContentSize(webPreviewWindowSizing(record->identity.presentation, size).content);
  const auto activate = arguments.find("activate");
  if (activate != arguments.end() && activate->is_boolean() && activate->get<bool>()) {
    record->window->raise(false);
  }
  return descriptionOf(*record);
}

void WebPreviewWindows::reload(const Value& arguments, Answer& answer) {
  const std::shared_ptr<Record> record = findRecord(arguments);
  if (!record->page) throw ChannelError(kWindowClosed, kAlreadyClosed);
  // Throws while another load is running, before startLoad clears any state, so a refused reload
  // leaves the running one undisturbed.
  beginNavigation(record, answer);
  startLoad(*record);
}

Value WebPreviewWindows::fail(const Value& arguments) {
  const std::shared_ptr<Record> record = findRecord(arguments);
  const std::string message = textArgument(arguments, "message", kRuntimeStopped);
  record->loadedAt.reset();
  record->lastFailure = message;
  // Set before the page is stopped, so that a success report still on its way cannot reveal the
  // content over the failure shown below.
  record->startupFailure = message;
  record->renderProbeId.reset();
  if (record->page) record->page->stop();
  if (record->window) record->window->showFailure(message);
  // Ends a waiting open or reload with the same message. Without one this changes nothing more,
  // and the window stays open with its failure card.
  finishNavigation(*record, ChannelError("web_preview_runtime_stopped", message));
  return descriptionOf(*record);
}

Value WebPreviewWindows::close(const Value& arguments) {
  const WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(arguments);
  const auto found = m_records.find(webPreviewWindowKey(identity));
  // Closing a window that is gone counts as success, so a repeated close or one that crosses with
  // the user's own does not fail.
  if (found == m_records.end()) return Value{{"closed", true}, {"alreadyClosed", true}};
  const std::shared_ptr<Record> record = found->second;
  if (!record->identity.sameWindow(identity)) {
    throw ChannelError("web_preview_identity_mismatch",
                       "The close command does not match this web preview instance.");
  }
  closeRecord(*record, kWindowWasClosed);
  return Value{{"closed", true}, {"alreadyClosed", false}};
}

// Closes the records that share instance, organization, project and surface, whatever else their
// identities hold. They are collected first because closeRecord erases from the map being
// searched.
Value WebPreviewWindows::closeInstance(const Value& arguments) {
  const WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(arguments);
  std::vector<std::shared_ptr<Record>> matching;
  for (const auto& [key, record] : m_records) {
    const WebPreviewWindowIdentity& other = record->identity;
    if (other.instanceId == identity.instanceId && other.organizationId == identity.organizationId &&
        other.projectId == identity.projectId && other.surfaceId == identity.surfaceId) {
      matching.push_back(record);
    }
  }
  for (const auto& record : matching) closeRecord(*record, kRuntimeStopped);
  return Value{{"closed", true}, {"count", matching.size()}};
}

void WebPreviewWindows::capture(const Value& arguments, Answer& answer) {
  beginCapture(findRecord(arguments), capturePixelRatio(arguments), answer.completer);
}

// Shared by the channel command and the toolbar button. It throws while nothing is stored yet;
// once the entry is in `captures`, the answer goes through completeCapture or closeRecord.
void WebPreviewWindows::beginCapture(const std::shared_ptr<Record>& record, double pixelRatio,
                                     const Completer<Value>& answer) {
  if (!record->page || !record->loadedAt) {
    throw ChannelError("web_preview_not_ready",
                       "The web preview must finish loading before capture.");
  }
  if (!record->window) {
    throw ChannelError("web_preview_capture_invalid",
                       "WebKit did not return a valid PNG screenshot.");
  }
  // Done before the paint wait, which gives the page time to draw at its new size before it is
  // grabbed.
  applyDeclaredViewport(*record);
  const std::string captureId = uuidV4();
  const std::weak_ptr<WebPreviewWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  // The entry must exist before grabWhenPainted runs, since the probe's callback takes an absent
  // id to mean that the capture was already answered.
  PendingCapture& pending = record->captures[captureId];
  pending.answer = answer;
  pending.timeout = m_clock.singleShot(kCaptureTimeout, [weakSelf, weakRecord, captureId] {
    const auto self = weakSelf.lock();
    const auto timedOut = weakRecord.lock();
    if (!self || !timedOut) return;
    self->completeCapture(*timedOut, captureId, Value(),
                          std::make_exception_ptr(
                              ChannelError("web_preview_capture_timeout",
                                           "The web preview did not finish its screenshot.")));
  });
  grabWhenPainted(record, captureId, pixelRatio, m_clock.now() + kPaintWait);
}

// Asks the page whether it has painted and, if not, asks again from a timer. `giveUp` is a fixed
// instant handed from round to round, so the rounds together stay within the 3 seconds; at 16 ms
// apart that is under 200 of them.
void WebPreviewWindows::grabWhenPainted(const std::shared_ptr<Record>& record,
                                        const std::string& captureId, double pixelRatio,
                                        Instant giveUp) {
  if (!record->page) return grab(record, captureId, pixelRatio);
  const std::weak_ptr<WebPreviewWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  record->page->evaluate(kPaintedProbe, [weakSelf, weakRecord, captureId, pixelRatio, giveUp](
                                            const Value& painted,
                                            const std::optional<std::string>& error) {
    const auto self = weakSelf.lock();
    const auto waiting = weakRecord.lock();
    if (!self || !waiting) return;
    const auto found = waiting->captures.find(captureId);
    // Answered meanwhile, by its time-out or the window's close.
    if (found == waiting->captures.end()) return;
    // A script error or the end of the wait leads to a grab as well: the probe can delay a
    // screenshot but does not make it fail.
    if (error || painted == Value(true) || self->m_clock.now() >= giveUp) {
      return self->grab(waiting, captureId, pixelRatio);
    }
    // The old timer may be the one whose callback led here, if the page answers within the call.
    // Overwriting the pointer directly would then destroy a timer that is still running its
    // callback.
    dropTimer(found->second.paintProbe);
    found->second.paintProbe =
        self->m_clock.singleShot(kPaintProbeInterval, [weakSelf, weakRecord, captureId,
                                                       pixelRatio, giveUp] {
          const auto again = weakSelf.lock();
          const auto record = weakRecord.lock();
          if (again && record) again->grabWhenPainted(record, captureId, pixelRatio, giveUp);
        });
  });
}

void WebPreviewWindows::grab(const std::shared_ptr<Record>& record, const std::string& captureId,
                             double pixelRatio) {
  if (!record->window) {
    return completeCapture(*record, captureId, Value(),
                           std::make_exception_ptr(ChannelError(
                               "web_preview_capture_invalid",
                               "WebKit did not return a valid PNG screenshot.")));
  }
  const std::weak_ptr<WebPreviewWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  // The callback is allowed not to run at all, for example when the window never draws. The
  // time-out set in beginCapture answers in that case.
  record->window->capturePng(pixelRatio, [weakSelf, weakRecord,
                                          captureId](std::optional<QByteArray> png) {
    const auto self = weakSelf.lock();
    const auto captured = weakRecord.lock();
    if (!self || !captured) return;
    if (!png) {
      return self->completeCapture(
          *captured, captureId, Value(),
          std::make_exception_ptr(ChannelError("web_preview_capture_invalid",
                                               "WebKit did not return a valid PNG screenshot.")));
    }
    self->completeCapture(*captured, captureId,
                          Value::binary(Value::binary_t::container_type(png->begin(), png->end())),
                          nullptr);
  });
}

// Brings the page back to the viewport that open or configure asked for, after the user may have
// resized the window; from then on the window keeps its size even past the screen's edge.
void WebPreviewWindows::applyDeclaredViewport(Record& record) {
  if (!record.declaredViewport || !record.window) return;
  const std::optional<QSizeF> shown = record.page ? record.page->viewportSize() : std::nullopt;
  // A page already at the declared size is left alone, and its window is not switched to an exact
  // viewport either.
  if (shown && *shown == *record.declaredViewport) return;
  // Must precede setContentSize. In the other order the window would still fit the new size to its
  // screen, and a viewport larger than the screen would be captured too small.
  record.window->keepExactViewport();
  record.window->setContentSize(
      webPreviewWindowSizing(record.identity.presentation, *record.declaredViewport).content);
}

// Removing the entry before answering is what makes an answer final: whichever of grab and
// time-out comes second finds no entry and returns. The timers go through dropTimer because the
// time-out calls this from its own callback.
void WebPreviewWindows::completeCapture(Record& record, const std::string& captureId, Value png,
                                        std::exception_ptr error) {
  const auto found = record.captures.find(captureId);
  if (found == record.captures.end()) return;
  PendingCapture pending = std::move(found->second);
  record.captures.erase(found);
  dropTimer(pending.timeout);
  dropTimer(pending.paintProbe);
  if (error) {
    pending.answer.tryCompleteError(error);
  } else {
    pending.answer.tryComplete(std::move(png));
  }
}

// Distinguishes a window that is not open from a key now held by another instance, so a late
// command for an old instance cannot act on its successor.
std::shared_ptr<WebPreviewWindows::Record> WebPreviewWindows::findRecord(
    const Value& arguments) const {
  const WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(arguments);
  const auto found = m_records.find(webPreviewWindowKey(identity));
  if (found == m_records.end()) {
    throw ChannelError("web_preview_instance_missing", "The web preview instance is not open.");
  }
  if (!found->second->identity.sameWindow(identity)) {
    throw ChannelError("web_preview_identity_mismatch",
                       "The command identity does not match this web preview instance.");
  }
  return found->second;
}

// Compares addresses as well as keys: after a close, a new record may stand under the same key,
// and reports meant for the old one must not reach it.
bool WebPreviewWindows::isCurrent(const Record& record) const {
  const auto found = m_records.find(record.key);
  return found != m_records.end() && found->second.get() == &record && !record.isClosing;
}

// Allows one navigation at a time and throws before changing anything. It has to run before
// startLoad, so that a load which fails at once finds the answer to complete.
void WebPreviewWindows::beginNavigation(const std::shared_ptr<Record>& record, Answer& answer) {
  if (record->navigationResult) {
    throw ChannelError("web_preview_reload_busy", "That web preview is already loading.");
  }
  record->navigationResult = answer.completer;
  const std::weak_ptr<WebPreviewWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  record->navigationTimeout = m_clock.singleShot(kNavigationTimeout, [weakSelf, weakRecord] {
    const auto self = weakSelf.lock();
    const auto timedOut = weakRecord.lock();
    if (self && timedOut) self->navigationTimedOut(*timedOut);
  });
}

// Clears what the previous attempt left. A startupFailure kept from it would make loadFinished
// ignore the new load's success, and an old probe id would let its first-frame wait go on.
void WebPreviewWindows::startLoad(Record& record) {
  if (!isCurrent(record) || !record.page) return;
  record.loadedAt.reset();
  record.lastFailure.reset();
  record.startupFailure.reset();
  record.renderProbeId.reset();
  if (record.window) record.window->showLoading("ready");
  record.page->load(record.url, kRequestTimeout);
}

// Ends the current navigation; no error means success, answered with the description. It is
// harmless when nothing is pending, which lets the failure paths call it unconditionally.
void WebPreviewWindows::finishNavigation(Record& record, const std::optional<ChannelError>& error) {
  dropTimer(record.navigationTimeout);
  record.renderProbeId.reset();
  if (!record.navigationResult) return;
  const Completer<Value> pending = *record.navigationResult;
  // Emptied before the answer goes out, so that a caller who reloads in response is not told the
  // preview is busy.
  record.navigationResult.reset();
  if (error) {
    pending.tryCompleteError(std::make_exception_ptr(*error));
  } else {
    pending.tryComplete(descriptionOf(record));
  }
}

// Callers must hold a shared_ptr to the record, since erasing it below may drop the map's own
// reference while this function still uses it.
void WebPreviewWindows::closeRecord(Record& record, const std::string& message) {
  if (record.isClosing) return;
  record.isClosing = true;
  if (const auto found = m_records.find(record.key);
      found != m_records.end() && found->second.get() == &record) {
    // Erased before anything is answered, so the key is free and isCurrent is false by the time a
    // caller learns of the close.
    m_records.erase(found);
  }
  if (record.window) record.window->setWillCloseHandler(nullptr);
  finishNavigation(record, ChannelError(kWindowClosed, message));
  // Moved out first, so that a capture result or time-out arriving while these are answered finds
  // no entry to complete.
  std::map<std::string, PendingCapture> captures = std::move(record.captures);
  record.captures.clear();
  for (auto& [captureId, pending] : captures) {
    dropTimer(pending.timeout);
    pending.answer.tryCompleteError(std::make_exception_ptr(ChannelError(kWindowClosed, message)));
  }
  dropTimer(record.nextProbe);
  if (record.page) {
    record.page->stop();
    record.page->detach();
  }
  // The page goes with its window, once the window's own events are over.
  std::shared_ptr<WebPreviewPage> page = std::move(record.page);
  std::shared_ptr<PreviewWindowSurface> window = std::move(record.window);
  if (window) window->close();
  // Holds the last references until the event loop runs this task. closeRecord can be called from
  // the window's own will-close handler, where destroying the window would pull it from under its
  // running code.
  post([page, window] {});
}

// `keepsLoadedAt` is true for a blocked or failed navigation, where an earlier page may still be
// there and can still be captured. It is false for a crash or page error, after which beginCapture
// refuses until a new load succeeds.
void WebPreviewWindows::failLoad(Record& record, const char* code, const std::string& sentence,
                                 bool keepsLoadedAt) {
  record.renderProbeId.reset();
  record.lastFailure = sentence;
  record.startupFailure = sentence;
  if (!keepsLoadedAt) record.loadedAt.reset();
  if (record.window) record.window->showFailure(sentence);
  finishNavigation(record, ChannelError(code, sentence));
}

// Width and height are given together or not at all, depending on whether the page still has a
// view.
Value WebPreviewWindows::descriptionOf(const Record& record) const {
  std::optional<QSizeF> size = record.page ? record.page->viewportSize() : std::nullopt;
  return webPreviewDescriptionMap(
      {record.identity, record.url, size ? std::optional(size->width()) : std::nullopt,
       size ? std::optional(size->height()) : std::nullopt, record.createdAt, record.loadedAt,
       record.lastFailure});
}

bool WebPreviewWindows::allowNavigation(Record& record, const std::string& url) {
  if (url.empty() || url == "about:blank" || isSameWebOrigin(url, record.url)) return true;
  // The refusal makes the engine abort this navigation. PageEvents ignores that abort, so the
  // sentence set here is the one that stays.
  failLoad(record, "web_preview_navigation_blocked",
           "The Preview tried to leave its local app address.", true);
  return false;
}

void WebPreviewWindows::loadFinished(Record& record, bool succeeded, bool ignoredAbort,
                                     const std::string& errorDescription) {
  if (succeeded) {
    // A script error can be reported before the load ends. The load's success must then not
    // replace the failure with the page's content.
    if (record.startupFailure) return;
    if (!record.waitsForFlutterView) return markPageLoaded(record);
    // Gets the shared_ptr that the wait needs from the plain reference. The entry is there because
    // PageEvents passes on reports of current records only.
    const auto found = m_records.find(record.key);
    return startFirstFrameWait(found->second);
  }
  if (ignoredAbort) return;
  // The engine's own description goes to the standard output, while window and caller get a fixed
  // sentence.
  writeDiagnostic("navigation failed: " + errorDescription);
  failLoad(record, "web_preview_navigation_failed", "The Preview page could not load.", true);
}

void WebPreviewWindows::processTerminated(Record& record) {
  failLoad(record, "web_preview_page_failed", "The Preview page stopped unexpectedly.", false);
}

// A message that is not a string is written out as JSON, and a blank one is ignored. loadedAt is
// not consulted, so an error posted after the page has loaded also marks the preview as failed.
void WebPreviewWindows::pageError(Record& record, const Value& body) {
  const std::string text = text::trim(body.is_string() ? body.get<std::string>() : body.dump());
  if (text.empty()) return;
  failLoad(record, "web_preview_page_failed", "The Preview page stopped while starting.", false);
  writeDiagnostic("page error: " + text);
}

void WebPreviewWindows::markPageLoaded(Record& record) {
  // Set before finishNavigation, whose answer describes the record and so includes this instant.
  record.loadedAt = m_clock.now();
  record.lastFailure.reset();
  record.startupFailure.reset();
  if (record.window) record.window->revealContent();
  finishNavigation(record, std::nullopt);
}

// A fresh id replaces that of an earlier wait, so a second finished load starts a full 30 seconds
// of its own and the older probes end by themselves.
void WebPreviewWindows::startFirstFrameWait(const std::shared_ptr<Record>& record) {
  const std::string probeId = uuidV4();
  record->renderProbeId = probeId;
  probeFirstFrame(record, probeId, m_clock.now() + kFirstFrameWait);
}

// One round of the wait: the script's answer is handled in a posted task, which ends the wait or
// sets a timer for the next round. With 100 ms between rounds, 30 seconds allow about 300 of them.
void WebPreviewWindows::probeFirstFrame(const std::shared_ptr<Record>& record,
                                        const std::string& probeId, Instant deadline) {
  if (record->renderProbeId != probeId || !record->page) return;
  const std::weak_ptr<WebPreviewWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  record->page->evaluate(webPreviewFirstFrameProbeScript(), [weakSelf, weakRecord, probeId,
                                                             deadline](
                                                                const Value& value,
                                                                const std::optional<std::string>&
                                                                    error) {
    const bool rendered = value.is_boolean() && value.get<bool>();
    // Leaves the page's callback before acting on the answer. The timer that started this round
    // has returned by then too, so nextProbe can simply be overwritten below.
    post([weakSelf, weakRecord, probeId, deadline, rendered, error] {
      const auto self = weakSelf.lock();
      const auto probed = weakRecord.lock();
      // Compared again because a reload, failure or close may have ended this wait between the
      // question and its answer.
      if (!self || !probed || probed->renderProbeId != probeId) return;
      if (rendered) {
        probed->renderProbeId.reset();
        return self->markPageLoaded(*probed);
      }
      // Noted for descriptions while the probing goes on; markPageLoaded clears it if a frame
      // still appears.
      if (error) probed->lastFailure = *error;
      if (self->m_clock.now() < deadline) {
        probed->nextProbe = self->m_clock.singleShot(
            kFirstFrameProbeInterval, [weakSelf, weakRecord, probeId, deadline] {
              const auto service = weakSelf.lock();
              const auto again = weakRecord.lock();
              if (service && again) service->probeFirstFrame(again, probeId, deadline);
            });
        return;
      }
      // Time is up; the failure fields stay as they are, so a later finished load waits again.
      probed->renderProbeId.reset();
      const std::string sentence = "The Flutter web app loaded but did not start.";
      if (probed->window) probed->window->showFailure(sentence);
      self->finishNavigation(*probed, ChannelError("web_preview_flutter_view_missing", sentence));
    });
  });
}

// Shows the failure but leaves lastFailure and startupFailure alone, so a load that ends well
// after the time-out is still accepted. A first-frame wait already running does stop, as
// finishNavigation resets its id.
void WebPreviewWindows::navigationTimedOut(Record& record) {
  if (!record.navigationResult) return;
  if (record.window) record.window->showFailure("The web Preview did not finish rendering.");
  finishNavigation(record,
                   ChannelError("web_preview_reload_timeout", "The web preview did not finish rendering."));
}

}  // namespace trevix

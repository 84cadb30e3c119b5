// The embedded preview browser in a real browser engine, against a loopback server of fixture
// pages: its channel (load, evaluate, pageZoom, dispose) and events, profiles that share or keep
// apart their cookies, links and new windows with a recording desktop opener, and the page
// bridge's globals and camera requests with a scripted consent; the desktop's own consent dialog.

#include "browser/camera_consent_receiver.h"
#include "browser/preview_browser_views.h"
#include "host/webengine/web_page_view.h"
#include "preview/views/preview_browser_model.h"
#include "quilm/theme/app_theme_data.h"

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/channels/platform_views.h"
#include "base/clock.h"
#include "base/value.h"
#include "support/run_task.h"
#include "test_upstream.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {
namespace preview_browser_engine_test {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::map<std::string, std::string>& pages() {
  static const std::map<std::string, std::string> fixtures = {
      {"/", "<!doctype html><html><head><title>home</title></head><body>"
            "<a id='out' href='{other}/'>out</a><a id='in' href='/next.html'>in</a>"
            "<iframe id='frame' src='/frame.html'></iframe></body></html>"},
      {"/next.html", "<!doctype html><html><head><title>next</title></head><body>next</body></html>"},
      {"/frame.html", "<!doctype html><html><body>frame</body></html>"},
      {"/green.html", "<!doctype html><html><body style=\"background:#00ff00\">green</body></html>"},
      {"/plain.html", "<!doctype html><html><body>plain</body></html>"},
  };
  return fixtures;
}

class FixtureServer {
 public:
  explicit FixtureServer(Clock& clock) : m_upstream(clock) {
    m_upstream.respond([this](std::shared_ptr<HttpServerExchange> exchange) {
      return serve(std::move(exchange), other());
    });
  }
  std::string address() const { return m_upstream.address(); }
  std::string other() const { return "http://localhost:" + std::to_string(m_upstream.port()); }

 private:
  static QCoro::Task<void> serve(std::shared_ptr<HttpServerExchange> exchange, std::string other) {
    const auto found = pages().find(exchange->request().path);
    if (found == pages().end()) {
      exchange->setStatus(404);
      co_await exchange->end("missing");
      co_return;
    }
    std::string body = found->second;
    for (auto at = body.find("{other}"); at != std::string::npos; at = body.find("{other}")) {
      body.replace(at, 7, other);
    }
    exchange->setStatus(200);
    exchange->addHeader("content-type", "text/html");
    co_await exchange->end(std::move(body));
  }

  TestUpstream m_upstream;
};

struct RecordingOpener final : PreviewUrlOpener {
  std::vector<std::string> opened;
  void open(const QUrl& url) override { opened.push_back(url.toString().toStdString()); }
};

// The user's answers, given when the test says.
struct ScriptedConsent final : PreviewCameraConsent {
  bool device = true;
  std::map<std::string, bool> answers;
  std::vector<std::string> asked;
  std::vector<Completer<bool>> prompts;

  bool hasVideoDevice() const override { return device; }
  std::optional<bool> answerFor(const std::string& origin) const override {
    const auto found = answers.find(origin);
    return found == answers.end() ? std::nullopt : std::optional(found->second);
  }
  QCoro::Task<bool> ask(std::string origin) override {
    asked.push_back(origin);
    prompts.emplace_back();
    const bool allowed = co_await prompts.back().future();
    answers[origin] = allowed;
    co_return allowed;
  }
};

// One embedded view as the library sees it: its channel and the events it was told.
struct EmbeddedView {
  std::int64_t id = 0;
  QQuickItem* item = nullptr;
  std::string channel;
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
};

class PreviewBrowserEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      GTEST_SKIP() << qApp->property("xvfbFailure").toString().toStdString();
    }
    window.resize(500, 400);
    window.show();
    views = std::make_unique<PreviewBrowserViews>(
        PreviewBrowserViews::Services{.engine = &engine,
                                      .clock = &clock,
                                      .hub = hub,
                                      .opener = opener,
                                      .camera = consent});
  }
  void TearDown() override {
    views.reset();
    spinUntil([] { return false; }, 50ms);
  }

  EmbeddedView embed(Value arguments) {
    const auto made = hub->platformViews().create(PreviewBrowserViews::kViewType, arguments);
    EXPECT_TRUE(made);
    EmbeddedView view;
    view.id = made->viewId;
    view.item = qobject_cast<QQuickItem*>(made->view);
    view.item->setParentItem(window.contentItem());
    view.item->setSize(QSizeF(500, 400));
    view.channel = "velmora/preview-browser/" + std::to_string(view.id);
    MethodChannel(*hub, view.channel)
        .setMethodCallHandler([events = view.events](std::string method,
                                                     Value argument) -> QCoro::Task<Value> {
          events->push_back(argument.is_null() ? method : method + " " + (argument.is_string()
                                                                               ? argument.get<std::string>()
                                                                               : argument.dump()));
          co_return Value();
        });
    return view;
  }
  Value call(const EmbeddedView& view, const std::string& method, Value argument = Value()) {
    return runTask(MethodChannel(*hub, view.channel).invokeMethod(method, std::move(argument)), 30s);
  }
  std::string failure(const EmbeddedView& view, const std::string& method, Value argument) {
    try {
      call(view, method, std::move(argument));
    } catch (const ChannelError& error) {
      return error.code() + ": " + error.message();
    }
    return "";
  }
  static bool saw(const EmbeddedView& view, const std::string& event) {
    for (const std::string& seen : *view.events) {
      if (seen == event) return true;
    }
    return false;
  }
  // Loads the page and waits for its finish.
  void load(const EmbeddedView& view, const std::string& path) {
    const std::string address = server.address() + path;
    view.events->clear();
    call(view, "load", address);
    ASSERT_TRUE(spinUntil([&] { return saw(view, "finished " + address); }, 30s))
        << ::testing::PrintToString(*view.events);
  }

  // Waits for the window, as the scene draws it, to show the colour in the middle of the view;
  // the engine paints its frames on its own, so the page has a moment to paint what its scripts
  // changed first.
  bool shows(const QColor& color) {
    spinUntil([] { return false; }, 600ms);
    QColor seen;
    const bool matched = spinUntil(
        [&] {
          seen = window.grabWindow().pixelColor(window.width() / 2, window.height() / 2);
          return std::abs(seen.red() - color.red()) <= 4 &&
                 std::abs(seen.green() - color.green()) <= 4 &&
                 std::abs(seen.blue() - color.blue()) <= 4;
        },
        5s);
    if (!matched) ADD_FAILURE() << "shown " << seen.name().toStdString();
    return matched;
  }

  SystemClock clock;
  FixtureServer server{clock};
  QQmlEngine engine;
  QQuickWindow window;
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
  std::unique_ptr<PreviewBrowserViews> views;
};

TEST_F(PreviewBrowserEngineTest, LoadsHttpAddressesEvaluatesAndKeepsItsZoom) {
  const EmbeddedView view = embed(Value{{"profile", "one"}, {"pageZoom", 1.25}});
  EXPECT_DOUBLE_EQ(view.item->property("zoomFactor").toDouble(), 1.25);
  for (const std::string& refused : {server.address().replace(0, 4, "HTTP") + "/",
                                     std::string("file:///etc/passwd"), std::string("")}) {
    EXPECT_EQ(failure(view, "load", refused), "invalid-url: Preview address is invalid.") << refused;
  }
  EXPECT_EQ(failure(view, "load", 42), "invalid-url: Preview address is invalid.");
  EXPECT_TRUE(view.events->empty()) << "nothing was loaded";

  load(view, "/");
  EXPECT_THAT(*view.events, Contains("started " + server.address() + "/"));
  EXPECT_EQ(call(view, "evaluate", "document.title"), "home");
  EXPECT_EQ(call(view, "evaluate", "var a = 20; a + 22"), 42);
  EXPECT_EQ(call(view, "evaluate", "({a: 1})"), Value());
  EXPECT_EQ(failure(view, "evaluate", "throw new Error('no way')"), "script: no way");

  for (const Value& zoom : {Value(0), Value(-1), Value(std::numeric_limits<double>::infinity()),
                            Value("2")}) {
    EXPECT_EQ(call(view, "pageZoom", zoom), Value()) << zoom.dump();
    EXPECT_DOUBLE_EQ(view.item->property("zoomFactor").toDouble(), 1.25) << zoom.dump();
  }
  call(view, "pageZoom", 2);
  EXPECT_DOUBLE_EQ(view.item->property("zoomFactor").toDouble(), 2.0);
  EXPECT_THROW(call(view, "reload"), MethodNotImplemented);
}

TEST_F(PreviewBrowserEngineTest, ViewsOfOneProfileShareCookiesAndOthersDoNot) {
  const EmbeddedView first = embed(Value{{"profile", "shared"}});
  load(first, "/");
  call(first, "evaluate", "document.cookie = 'kept=yes; max-age=3600'");
  const EmbeddedView second = embed(Value{{"profile", "shared"}});
  load(second, "/next.html");
  EXPECT_THAT(call(second, "evaluate", "document.cookie").get<std::string>(), HasSubstr("kept=yes"));
  const EmbeddedView other = embed(Value{{"profile", "another"}});
  load(other, "/next.html");
  EXPECT_THAT(call(other, "evaluate", "document.cookie").get<std::string>(),
              ::testing::Not(HasSubstr("kept=yes")));
  EXPECT_EQ(views->view(first.id)->storeId(), views->view(second.id)->storeId());
  EXPECT_NE(views->view(first.id)->storeId(), views->view(other.id)->storeId());
}

TEST_F(PreviewBrowserEngineTest, OtherOriginsGoToTheDesktopAndSameOriginWindowsLoadInPlace) {
  const EmbeddedView view = embed(Value{{"profile", "links"}});
  load(view, "/");
  // A link to another origin goes to the desktop's browser; the page stays, and the library is
  // told of no navigation, which it would show loading until its end.
  view.events->clear();
  call(view, "evaluate", "document.getElementById('out').click()");
  ASSERT_TRUE(spinUntil([&] { return !opener->opened.empty(); }, 10s));
  EXPECT_EQ(opener->opened.front(), server.other() + "/");
  EXPECT_EQ(call(view, "evaluate", "document.title"), "home");
  spinUntil([] { return false; }, 300ms);
  EXPECT_THAT(*view.events, ::testing::IsEmpty());

  // Window requests the user did not start: javascript:, file: and other origins are dropped,
  // a same-origin one loads in place.
  opener->opened.clear();
  call(view, "evaluate", "window.open('javascript:document.title=\"hijacked\"'); 0");
  call(view, "evaluate", "window.open('file:///etc/passwd'); 0");
  call(view, "evaluate", "window.open('" + server.other() + "/'); 0");
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(call(view, "evaluate", "document.title"), "home");
  EXPECT_TRUE(opener->opened.empty());
  view.events->clear();
  call(view, "evaluate", "window.open('/next.html'); 0");
  ASSERT_TRUE(spinUntil([&] { return saw(view, "finished " + server.address() + "/next.html"); },
                        30s));
  EXPECT_EQ(call(view, "evaluate", "document.title"), "next");
}

TEST_F(PreviewBrowserEngineTest, ALinkRefusedWhileAPageLoadsLeavesThatLoadToReportItsEnd) {
  WebProfiles profiles(engine, clock);
  std::vector<std::string> seen;
  WebPageCallbacks callbacks;
  callbacks.allowNavigation = [](const std::string& url) {
    return url.find("/elsewhere") == std::string::npos;
  };
  callbacks.loadStarted = [&](const QUrl& url) {
    seen.push_back("started " + url.path().toStdString());
  };
  callbacks.loadEnded = [&](const WebPageEnd& end) {
    seen.push_back(std::string(end.refused ? "refused" : end.succeeded ? "finished" : "failed"));
  };
  WebPageView page(profiles, {.storageName = "refusals"}, std::move(callbacks));
  // The engine's reports as they come: the page starts loading, a link elsewhere is refused (the
  // engine starts and stops that navigation at once), then the page's own load ends.
  const QUrl home(QString::fromStdString(server.address() + "/"));
  const QUrl elsewhere(QString::fromStdString(server.address() + "/elsewhere"));
  page.loadingChanged(0, 0, QString(), home);
  EXPECT_FALSE(page.navigationRequested(elsewhere, true, true));
  page.loadingChanged(0, 0, QString(), elsewhere);
  page.loadingChanged(1, -3, QStringLiteral("aborted"), elsewhere);
  page.loadingChanged(2, 0, QString(), home);
  EXPECT_THAT(seen, ElementsAre("started /", "refused", "finished"));
}

TEST_F(PreviewBrowserEngineTest, ThePageSaysCloseAndReadyOnlyThroughTheRightGlobal) {
  const EmbeddedView view = embed(Value{{"profile", "bridge"}, {"script", "window.fromLibrary = 7;"}});
  load(view, "/");
  EXPECT_EQ(call(view, "evaluate", "window.fromLibrary"), 7);
  struct Case {
    std::string script;
    std::string event;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"TrevixPreviewDismiss.postMessage('trevix-code:close-preview')", "close"},
      {"TrevixPreviewReadiness.postMessage('ready')", "pageReady"},
      {"TrevixPreviewReadiness.postMessage('trevix-code:close-preview')", "close"},
      {"TrevixPreviewDismiss.postMessage('ready')", ""},
      {"TrevixPreviewReadiness.postMessage('almost')", ""},
      // A sub-frame has neither global.
      {"document.getElementById('frame').contentWindow.TrevixPreviewReadiness === undefined && "
       "document.getElementById('frame').contentWindow.TrevixPreviewMediaPermissions === undefined"
       " ? 0 : TrevixPreviewReadiness.postMessage('ready')",
       ""},
  };
  for (const Case& c : cases) {
    view.events->clear();
    call(view, "evaluate", c.script + "; 0");
    call(view, "evaluate", "TrevixPreviewReadiness.postMessage('marker'); 0");
    spinUntil([] { return false; }, 200ms);
    if (c.event.empty()) {
      EXPECT_TRUE(view.events->empty()) << c.script << ::testing::PrintToString(*view.events);
    } else {
      EXPECT_THAT(*view.events, ElementsAre(c.event)) << c.script;
    }
  }
}

TEST_F(PreviewBrowserEngineTest, CameraRequestsAreAnsweredOnlyWhenAllowedAndForTheirDocument) {
  const EmbeddedView view = embed(Value{{"profile", "camera"}});
  load(view, "/");
  const std::string origin = "http://127.0.0.1:" + server.address().substr(server.address().rfind(':') + 1);
  const auto ask = [&](const std::string& name) {
    call(view, "evaluate",
         "window." + name + " = 'pending'; TrevixPreviewMediaPermissions.request('camera')"
         ".then(function(a){window." + name + " = a;}, function(e){window." + name +
             " = e.message;}); 0");
  };
  const auto answerOf = [&](const std::string& name) { return call(view, "evaluate", "window." + name); };

  // Photo access off: no answer at all (the page's own 120 s limit ends the promise).
  ask("off");
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(answerOf("off"), "pending");
  EXPECT_TRUE(consent->asked.empty());

  call(view, "photoAccessEnabled", true);
  ask("first");
  ASSERT_TRUE(spinUntil([&] { return consent->asked.size() == 1; }, 10s));
  EXPECT_EQ(consent->asked.front(), origin + "");
  // A second request while the prompt is open is refused at once.
  ask("second");
  ASSERT_TRUE(spinUntil([&] { return answerOf("second") == false; }, 10s));
  consent->prompts.front().complete(true);
  ASSERT_TRUE(spinUntil([&] { return answerOf("first") == true; }, 10s));
  // Asked once: the recorded answer stands.
  ask("third");
  ASSERT_TRUE(spinUntil([&] { return answerOf("third") == true; }, 10s));
  EXPECT_EQ(consent->asked.size(), 1u);

  // A refusal, and a reply for a document that has gone.
  consent->answers.clear();
  ask("refused");
  ASSERT_TRUE(spinUntil([&] { return consent->asked.size() == 2; }, 10s));
  consent->prompts.back().complete(false);
  ASSERT_TRUE(spinUntil([&] { return answerOf("refused") == false; }, 10s));
  consent->answers.clear();
  ask("stale");
  ASSERT_TRUE(spinUntil([&] { return consent->asked.size() == 3; }, 10s));
  load(view, "/next.html");
  call(view, "evaluate", "window.stale = 'new document'; 0");
  consent->prompts.back().complete(true);
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(answerOf("stale"), "new document");
  // A reply meant for another document is ignored by the page itself (with access off, the
  // view sends none of its own).
  call(view, "photoAccessEnabled", false);
  call(view, "evaluate",
       "window.other = 'pending'; TrevixPreviewMediaPermissions.request('camera')"
       ".then(function(a){window.other = a;}); "
       "TrevixPreviewMediaPermissions.receive({documentId: 'elsewhere', id: 1, allowed: true}); 0");
  spinUntil([] { return false; }, 200ms);
  EXPECT_EQ(answerOf("other"), "pending");
  call(view, "photoAccessEnabled", true);

  // Without a camera the answer is no; dispose quiets the view.
  consent->device = false;
  ask("none");
  ASSERT_TRUE(spinUntil([&] { return answerOf("none") == false; }, 10s));
  consent->device = true;
  consent->answers[origin] = true;
  call(view, "dispose");
  ask("disposed");
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(answerOf("disposed"), "pending");
}

// The answer, or false for an ask that failed, as the view takes it.
QCoro::Task<void> askInto(DialogCameraConsent& consent, std::string origin,
                          std::optional<bool>* answer) {
  try {
    *answer = co_await consent.ask(std::move(origin));
  } catch (...) {
    *answer = false;
  }
}

std::map<std::string, CameraConsentReceiver*> consentDialogs(const QQuickWindow& window) {
  std::map<std::string, CameraConsentReceiver*> open;
  for (CameraConsentReceiver* receiver : window.findChildren<CameraConsentReceiver*>()) {
    open[receiver->parent()->property("origin").toString().toStdString()] = receiver;
  }
  return open;
}

TEST_F(PreviewBrowserEngineTest, TheDesktopsConsentOpensOneDialogPerOriginWhoeverAsks) {
  DialogCameraConsent desktop(engine, [this] { return &window; });
  const std::string shop = "http://127.0.0.1:8001";
  const std::string blog = "http://127.0.0.1:8002";
  // The Preview tab and the fullscreen preview ask for one origin, another view for another.
  std::optional<bool> tab;
  std::optional<bool> fullscreen;
  std::optional<bool> other;
  QCoro::Task<void> asking[] = {askInto(desktop, shop, &tab), askInto(desktop, shop, &fullscreen),
                                askInto(desktop, blog, &other)};
  ASSERT_TRUE(spinUntil([&] { return consentDialogs(window).size() == 2; }, 10s));
  EXPECT_EQ(window.findChildren<CameraConsentReceiver*>().size(), 2u);
  consentDialogs(window)[shop]->answer(true);
  consentDialogs(window)[blog]->answer(false);
  ASSERT_TRUE(spinUntil([&] { return tab && fullscreen && other; }, 10s));
  EXPECT_EQ(tab, true);
  EXPECT_EQ(fullscreen, true);
  EXPECT_EQ(other, false);
  EXPECT_EQ(desktop.answerFor(shop), true);
  EXPECT_EQ(desktop.answerFor(blog), false);

  // A dialog that goes with its window unanswered counts as refused.
  auto gone = std::make_unique<QQuickWindow>();
  DialogCameraConsent closing(engine, [&gone] { return gone.get(); });
  std::optional<bool> closed;
  QCoro::Task<void> unanswered = askInto(closing, shop, &closed);
  ASSERT_TRUE(spinUntil([&] { return consentDialogs(*gone).size() == 1; }, 10s));
  gone.reset();
  ASSERT_TRUE(spinUntil([&] { return closed.has_value(); }, 10s));
  EXPECT_EQ(closed, false);
}

TEST_F(PreviewBrowserEngineTest, ACrashedPageIsReloadedOnceAndASecondCrashFails) {
  const EmbeddedView view = embed(Value{{"profile", "crash"}});
  load(view, "/");
  const std::string home = server.address() + "/";
  // The engine's own address that ends the page's process, as a crash would.
  const auto crash = [&] { view.item->setProperty("url", QUrl(QStringLiteral("chrome://crash"))); };
  view.events->clear();
  crash();
  if (!spinUntil([&] { return saw(view, "finished " + home); }, 20s)) {
    GTEST_SKIP() << "the engine did not end the page's process: "
                 << ::testing::PrintToString(*view.events);
  }
  EXPECT_FALSE(saw(view, std::string("failed ") + PreviewBrowserView::kStopped));
  EXPECT_EQ(call(view, "evaluate", "document.title"), "home");

  // A crash while the recovery's reload is still under way is the end.
  view.events->clear();
  crash();
  ASSERT_TRUE(spinUntil([&] { return saw(view, "started " + home); }, 20s));
  crash();
  EXPECT_TRUE(spinUntil(
      [&] { return saw(view, std::string("failed ") + PreviewBrowserView::kStopped); }, 20s))
      << ::testing::PrintToString(*view.events);
}

// The library's browser model over the program's factory: it makes one native view per origin
// through the engine's platform views, loads its page there, and releases it when it goes.
TEST_F(PreviewBrowserEngineTest, TheLibrarysBrowserEmbedsOneNativeViewPerOrigin) {
  const auto available = []() -> QCoro::Task<bool> { co_return true; };
  auto model = std::make_unique<PreviewBrowserModel>(
      PreviewBrowserModel::Services{.clock = &clock, .nativeAvailable = available, .channels = hub},
      BrowserProperties{.url = server.address() + "/", .interactive = true}, BrowserCallbacks{});
  ASSERT_TRUE(spinUntil([&] { return model->nativeView() != nullptr; }, 10s));
  EXPECT_EQ(model->webView(), nullptr) << "no embedded stand-in beside the native view";
  EXPECT_EQ(views->count(), 1u);
  auto* item = qobject_cast<QQuickItem*>(model->nativeView());
  ASSERT_NE(item, nullptr);
  item->setParentItem(window.contentItem());
  item->setSize(QSizeF(500, 400));
  ASSERT_TRUE(spinUntil(
      [&] {
        return item->property("url").toString().startsWith(
            QString::fromStdString(server.address() + "/"));
      },
      20s));

  // Same origin: the view stays; another origin: a new view, the old one released.
  model->update({.url = server.address() + "/next.html", .interactive = true}, {});
  spinUntil([] { return false; }, 200ms);
  EXPECT_EQ(model->nativeView(), item);
  model->update({.url = server.other() + "/", .interactive = true}, {});
  ASSERT_TRUE(spinUntil([&] { return model->nativeView() != nullptr && model->nativeView() != item; },
                        10s));
  EXPECT_EQ(views->count(), 1u);
  model.reset();
  EXPECT_EQ(views->count(), 0u);
}

// The page's own background shows, in the bare view and under the library's browser, which
// colours only what the page leaves unpainted with its theme.
TEST_F(PreviewBrowserEngineTest, ThePageShowsItsOwnBackgroundAndTheThemeOnlyWhereItPaintsNone) {
  {
    const EmbeddedView view = embed(Value{{"profile", "bare"}});
    load(view, "/green.html");
    EXPECT_TRUE(shows(QColor(0, 255, 0)));
    call(view, "dispose");
    hub->platformViews().release(PreviewBrowserViews::kViewType, view.id);
  }

  const auto available = []() -> QCoro::Task<bool> { co_return true; };
  for (const auto& [path, color] : {std::pair{"/green.html", QColor(0, 255, 0)},
                                    std::pair{"/plain.html", AppThemeData::light()->background}}) {
    SCOPED_TRACE(path);
    std::vector<std::string> changes;
    BrowserCallbacks callbacks;
    callbacks.onLoadingChanged = [&changes](bool loading) { changes.push_back(loading ? "on" : "off"); };
    auto model = std::make_unique<PreviewBrowserModel>(
        PreviewBrowserModel::Services{.clock = &clock, .nativeAvailable = available, .channels = hub},
        BrowserProperties{.url = server.address() + path, .interactive = true}, callbacks);
    ASSERT_TRUE(spinUntil([&] { return model->nativeView() != nullptr; }, 10s));
    auto* item = qobject_cast<QQuickItem*>(model->nativeView());
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(500, 400));
    ASSERT_TRUE(spinUntil([&] { return !changes.empty() && changes.back() == "off"; }, 30s));
    EXPECT_TRUE(shows(color));
    // The theme applied again after the page finished leaves the page's own colour alone.
    model->setDark(true);
    if (std::string(path) == "/green.html") EXPECT_TRUE(shows(color));
    else EXPECT_TRUE(shows(AppThemeData::dark()->background));
    model.reset();
  }
}

}  // namespace preview_browser_engine_test
}  // namespace trevix::test

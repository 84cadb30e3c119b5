// The web preview windows in a real browser engine, against a loopback server of fixture pages:
// the page scripts and their messages through the web-view layer, frames of other origins kept
// from reporting, redirects and the origin lock, a closed port, and the library's two bridges
// opening a startup window and handing it over; a capture of what the window shows, and the
// loaded page as the display shows it.

#include "web/preview_startup_windows.h"
#include "web/quick_preview_windows.h"
#include "web/web_preview_page_scripts.h"
#include "web/web_preview_windows.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "base/value.h"
#include "models/rivu_live_preview_request.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "preview/windows/web_preview_window_bridge.h"
#include "support/run_task.h"
#include "test_upstream.h"

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace web_preview_engine_test {

using namespace std::chrono_literals;

// Pages by path; "{origin}" is the server's own address, "{other}" the same port on localhost.
const std::map<std::string, std::string>& pages() {
  // Built once, on the first call, and shared by every request after it. The marks stay in these
  // texts; serve fills them in on a copy, since a server's address is known only while that server
  // runs.
  static const std::map<std::string, std::string> fixtures = {
      {"/", "<!doctype html><html><head></head><body><p>home</p></body></html>"},
      {"/errors.html",
       "<!doctype html><html><body><script>"
       "setTimeout(function(){throw new Error('thrown here');},0);"
       "Promise.reject('rejected text');"
       "</script></body></html>"},
      {"/frame.html",
       "<!doctype html><html><body><script>"
       "window.addEventListener('message',function(e){if(e.data==='done')window.__childDone=true;});"
       "</script><iframe src='{other}/child.html'></iframe></body></html>"},
      {"/child.html",
       "<!doctype html><html><body><script>"
       "var reached=!!(window.webkit&&window.webkit.messageHandlers);"
       "try{var t=window.qt&&window.qt.webChannelTransport;"
       "if(t){t.send(JSON.stringify({type:7,object:'trevixPageBridge',method:'post',"
       "args:['guess','trevixPreviewPageError','from a frame'],id:1}));}}catch(e){}"
       "parent.postMessage(reached?'reached':'done','*');"
       "</script></body></html>"},
      {"/redirect.html",
       "<!doctype html><html><body><script>location.replace('/final.html');</script>"
       "<img src='/slow.png'></body></html>"},
      {"/final.html", "<!doctype html><html><body>final</body></html>"},
      {"/colour.html",
       "<!doctype html><html><body style='margin:0;background:rgb(0,128,0)'></body></html>"},
      {"/leave.html",
       "<!doctype html><html><body><script>"
       "window.addEventListener('load',function(){setTimeout(function(){"
       "location.href='{other}/';},50);});</script></body></html>"},
  };
  return fixtures;
}

// Serves the fixture pages by path. A path that is not in the table, such as the "/slow.png" that
// the redirect page asks for, gets a 404, so a test adds a page by adding a row to pages().
class FixtureServer {
 public:
  // The responder keeps a pointer to this object, so the object must stay where it was built for
  // as long as m_upstream can answer requests.
  explicit FixtureServer(Clock& clock) : m_upstream(clock) {
    // Both addresses are worked out anew for each request and handed over as strings, which leaves
    // the running answer with nothing to read from this object.
    m_upstream.respond([this](std::shared_ptr<HttpServerExchange> exchange) {
      return serve(std::move(exchange), address(), other());
    });
  }
  std::string address() const { return m_upstream.address(); }
  // The port is the same but the host name is another one, and that is enough for a browser to
  // treat it as a different origin. One server can so play both the app and the foreign site.
  std::string other() const { return "http://localhost:" + std::to_string(m_upstream.port()); }

 private:
  // A coroutine keeps its by-value parameters in its own frame. The exchange and both strings
  // therefore live until the answer has been sent, though the lambda that started it has long
  // returned.
  static QCoro::Task<void> serve(std::shared_ptr<HttpServerExchange> exchange, std::string origin,
                                 std::string other) {
    const auto found = pages().find(exchange->request().path);
    if (found == pages().end()) {
      exchange->setStatus(404);
      co_await exchange->end("missing");
      co_return;
    }
    // A copy, because the table is constant and serves later requests too.
    std::string body = found->second;
    // The first pair spells out its type so that the element type of the braced list can be
    // deduced; the second pair is then converted to it.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{origin}", origin},
                                      {"{other}", other}}) {
      // Each round searches from the start again, so a mark that occurs several times is replaced
      // everywhere. The loop ends because the value put in does not itself contain the mark; a
      // value that did would keep it running.
      for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark)) {
        body.replace(at, mark.size(), value);
      }
    }
    exchange->setStatus(200);
    exchange->addHeader("content-type", "text/html");
    co_await exchange->end(std::move(body));
  }

  TestUpstream m_upstream;
};

// Records what a page reports.
struct RecordingListener final : WebPageListener {
  std::vector<std::string> navigations;
  // Grows by one for each finished load, however it ended. loadPage compares the length before and
  // after to notice the end of its own load.
  std::vector<WebPageLoadEnd> ends;
  std::vector<std::string> messages;
  bool terminated = false;

  // Agrees to every address, so the tests that use this listener see where a page goes without
  // stopping it. The lock on the origin is tested through the service further down.
  bool allowNavigation(const std::string& url) override {
    navigations.push_back(url);
    return true;
  }
  void loadFinished(const WebPageLoadEnd& end) override { ends.push_back(end); }
  void processTerminated() override { terminated = true; }
  // Text is recorded as it is and anything else as JSON. A text message so reads
  // "trevixPreviewPageError: rejected text", without the quotes that dump() would add.
  void scriptMessage(const std::string& handler, const Value& body) override {
    messages.push_back(handler + ": " + (body.is_string() ? body.get<std::string>() : body.dump()));
  }
};

// Base for the tests that work on a page or a window directly. loadPage and evaluate turn the
// engine's callbacks into plain calls: each starts the work and then waits in spinUntil until the
// callback has left its result.
class WebPreviewEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On the offscreen platform there is no window system to test against. GTEST_SKIP leaves this
    // function and keeps the test body from running; the reason is the one main put on the
    // application object.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      GTEST_SKIP() << qApp->property("xvfbFailure").toString().toStdString();
    }
  }

  // A page with the preview's scripts, loaded and finished.
  std::shared_ptr<WebPreviewPage> loadPage(const std::string& path, const WebPreviewSafeArea& area,
                                           bool flutter) {
    // The error handler named here is the route by which the page's errors reach
    // listener.messages.
    auto page = windows->newPage({.storageName = "engine-test",
                                  .scripts = {webPreviewEnvironmentScript(area, flutter),
                                              webPreviewFirstFrameScript(),
                                              webPreviewSelectionOverlayScript()},
                                  .messageHandlers = {kPageErrorHandler},
                                  .viewport = QSizeF(390, 700)},
                                 listener);
    // Kept in the fixture and not in a local, so the window is still there after this function
    // returns. A second loadPage in the same test replaces it.
    window = windows->newWindow({.presentation = "phone",
                                 .projectName = "Shop",
                                 .surfaceName = "Phone",
                                 .phase = "ready",
                                 .sizing = webPreviewWindowSizing("phone", {390, 700})});
    window->attachWebContent(*page);
    window->raise(true);
    // Counted before the load starts, because a test may load twice. With one end left by the
    // first page, the wait below needs a second one; waiting for a list that is not empty would
    // return at once.
    const std::size_t before = listener.ends.size();
    page->load(server.address() + path, 20s);
    // The wait is longer than the 20s given to the load, which leaves a slow load room to report
    // its own end. EXPECT is used because the ASSERT macros only work in functions that return
    // nothing.
    EXPECT_TRUE(spinUntil([&] { return listener.ends.size() > before; }, 30s)) << path;
    return page;
  }
  // Gives the expression's value, or an object with the single key "error" when the evaluation
  // failed, or null when no answer came in time. Tests look for a failure with contains("error").
  Value evaluate(WebPreviewPage& page, const std::string& expression) {
    std::optional<Value> result;
    std::optional<std::string> error;
    page.evaluate(expression, [&](const Value& value, const std::optional<std::string>& failed) {
      result = value;
      error = failed;
    });
    // The callback sets the result on failure as well, so this one condition covers both outcomes.
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 30s)) << expression;
    if (error) return Value{{"error", *error}};
    return result.value_or(Value());
  }

  // Declared first because the server and the windows are constructed with it. Members are built
  // in this order and destroyed in reverse, so the clock outlives both of them.
  SystemClock clock;
  FixtureServer server{clock};
  std::shared_ptr<QuickPreviewWindows> windows = std::make_shared<QuickPreviewWindows>(clock);
  RecordingListener listener;
  std::shared_ptr<PreviewWindowSurface> window;
};

TEST_F(WebPreviewEngineTest, ThePageSeesItsEnvironmentAndReportsItsErrors) {
  // The insets run left, top, right, bottom, so 62 is the top one and turns up at index 1 and in
  // the top CSS property below.
  const auto page = loadPage("/", {0, 62, 0, 34}, true);
  ASSERT_FALSE(listener.ends.empty());
  EXPECT_TRUE(listener.ends.back().succeeded);
  EXPECT_EQ(evaluate(*page, "window.trevixPreviewEnvironment.deviceSafeAreaInsets.join(',')"),
            "0,62,0,34");
  EXPECT_EQ(evaluate(*page, "window.trevixPreviewEnvironment.safeAreaAppliedByHost"), false);
  // The page gets a copy from the function, and the environment's own array cannot be changed.
  // Writing 5 into the copy and 9 into the array both leave the next call answering 62 for the
  // top.
  EXPECT_EQ(evaluate(*page,
                     "(function(){var a=window.trevixWebPreviewSafeAreaInsets();a[1]=5;"
                     "window.trevixPreviewEnvironment.contentSafeAreaInsets[1]=9;"
                     "return window.trevixWebPreviewSafeAreaInsets().join(',');})()"),
            "0,62,0,34");
  EXPECT_EQ(evaluate(*page, "getComputedStyle(document.documentElement)"
                            ".getPropertyValue('--trevix-safe-area-inset-top').trim()"),
            "62px");
  // The flag is there from the start as false, not undefined, on a page that has not reported a
  // first frame.
  EXPECT_EQ(evaluate(*page, "window.__trevixPreviewFirstFrameRendered"), false);
  // The overlay run again in the same document keeps one style element.
  evaluate(*page, "(function(){" + webPreviewSelectionOverlayScript() + "})(),0");
  EXPECT_EQ(evaluate(*page, "document.querySelectorAll('#trevix-preview-selection-overlay').length"),
            1);
  // A thrown error comes back as an error.
  EXPECT_TRUE(evaluate(*page, "(function(){throw new Error('no');})()").contains("error"));
  EXPECT_EQ(evaluate(*page, webPreviewFirstFrameProbeScript()), false);

  // The messages below are compared as a whole list, so this also shows that the first page
  // reported nothing.
  const auto errors = loadPage("/errors.html", {}, false);
  // One error comes from a timer and the other from a rejected promise. Either may arrive after
  // the load has ended and in either order, hence the wait and the unordered match.
  ASSERT_TRUE(spinUntil([&] { return listener.messages.size() >= 2; }, 30s));
  EXPECT_THAT(listener.messages,
              ::testing::UnorderedElementsAre(::testing::HasSubstr("thrown here"),
                                              "trevixPreviewPageError: rejected text"));
  // An area of zeros still defines the property. Had it been left undefined, the browser would
  // answer with an empty text instead of "0px".
  EXPECT_EQ(evaluate(*errors, "getComputedStyle(document.documentElement)"
                              ".getPropertyValue('--trevix-safe-area-inset-top').trim()"),
            "0px");
}

TEST_F(WebPreviewEngineTest, AFrameOfAnotherOriginCannotReportErrors) {
  const auto page = loadPage("/frame.html", {}, false);
  // The child tries the page bridge directly and then posts "done", but it posts "reached" if it
  // finds the message handlers. In that case the flag is never set and this wait fails.
  ASSERT_TRUE(spinUntil([&] { return evaluate(*page, "window.__childDone===true") == true; }, 30s));
  // A plain pause, as the condition is never true: a message sent by the frame gets time to arrive
  // before the list is checked for being empty.
  spinUntil([] { return false; }, 300ms);
  EXPECT_THAT(listener.messages, ::testing::IsEmpty());
  // Sub-frames navigate without asking.
  for (const std::string& url : listener.navigations) {
    EXPECT_THAT(url, ::testing::Not(::testing::HasSubstr("child.html")));
  }
}

TEST_F(WebPreviewEngineTest, ALoadThatAScriptRedirectSupersedesEndsAsSuperseded) {
  // Returns at the first end, which may be that of the replaced load or already the success. The
  // wait that follows covers both.
  loadPage("/redirect.html", {}, false);
  ASSERT_TRUE(spinUntil(
      [&] { return !listener.ends.empty() && listener.ends.back().succeeded; }, 30s));
  // Every end before the success belongs to the load the redirect replaced.
  for (std::size_t index = 0; index + 1 < listener.ends.size(); ++index) {
    EXPECT_TRUE(listener.ends[index].superseded) << listener.ends[index].errorDescription;
  }
  EXPECT_FALSE(listener.ends.back().superseded);
  // A redirect by script in the main frame is put to the listener like any other navigation,
  // unlike the navigations of sub-frames.
  EXPECT_THAT(listener.navigations, ::testing::Contains(::testing::HasSubstr("/final.html")));
}

// Searches depth first and returns the first match, or null when there is none. It walks
// childItems, the visual children, so an item is found where it is shown, whichever object owns
// it.
QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = itemNamed(child, name)) return found;
  }
  return nullptr;
}

// A person's press, moves and release, in screen coordinates: each point is taken in the window
// where it is at that moment, as the pointer is over a window that follows it.
void dragOnScreen(QQuickWindow& window, QPoint from, QPoint by) {
  QTest::mouseMove(&window, window.mapFromGlobal(from));
  // Long enough for what shows on hover (the grip's tool tip) to show.
  spinUntil([] { return false; }, 300ms);
  QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, window.mapFromGlobal(from));
  for (int step = 1; step <= 4; ++step) {
    // Multiplying before dividing makes the last step land exactly on the full distance. For (-40,
    // -30) the second step is at (-20, -15) and the fourth at (-40, -30).
    QTest::mouseMove(&window, window.mapFromGlobal(from + by * step / 4));
  }
  QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, window.mapFromGlobal(from + by));
}

// The title-less window moves and resizes itself from its own zones and stays on its screen.
TEST_F(WebPreviewEngineTest, TheWindowMovesAndResizesFromItsZonesAndStaysOnScreen) {
  window = windows->newWindow({.presentation = "desktop",
                               .projectName = "Shop",
                               .surfaceName = "Desktop",
                               .phase = "ready",
                               .sizing = webPreviewWindowSizing("desktop", {600, 400})});
  window->raise(true);
  // The window object is looked up among the application's windows by an item it contains, and
  // hidden windows are passed over.
  QQuickWindow* shown = nullptr;
  for (QWindow* top : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(top);
    if (quick && quick->isVisible() &&
        itemNamed(quick->contentItem(), QStringLiteral("previewStartupGrabber"))) {
      shown = quick;
    }
  }
  ASSERT_NE(shown, nullptr);
  // The pointer events and the screen positions below need a window that the window system has
  // really put up.
  ASSERT_TRUE(spinUntil([&] { return shown->isExposed(); }, 10s));
  const QRect area = shown->screen()->availableGeometry();
  QQuickItem* grabber = itemNamed(shown->contentItem(), QStringLiteral("previewStartupGrabber"));

  // The start point and the expected frame are functions of the current frame, because the cases
  // run one after another on the same window and each begins where the one before left it.
  struct Case {
    const char* what;
    std::function<QPoint(const QRect& frame)> from;
    QPoint by;
    std::function<QRect(const QRect& frame)> expected;
  };
  // The order matters for the last case, which pushes the window into the corner of the screen.
  // The left side has two zones: 4 pixels in lies on the margin that resizes, 9 pixels in on the
  // bezel that drags.
  const Case cases[] = {
      {"the grip, once its tip shows, drags",
       [&](const QRect&) {
         return shown->mapToGlobal(
             grabber->mapToScene(QPointF(grabber->width() / 2, grabber->height() / 2)).toPoint());
       },
       QPoint(-40, -30), [](const QRect& frame) { return frame.translated(-40, -30); }},
      {"the left margin resizes, the right side staying",
       [](const QRect& frame) { return QPoint(frame.left() + 4, frame.center().y()); },
       QPoint(-50, 0), [](const QRect& frame) { return frame.adjusted(-50, 0, 0, 0); }},
      {"the bezel drags, and stops 8 inside the screen",
       [](const QRect& frame) { return QPoint(frame.left() + 9, frame.center().y()); },
       QPoint(5000, 5000),
       [&](const QRect& frame) {
         // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1.
         // On a 1280 wide area a 700 wide window gets x = 1279 - 8 - 700 + 1 = 572 and ends at
         // 1272, which leaves 8 free.
         return QRect(area.right() - 8 - frame.width() + 1, area.bottom() - 8 - frame.height() + 1,
                      frame.width(), frame.height());
       }},
  };
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    const QRect before = shown->geometry();
    dragOnScreen(*shown, current.from(before), current.by);
    const QRect wanted = current.expected(before);
    // The window system applies a new geometry in its own time, so the frame is waited for and not
    // read once.
    EXPECT_TRUE(spinUntil([&] { return shown->geometry() == wanted; }, 5s))
        << "from (" << before.x() << "," << before.y() << " " << before.width() << "x"
        << before.height() << ") to (" << shown->geometry().x() << "," << shown->geometry().y()
        << " " << shown->geometry().width() << "x" << shown->geometry().height() << ")";
  }
}

// A capture, followed to its answer's code ("answered" for a picture).
QCoro::Task<void> captureInto(std::shared_ptr<ChannelHub> hub, Value arguments,
                              std::shared_ptr<std::optional<std::string>> outcome) {
  // The hub and the outcome come in by value as shared pointers, so they last as long as this
  // coroutine does. The outcome stays empty while the capture is running, which is what the caller
  // waits on.
  try {
    co_await MethodChannel(*hub, WebPreviewWindows::kChannel).invokeMethod("capture", arguments);
    *outcome = "answered";
  } catch (const ChannelError& error) {
    *outcome = error.code();
  }
}

// Adds the startup and web preview services on a channel hub, so that these tests go through the
// same method calls as a client of the channel.
class WebPreviewServiceEngineTest : public WebPreviewEngineTest {
 protected:
  void SetUp() override {
    WebPreviewEngineTest::SetUp();
    // The skip in the base class only returns from the base's SetUp, so it has to be checked here
    // before anything is created.
    if (IsSkipped()) return;
    // The startup windows come first because the preview service is created with them.
    startup = PreviewStartupWindows::create(windows);
    service = WebPreviewWindows::create(clock, windows, startup);
    startup->registerOn(hub);
    service->registerOn(hub);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and then neither service exists.
    if (service) service->shutdown();
    if (startup) startup->shutdown();
    // Gives whatever the two shutdowns left queued a moment to run before the members are
    // destroyed.
    spinUntil([] { return false; }, 50ms);
  }

  // The identity is the same in every call, so describe, capture and close reach the window that
  // open made. Tests overwrite the presentation or add a viewport where they need to.
  static Value identityArguments(const std::string& url = "") {
    return Value{{"identity",
                  {{"instanceId", "run-1"},
                   {"organizationId", "org"},
                   {"projectId", "p1"},
                   {"surfaceId", "web"},
                   {"sourceRevision", "rev-1"}}},
                 {"presentation", "desktop"},
                 {"url", url}};
  }
  // Waits for the answer and returns it. A refused call comes out as a ChannelError, which the
  // tests catch for its code.
  Value call(const std::string& method, Value arguments) {
    return runTask(MethodChannel(*hub, WebPreviewWindows::kChannel)
                       .invokeMethod(method, std::move(arguments)),
                   60s);
  }

  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<PreviewStartupWindows> startup;
  std::shared_ptr<WebPreviewWindows> service;
};

TEST_F(WebPreviewServiceEngineTest, ARedirectDuringLoadIsNoFailureAndLeavingTheOriginIs) {
  const Value opened = call("open", identityArguments(server.address() + "/redirect.html"));
  EXPECT_EQ(opened["loaded"], true);
  EXPECT_FALSE(opened.contains("lastFailure")) << opened.dump();

  call("close", identityArguments());
  // The page leaves about 50ms after its load event. The open can therefore succeed first, and the
  // failure is looked for by asking describe until it shows up.
  call("open", identityArguments(server.address() + "/leave.html"));
  ASSERT_TRUE(
      spinUntil([&] { return call("describe", identityArguments()).contains("lastFailure"); }, 30s));
  EXPECT_EQ(call("describe", identityArguments())["lastFailure"],
            "The Preview tried to leave its local app address.");
}

TEST_F(WebPreviewServiceEngineTest, AClosedPortFailsTheOpenWithItsLine) {
  std::string address;
  {
    // Takes a port from a real server and gives it up at the end of the block, which yields an
    // address where nothing listens any more.
    TestUpstream closed(clock);
    address = closed.address() + "/";
  }
  ::testing::internal::CaptureStdout();
  std::string failure;
  try {
    call("open", identityArguments(address));
  } catch (const ChannelError& error) {
    failure = error.code() + ": " + error.message();
  }
  // Read after the try block, so the capture of the output ends whether the call threw or not.
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "web_preview_navigation_failed: The Preview page could not load.");
  EXPECT_THAT(output, ::testing::HasSubstr("Trevix Rivu web Preview navigation failed: "));
  // A refused connection has to be reported as what it is, not as a load that ran into its time
  // limit.
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("timed out")));
}

TEST_F(WebPreviewServiceEngineTest, ACaptureIsThePageAsShownAtTheAskedRatio) {
  Value arguments = identityArguments(server.address() + "/colour.html");
  arguments["viewportWidth"] = 400;
  arguments["viewportHeight"] = 300;
  call("open", arguments);
  Value asked = identityArguments();
  asked["pixelRatio"] = 2;
  // Returns an empty image when the answer is no picture, so the checks on size and colour fail
  // with a message where get_binary would throw.
  const auto capture = [&] {
    const Value png = call("capture", asked);
    EXPECT_TRUE(png.is_binary()) << png.dump();
    if (!png.is_binary()) return QImage();
    return QImage::fromData(QByteArray(reinterpret_cast<const char*>(png.get_binary().data()),
                                       static_cast<qsizetype>(png.get_binary().size())));
  };
  // The page paints a moment after its load has finished: a capture right away waits for it.
  const QImage image = capture();
  // The viewport of 400 by 300 at a ratio of 2 gives 800 by 600 pixels, and (400, 300) is the
  // middle of that.
  EXPECT_EQ(image.size(), QSize(800, 600));
  const QColor middle = image.pixelColor(400, 300);
  // The page's background is rgb(0,128,0). A page that has not painted yet would be white, with
  // 255 for both green and red, and fail both checks.
  EXPECT_NEAR(middle.green(), 128, 8) << middle.name().toStdString();
  EXPECT_LT(middle.red(), 8);

  // The ratio has to be a number; the same value as text is refused.
  asked["pixelRatio"] = "2";
  EXPECT_THROW(call("capture", asked), ChannelError);

  // A window closed while it captures answers the capture with its close.
  auto closed = std::make_shared<std::optional<std::string>>();
  // The task starts running at once, up to its first wait, so the capture is already under way
  // when the close is sent.
  QCoro::Task<void> capturing = captureInto(hub, identityArguments(), closed);
  call("close", identityArguments());
  ASSERT_TRUE(spinUntil([&] { return closed->has_value(); }, 20s));
  EXPECT_EQ(**closed, "web_preview_window_closed");
}

// The browser engine's view among a window's items.
QQuickItem* webViewIn(QQuickItem* item) {
  // Compares by class name, which needs no header of the engine and also matches classes derived
  // from the view.
  if (!item) return nullptr;
  if (item->inherits("QQuickWebEngineView")) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = webViewIn(child)) return found;
  }
  return nullptr;
}

// What the display shows of the loaded page: the window's pixels as the X server holds them, read
// in the middle of the page's view, on a desktop frame and in a phone's screen; then the toolbar's
// close button ends the preview.
TEST_F(WebPreviewServiceEngineTest, TheWindowShowsItsLoadedPageUntilItsCloseButton) {
  for (const std::string presentation : {"desktop", "phone"}) {
    SCOPED_TRACE(presentation);
    Value arguments = identityArguments(server.address() + "/colour.html");
    arguments["presentation"] = presentation;
    arguments["viewportWidth"] = 400;
    arguments["viewportHeight"] = 300;
    // A phone preview is refused without these insets, while a desktop one ignores them, so both
    // rounds can send the same arguments.
    arguments["safeAreaInsets"] = {{"left", 0}, {"top", 20}, {"right", 0}, {"bottom", 10}};
    EXPECT_EQ(call("open", arguments)["loaded"], true);
    QQuickWindow* window = nullptr;
    QQuickItem* view = nullptr;
    for (QWindow* shown : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(shown);
      // The assignment inside the condition is meant: the view found here is used after the loop.
      // The first round's window must be gone or hidden by the second round, which the last wait
      // of the loop body makes sure of.
      if (quick && quick->isVisible() && (view = webViewIn(quick->contentItem()))) {
        window = quick;
        break;
      }
    }
    ASSERT_NE(view, nullptr);
    const QPoint middle =
        view->mapToScene(QPointF(view->width() / 2, view->height() / 2)).toPoint();
    QColor seen;
    // The page paints a moment after its load has finished.
    const bool green = spinUntil(
        [&] {
          // Taken from the screen and not from the scene, and taken anew on each try until the
          // colour is there.
          const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
          // The item's position is in logical pixels and the grabbed image in device pixels. At a
          // ratio of 2, the point (200, 150) is read at (400, 300).
          seen = shown.pixelColor(middle * shown.devicePixelRatio());
          return seen.green() > 100 && seen.red() < 50;
        },
        20s);
    EXPECT_TRUE(green) << seen.name().toStdString() << " at " << middle.x() << "," << middle.y();

    // The toolbar's close button ends the preview: the service no longer knows the window.
    QQuickItem* close = itemNamed(window->contentItem(), QStringLiteral("previewStartupClose"));
    ASSERT_NE(close, nullptr);
    // Becomes null when the window is deleted, so the last check accepts a window that was
    // destroyed as well as one that is only hidden.
    const QPointer<QQuickWindow> closed(window);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                      close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
    // The presentation is part of what identifies a window, so it must be the one of this round.
    Value described = identityArguments();
    described["presentation"] = presentation;
    std::string refused;
    // As long as describe still succeeds, the code stays empty and the wait goes on.
    EXPECT_TRUE(spinUntil(
        [&] {
          try {
            call("describe", described);
          } catch (const ChannelError& error) {
            refused = error.code();
          }
          return !refused.empty();
        },
        10s));
    EXPECT_EQ(refused, "web_preview_instance_missing");
    EXPECT_TRUE(spinUntil([&] { return !closed || !closed->isVisible(); }, 5s));
  }
}

TEST_F(WebPreviewServiceEngineTest, TheBridgesOpenAStartupWindowAndHandItOver) {
  const PreviewStartupWindowBridge startupBridge(*hub, clock, nullptr);
  const WebPreviewWindowBridge webBridge(*hub);
  const std::string key = "instance:desktop";
  runTask(startupBridge.open({.key = key,
                              .presentation = "desktop",
                              .projectName = "Shop",
                              .surfaceName = "Desktop",
                              .width = 1280,
                              .height = 720}));
  runTask(startupBridge.update(key, RivuPreviewStartupPhase::configuringSurface));
  // Remembered before the hand-over, to show afterwards that no window was added or replaced.
  const auto shown = QGuiApplication::topLevelWindows();
  ASSERT_TRUE(startup->hasRecord(key));

  RuntimeAdapterContext context;
  context.instance.organizationId = "org";
  context.instance.projectId = "p1";
  context.surface.id = "web";
  RuntimeHandle handle;
  handle.instanceId = "run-1";
  handle.sourceRevision = "rev-1";
  // The key names the startup window to take over. Its record is gone afterwards, while the list
  // of windows is the same as before.
  runTask(webBridge.open(context, handle, server.address() + "/", "desktop",
                         {.startupWindowKey = key, .projectName = "Shop"}),
          60s);
  EXPECT_FALSE(startup->hasRecord(key));
  EXPECT_EQ(QGuiApplication::topLevelWindows(), shown) << "the startup window became the preview";
  // The startup side may still send its last update and close after the hand-over. Both must go
  // through without an error and without closing the window, which now belongs to the preview.
  runTask(startupBridge.update(key, RivuPreviewStartupPhase::ready));
  runTask(startupBridge.close(key));
  EXPECT_TRUE(runTask(webBridge.isOpen(context, handle, "desktop")));
  runTask(webBridge.closeAll(context, handle, "desktop"));
  EXPECT_FALSE(runTask(webBridge.isOpen(context, handle, "desktop")));
}

}  // namespace web_preview_engine_test
}  // namespace trevix::test

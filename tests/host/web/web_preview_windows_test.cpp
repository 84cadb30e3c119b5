// The web preview and startup window services on their channels, over a scripted browser engine
// (windows and pages that record what they are told and report what the test says), with
// virtual time for the navigation time-out and the first-frame wait.

#include "web/preview_startup_windows.h"
#include "web/web_preview_surfaces.h"
#include "web/web_preview_windows.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/value.h"
#include "platform/scoped_environment.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace web_preview_windows_test {

using namespace std::chrono_literals;

// Keeps what the service tells it in plain fields for the tests to read, and holds on to the
// handlers and callbacks so that a test decides when the user or the engine acts. Nothing here
// answers by itself.
struct ScriptedWindow final : PreviewWindowSurface {
  PreviewWindowSetup setup;
  std::string presentation;
  std::string projectName;
  std::string phase;
  std::optional<std::string> failure;
  bool loading = false;
  bool revealed = false;
  bool closed = false;
  int raised = 0;
  std::optional<QSizeF> contentSize;
  std::optional<WebPreviewSafeArea> insets;
  // Does not own the page. The engine's page list keeps it alive for the test.
  WebPreviewPage* attached = nullptr;
  std::function<void()> willClose;
  std::function<void()> screenshotHandler;
  std::vector<std::string> screenshotFeedback;
  bool keepsExactViewport = false;
  struct Capture {
    double pixelRatio;
    CaptureResult done;
  };
  // Entries stay after they are answered, so an index counts the captures since the window was
  // made: captures[3] is the fourth, however many were completed before it.
  std::vector<Capture> captures;

  void setPresentation(const std::string& value) override { presentation = value; }
  void applyProjectIdentity(const std::optional<std::string>&, const std::string& name) override {
    projectName = name;
  }
  // A phase does not replace a failure on view, while showLoading clears the failure first. Tests
  // rely on this difference to tell which of the two calls the service made.
  void showPhase(const std::string& value) override {
    if (!failure) phase = value;
  }
  void showLoading(const std::string& value) override {
    failure.reset();
    loading = true;
    phase = value;
  }
  void showFailure(const std::string& message) override {
    failure = message;
    loading = false;
  }
  bool showsFailure() const override { return failure.has_value(); }
  void revealContent() override {
    loading = false;
    revealed = true;
  }
  void setWebContentInsets(const WebPreviewSafeArea& value) override { insets = value; }
  void attachWebContent(WebPreviewPage& page) override { attached = &page; }
  void setScreenshotHandler(std::function<void()> handler) override {
    screenshotHandler = std::move(handler);
  }
  void showScreenshotSaved(const std::string& fileName, const std::string& label,
                           bool copied) override {
    screenshotFeedback.push_back("saved " + fileName + " in " + label +
                                 (copied ? " (copied)" : ""));
  }
  void showScreenshotFailed(const std::string& message) override {
    screenshotFeedback.push_back("failed: " + message);
  }
  double devicePixelRatio() const override { return 2; }
  void keepExactViewport() override { keepsExactViewport = true; }
  // Stores the callback instead of calling it, so a test can answer late, out of order or after
  // the window has closed.
  void capturePng(double pixelRatio, CaptureResult done) override {
    captures.push_back({pixelRatio, std::move(done)});
  }
  void setContentSize(QSizeF size) override { contentSize = size; }
  void raise(bool) override { ++raised; }
  // Does not run the will-close handler. A close by the service and a close by the user thus stay
  // distinct, and userCloses plays the second.
  void close() override { closed = true; }
  void setWillCloseHandler(std::function<void()> handler) override { willClose = std::move(handler); }

  // The user closes the window with its toolbar's button.
  void userCloses() {
    closed = true;
    // Calls a copy, because the handler may replace or clear willClose while it runs, which would
    // destroy the function being executed.
    if (const auto handler = willClose) handler();
  }
};

struct ScriptedPage final : WebPreviewPage {
  WebPageSetup setup;
  // Not owned, and null after detach. From then on the page reports nothing, and a navigation is
  // allowed without asking anyone.
  WebPageListener* listener = nullptr;
  std::vector<std::string> loads;
  int stops = 0;
  // Script evaluations that wait for an answer, oldest first. They pile up until a test calls
  // answerProbe or paints.
  std::vector<EvaluationResult> evaluations;

  // The size the page shows at, once the user resized the window.
  std::optional<QSizeF> resizedTo;

  // Reports the declared viewport until a test sets resizedTo, which stands for a user who dragged
  // the window to another size.
  std::optional<QSizeF> viewportSize() const override { return resizedTo.value_or(setup.viewport); }
  void load(const std::string& url, Duration) override { loads.push_back(url); }
  void stop() override { ++stops; }
  void evaluate(const std::string&, EvaluationResult done) override {
    evaluations.push_back(std::move(done));
  }
  void detach() override { listener = nullptr; }

  // Ends the current load, as a success unless told otherwise. A test can call it late or twice to
  // play reports that arrive out of turn.
  void finish(WebPageLoadEnd end = {.succeeded = true}) {
    if (listener) listener->loadFinished(end);
  }
  bool navigate(const std::string& url) { return !listener || listener->allowNavigation(url); }
  void answerProbe(const Value& value, std::optional<std::string> error = std::nullopt) {
    ASSERT_FALSE(evaluations.empty());
    // Taken out of the list before it is called, since the callback may ask for another evaluation
    // and change the list while this one runs. The check above also makes each call a proof that a
    // probe was waiting.
    EvaluationResult done = std::move(evaluations.front());
    evaluations.erase(evaluations.begin());
    done(value, error);
  }
  // The page has drawn: every probe asked so far says so.
  void paints() {
    while (!evaluations.empty()) answerProbe(true);
  }
};

// Hands out scripted windows and pages and keeps shared ownership of them, so a test can still
// inspect or poke one after the service has let go of it. The lists are in order of creation.
struct ScriptedEngine final : PreviewWindowFactory {
  std::vector<std::shared_ptr<ScriptedWindow>> windows;
  std::vector<std::shared_ptr<ScriptedPage>> pages;

  std::shared_ptr<PreviewWindowSurface> newWindow(const PreviewWindowSetup& setup) override {
    auto window = std::make_shared<ScriptedWindow>();
    window->setup = setup;
    // The first phase arrives with the setup and not through showPhase, so it is copied here for
    // tests that read the phase straight away.
    window->phase = setup.phase;
    windows.push_back(window);
    return window;
  }
  std::shared_ptr<WebPreviewPage> newPage(const WebPageSetup& setup,
                                          WebPageListener& listener) override {
    auto page = std::make_shared<ScriptedPage>();
    page->setup = setup;
    // Keeps the address of the listener, so the service side has to detach the page before that
    // listener goes away.
    page->listener = &listener;
    pages.push_back(page);
    return page;
  }
};

// One call on a channel, followed while it waits.
struct Call {
  bool done = false;
  Value value;
  std::string error;  // "code: message"
  Value details;
};

// Turns the outcome of a call into plain data that a test can look at while the call still waits.
// The shared pointer is passed by value, so the coroutine's own frame keeps the record alive
// however long the answer takes.
QCoro::Task<void> follow(QCoro::Task<Value> task, std::shared_ptr<Call> call) {
  try {
    call->value = co_await std::move(task);
  } catch (const ChannelError& error) {
    // Code and message are joined into one string, so a single comparison covers both. This is the
    // branch that also fills the details.
    call->error = error.code() + ": " + error.message();
    call->details = error.details();
  } catch (const MethodNotImplemented&) {
    call->error = "not implemented";
  } catch (const Error& error) {
    call->error = error.code() + ": " + error.message();
  }
  // Set last, after the value or the error, so a finished call can be read in full. An empty error
  // together with done means success.
  call->done = true;
}

// Runs both window services on one hub, over the scripted engine and the manual clock. A test
// sends a call, then plays the page, the user or the passing of time, and reads the call's record.
// The task list is declared last and so destroyed first, while the hub and the services still
// exist.
class WebPreviewWindowsTest : public ManualClockTest {
 protected:
  void SetUp() override {
    // The startup service comes first because the preview service is given it, to take over its
    // windows and to ask about cancelled keys.
    startup = PreviewStartupWindows::create(engine);
    service = WebPreviewWindows::create(clock, engine, startup);
    startup->registerOn(hub);
    service->registerOn(hub);
  }
  void TearDown() override {
    // The preview service goes before the startup service it was built with. The flush at the end
    // lets answers that are still queued run while the fixture is whole.
    service->shutdown();
    startup->shutdown();
    flushEvents();
  }

  std::shared_ptr<Call> call(const char* channel, const std::string& method, Value arguments) {
    auto pending = std::make_shared<Call>();
    // The task is stored so that a call may outlive this function, as an open does while its page
    // loads.
    tasks.push_back(follow(MethodChannel(*hub, channel).invokeMethod(method, std::move(arguments)),
                           pending));
    // Lets the request and an immediate answer go through. A call that needs neither a page event
    // nor time is therefore done on return, and one that is still not done is really waiting.
    flushEvents();
    return pending;
  }
  std::shared_ptr<Call> web(const std::string& method, Value arguments) {
    return call(WebPreviewWindows::kChannel, method, std::move(arguments));
  }
  std::shared_ptr<Call> startupCall(const std::string& method, Value arguments) {
    return call(PreviewStartupWindows::kChannel, method, std::move(arguments));
  }

  // The smallest arguments that name a window. The same instance with another presentation is
  // another window, while another revision still means the same one.
  static Value identity(const char* presentation = "desktop", const char* revision = "rev-1") {
    return Value{{"identity",
                  {{"instanceId", "run-1"},
                   {"organizationId", "org"},
                   {"projectId", "p1"},
                   {"surfaceId", "web"},
                   {"sourceRevision", revision}}},
                 {"presentation", presentation}};
  }
  // A desktop open for run-1. Tests change single fields of the result, so two calls without
  // changes name the same window.
  static Value openArguments(const char* url = "http://127.0.0.1:8080/") {
    Value arguments = identity();
    arguments["url"] = url;
    arguments["projectName"] = "Shop";
    return arguments;
  }

  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<PreviewStartupWindows> startup;
  std::shared_ptr<WebPreviewWindows> service;
  std::vector<QCoro::Task<void>> tasks;
};

TEST_F(WebPreviewWindowsTest, AStartupWindowIsTakenOverInPlaceAndAClosedOneCancelsOnce) {
  // The key is sent with blanks around it and used without them below, so it is trimmed. The width
  // of 5000 is cut to 1920 and the missing height becomes 720. The window then adds 84 to the
  // width and 20 to the height.
  const auto opened = startupCall("open", {{"key", " k:desktop "},
                                           {"phase", "preparingWorkspace"},
                                           {"projectName", "Shop"},
                                           {"surfaceName", "Desktop"},
                                           {"width", 5000}});
  ASSERT_TRUE(opened->done);
  EXPECT_EQ(opened->value, nullptr);
  ASSERT_EQ(engine->windows.size(), 1u);
  const auto startupWindow = engine->windows.front();
  EXPECT_EQ(startupWindow->setup.sizing.content, QSizeF(1920 + 20 + 64, 720 + 20));
  EXPECT_TRUE(startupWindow->setup.centred);
  startupCall("update", {{"key", "k:desktop"}, {"phase", "configuringSurface"}});
  EXPECT_EQ(startupWindow->phase, "configuringSurface");

  Value arguments = openArguments();
  arguments["startupWindowKey"] = "k:desktop";
  const auto open = web("open", arguments);
  EXPECT_FALSE(open->done);
  EXPECT_EQ(engine->windows.size(), 1u) << "the startup window is the preview's";
  // The record is gone once the preview has taken the window over. That is why the later close for
  // this key succeeds without closing the preview.
  EXPECT_FALSE(startup->hasRecord("k:desktop"));
  ASSERT_EQ(engine->pages.size(), 1u);
  const auto page = engine->pages.front();
  EXPECT_EQ(startupWindow->attached, page.get());
  EXPECT_EQ(page->loads, std::vector<std::string>{"http://127.0.0.1:8080/"});
  EXPECT_EQ(page->setup.scripts.size(), 3u);
  // The open stayed unanswered until here. A successful load is what answers it and reveals the
  // content.
  page->finish();
  flushEvents();
  ASSERT_TRUE(open->done);
  EXPECT_EQ(open->value["loaded"], true);
  EXPECT_TRUE(startupWindow->revealed);
  // The library still sends ready and close for the key; both find nothing.
  EXPECT_EQ(startupCall("close", {{"key", "k:desktop"}})->value, nullptr);
  EXPECT_FALSE(startupWindow->closed);

  // A startup window the user closes cancels the preview on its way, once.
  startupCall("open", {{"key", "k2"}, {"phase", "preparingWorkspace"}, {"projectName", "Shop"},
                       {"surfaceName", "Phone"}, {"presentation", "PHONE"}});
  engine->windows.back()->userCloses();
  Value second = openArguments();
  // A new instance is needed, because run-1 is still open from the first half and would be reused.
  second["identity"]["instanceId"] = "run-2";
  second["startupWindowKey"] = "k2";
  // The first open after the cancellation is refused and uses up the mark. The same arguments then
  // go through on the next try.
  EXPECT_EQ(web("open", second)->error,
            "web_preview_startup_cancelled: Preview startup was cancelled.");
  const auto again = web("open", second);
  EXPECT_FALSE(again->done) << "the mark was consumed";
}

TEST_F(WebPreviewWindowsTest, StartupWindowCallsFollowTheirRules) {
  const std::string failed = "preview_startup_window_failed: ";
  EXPECT_EQ(startupCall("update", Value::array({1}))->error,
            failed + "Preview startup arguments must be a map.");
  // The shape of the arguments is checked before the method name. An unknown method with a list
  // gets the argument error, and with a map it is not implemented.
  EXPECT_EQ(startupCall("nothing", Value::array({1}))->error,
            failed + "Preview startup arguments must be a map.");
  EXPECT_EQ(startupCall("nothing", Value::object())->error, "not implemented");
  // A null icon is refused, so a caller without an icon has to leave the key out, as the other
  // opens here do.
  EXPECT_EQ(startupCall("open", {{"key", "k"}, {"phase", "preparingWorkspace"},
                                 {"projectName", "Shop"}, {"surfaceName", "S"},
                                 {"projectIconPng", nullptr}})
                ->error,
            failed + "Preview project icon must be a valid PNG.");
  // An unknown key is no error, so late messages about a window that has gone are harmless. One
  // map carries the fields of all three methods.
  for (const char* method : {"update", "fail", "close"}) {
    EXPECT_EQ(startupCall(method, {{"key", "none"}, {"phase", "ready"}, {"failure", "x"}})->error,
              "")
        << method;
  }
  startupCall("open", {{"key", "k"}, {"phase", "preparingWorkspace"}, {"projectName", "Shop"},
                       {"surfaceName", "S"}, {"presentation", "phone"}});
  ASSERT_EQ(engine->windows.size(), 1u);
  const auto window = engine->windows.front();
  EXPECT_EQ(window->setup.sizing.content, QSizeF(521, 928));
  // A second open raises the same window; its surface, presentation and size are not read.
  const int raised = window->raised;
  // This would fail as a first open, since it has no surface name and a bad presentation. For a
  // known key it updates the phase and the project name and raises the window.
  EXPECT_EQ(startupCall("open", {{"key", "k"}, {"phase", "preparingRuntime"},
                                 {"projectName", "Shop 2"}, {"presentation", " bad"}})
                ->error,
            "");
  EXPECT_EQ(engine->windows.size(), 1u);
  EXPECT_EQ(window->phase, "preparingRuntime");
  EXPECT_EQ(window->projectName, "Shop 2");
  EXPECT_GT(window->raised, raised);
  startupCall("fail", {{"key", "k"}, {"failure", "The build broke."}});
  EXPECT_EQ(window->failure, "The build broke.");
  // Opening again does not clear the failure. The scripted window ignores a phase while it shows
  // one, so the phase stays at the value from the second open.
  startupCall("open", {{"key", "k"}, {"phase", "startingRuntime"}, {"projectName", "Shop"}});
  EXPECT_EQ(window->phase, "preparingRuntime") << "a failed view keeps its failure";
  // The library's close is no cancellation.
  startupCall("close", {{"key", "k"}});
  EXPECT_TRUE(window->closed);
  // False means no mark was left, so a preview opened later with this key is not refused. A close
  // by the user would leave one.
  EXPECT_FALSE(startup->consumeCancelledKey("k"));
}

TEST_F(WebPreviewWindowsTest, AnOpenWindowIsReusedRefusedOrReloadedAsItStands) {
  const auto first = web("open", openArguments());
  const auto page = engine->pages.front();
  const auto window = engine->windows.front();
  EXPECT_EQ(window->setup.sizing.content, QSizeF(1364, 740));
  page->finish();
  flushEvents();
  ASSERT_TRUE(first->done);

  // Another address for the same identity: refused with the window's description, untouched.
  const auto conflict = web("open", openArguments("http://127.0.0.1:9090/"));
  EXPECT_EQ(conflict->error, "web_preview_identity_conflict: That web preview ID belongs to "
                             "another source instance.");
  EXPECT_EQ(conflict->details["url"], "http://127.0.0.1:8080/");
  EXPECT_EQ(page->loads.size(), 1u);

  // A loaded window answers at once, with the newer revision; the viewport is not read.
  Value newer = openArguments();
  newer["identity"]["sourceRevision"] = "rev-2";
  // Text in place of a number would be an error if it were read. The success below shows that a
  // reuse skips the viewport.
  newer["viewportWidth"] = "wide";
  const auto reused = web("open", newer);
  ASSERT_TRUE(reused->done);
  EXPECT_EQ(reused->value["identity"]["sourceRevision"], "rev-2");
  EXPECT_EQ(engine->windows.size(), 1u);
  EXPECT_EQ(page->loads.size(), 1u);

  // A failed window loads again; a second open or a reload meanwhile is busy.
  web("fail", identity());
  const auto reloading = web("open", newer);
  EXPECT_FALSE(reloading->done);
  EXPECT_EQ(page->loads.size(), 2u);
  // The reload is refused while the load started by the open is still running. The refusal leaves
  // that load alone, and the finish below still answers the open.
  EXPECT_EQ(web("reload", identity())->error,
            "web_preview_reload_busy: That web preview is already loading.");
  page->finish();
  flushEvents();
  ASSERT_TRUE(reloading->done);
  EXPECT_EQ(reloading->value["loaded"], true);
}

TEST_F(WebPreviewWindowsTest, CommandsAnswerPendingOpensAndClosedWindows) {
  Value phone = openArguments();
  phone["presentation"] = "phone";
  phone["safeAreaInsets"] = {{"left", 0}, {"top", 62}, {"right", 0}, {"bottom", 34}};
  const auto open = web("open", phone);
  ASSERT_FALSE(open->done);
  EXPECT_EQ(engine->windows.front()->insets->top, 62);

  // fail while the open waits: the open gets the failure, the fail the description.
  Value failing = identity("phone");
  // A blank message counts as none, so the default sentence is used for the waiting open and for
  // the description alike.
  failing["message"] = "  ";
  const auto failed = web("fail", failing);
  ASSERT_TRUE(open->done);
  EXPECT_EQ(open->error, "web_preview_runtime_stopped: The web Preview runtime stopped.");
  EXPECT_EQ(failed->value["loaded"], false);
  EXPECT_EQ(failed->value["lastFailure"], "The web Preview runtime stopped.");
  // A late finish of the old page changes nothing.
  engine->pages.front()->finish();
  EXPECT_EQ(web("describe", identity("phone"))->value["loaded"], false);

  // A presentation is part of the key; a revision is not.
  EXPECT_EQ(web("describe", identity("desktop"))->error,
            "web_preview_instance_missing: The web preview instance is not open.");
  EXPECT_EQ(web("describe", identity("phone", "rev-9"))->error, "");
  Value noInstance = identity("phone");
  // Without an instance there is no window to look for. The error takes its code from the method
  // called, unlike the missing-window error above.
  noInstance["identity"].erase("instanceId");
  EXPECT_EQ(web("describe", noInstance)->error,
            "web_preview_describe_failed: Web preview identity requires instanceId.");
  const auto configured = web("configure", [] {
    Value a = identity("phone");
    a["viewportWidth"] = 390;
    a["viewportHeight"] = 844;
    return a;
  }());
  // The window is larger than the page for a phone: 390 + 88 = 478 wide and 844 + 24 = 868 high.
  EXPECT_EQ(engine->windows.front()->contentSize, QSizeF(478, 868));
  EXPECT_EQ(web("configure", [] {
              Value a = identity("phone");
              a["viewportWidth"] = 5000;
              return a;
            }())->error,
            "invalid_web_preview_request: Web preview width must be between 320 and 4096.");

  // The user closes the window: describe misses it, close says it was already closed.
  engine->windows.front()->userCloses();
  EXPECT_EQ(service->recordCount(), 0u);
  EXPECT_EQ(web("describe", identity("phone"))->error,
            "web_preview_instance_missing: The web preview instance is not open.");
  EXPECT_EQ(web("close", identity("phone"))->value, (Value{{"closed", true}, {"alreadyClosed", true}}));
  EXPECT_EQ(web("closeAll", identity("phone"))->value, (Value{{"closed", true}, {"count", 0}}));

  // closeAll takes the phone and the desktop window of one instance.
  web("open", phone);
  web("open", openArguments());
  EXPECT_EQ(service->recordCount(), 2u);
  // Asked with the desktop identity, yet the phone window goes as well: closeAll matches on the
  // instance and leaves the presentation aside.
  EXPECT_EQ(web("closeAll", identity())->value, (Value{{"closed", true}, {"count", 2}}));
  EXPECT_EQ(web("closeAll", Value())->error,
            "invalid_web_preview_arguments: Web preview arguments must be a map.");
  EXPECT_EQ(web("capture", identity())->error,
            "web_preview_instance_missing: The web preview instance is not open.");
  EXPECT_EQ(web("snapshot", identity())->error, "not implemented");
}

TEST_F(WebPreviewWindowsTest, ALoadThatNeverEndsTimesOutAfter45Seconds) {
  const auto open = web("open", openArguments());
  // Stops one second short to show that the limit does not fire early. The further second reaches
  // exactly 45.
  advance(44s);
  flushEvents();
  EXPECT_FALSE(open->done);
  advance(1s);
  flushEvents();
  ASSERT_TRUE(open->done);
  EXPECT_EQ(open->error, "web_preview_reload_timeout: The web preview did not finish rendering.");
  // The sentence in the window is not the one sent to the caller, so the two texts have to be
  // checked and changed separately.
  EXPECT_EQ(engine->windows.front()->failure, "The web Preview did not finish rendering.");
  // The window stays; a reload starts a new load with its own time-out.
  const auto reload = web("reload", identity());
  EXPECT_FALSE(reload->done);
  engine->pages.front()->finish();
  flushEvents();
  EXPECT_EQ(reload->value["loaded"], true);
}

TEST_F(WebPreviewWindowsTest, TheFirstFrameIsWaitedForAndCanTimeOut) {
  Value flutter = openArguments();
  // With this flag a finished load is not enough. The open also waits until a script probe of the
  // page answers true.
  flutter["waitForFlutterView"] = true;
  const auto open = web("open", flutter);
  const auto page = engine->pages.front();
  page->finish();
  flushEvents();
  EXPECT_FALSE(open->done);
  // False and an evaluation error keep polling every 0.1 s.
  page->answerProbe(false);
  flushEvents();
  advance(100ms);
  page->answerProbe(nullptr, "ReferenceError: x");
  flushEvents();
  advance(100ms);
  page->answerProbe(true);
  flushEvents();
  ASSERT_TRUE(open->done);
  EXPECT_EQ(open->value["loaded"], true);
  // The error from the second probe is dropped once the page has drawn, so a passing script error
  // does not stay in the description.
  EXPECT_FALSE(open->value.contains("lastFailure"));

  // Reloaded, the page never paints: after 30 s the wait gives up with the last error kept.
  const auto reload = web("reload", identity());
  page->finish();
  // At 0.1 s a step, 30 s take 300 steps, and the two spare ones allow for the edges. The loop
  // ends early once the reload is answered, and the bound keeps a missing time-out from hanging
  // the test.
  for (int probe = 0; probe < 302 && !reload->done; ++probe) {
    if (!page->evaluations.empty()) page->answerProbe(nullptr, "no flutter");
    flushEvents();
    advance(100ms);
  }
  ASSERT_TRUE(reload->done);
  EXPECT_EQ(reload->error,
            "web_preview_flutter_view_missing: The Flutter web app loaded but did not start.");
  // The caller gets a general sentence, while the description keeps the last error the page itself
  // gave.
  EXPECT_EQ(web("describe", identity())->value["lastFailure"], "no flutter");
}

TEST_F(WebPreviewWindowsTest, NavigationsStayOnTheirOriginAndFailuresAreKept) {
  const auto open = web("open", openArguments());
  const auto page = engine->pages.front();
  // Path, query and fragment may change, and the scheme is compared without regard to case. The
  // blank page is allowed although it has no origin in common with the app.
  for (const char* allowed :
       {"http://127.0.0.1:8080/other?q#f", "HTTP://127.0.0.1:8080/", "about:blank"}) {
    EXPECT_TRUE(page->navigate(allowed)) << allowed;
  }
  // A script redirect during load supersedes the first load: its abort fails nothing.
  page->finish({.aborted = true, .superseded = true, .errorDescription = "aborted"});
  flushEvents();
  EXPECT_FALSE(open->done);
  page->finish();
  flushEvents();
  ASSERT_TRUE(open->done);
  EXPECT_EQ(open->value["loaded"], true);

  // Leaving the origin fails with its own sentence; the abort that follows keeps it.
  EXPECT_FALSE(page->navigate("http://localhost:8080/"));
  page->finish({.aborted = true, .refusedByListener = true, .errorDescription = "aborted"});
  Value described = web("describe", identity())->value;
  EXPECT_EQ(described["lastFailure"], "The Preview tried to leave its local app address.");
  EXPECT_EQ(described["loaded"], true) << "a blocked navigation keeps loadedAt";
  // Not even a later success removes the recorded failure. The reload that follows is what brings
  // the window back to a plain loaded state.
  page->finish();
  EXPECT_EQ(web("describe", identity())->value["lastFailure"],
            "The Preview tried to leave its local app address.");

  // A page error minutes later, and a crashed page, clear the load; blank reports change nothing.
  const auto reload = web("reload", identity());
  page->finish();
  flushEvents();
  ASSERT_TRUE(reload->done);
  page->listener->scriptMessage("trevixPreviewPageError", " \n ");
  // An error sent under another handler name is ignored, like the blank report before it. The
  // window still counts as loaded after both.
  page->listener->scriptMessage("otherHandler", "Error: boom");
  EXPECT_EQ(web("describe", identity())->value["loaded"], true);
  // This report has the right name and some text, so the load no longer counts. The script's own
  // words appear neither in the description nor in the window.
  page->listener->scriptMessage("trevixPreviewPageError", "Error: boom\n  at main.js:1");
  described = web("describe", identity())->value;
  EXPECT_EQ(described["loaded"], false);
  EXPECT_EQ(described["lastFailure"], "The Preview page stopped while starting.");
  EXPECT_EQ(engine->windows.front()->failure, "The Preview page stopped while starting.");

  const auto again = web("reload", identity());
  // The browser's reason stays out of the answer too, which uses a fixed sentence.
  page->finish({.errorDescription = "Connection refused"});
  flushEvents();
  EXPECT_EQ(again->error, "web_preview_navigation_failed: The Preview page could not load.");
}

TEST_F(WebPreviewWindowsTest, AShutDownServiceClosesItsWindowsAndRefusesQueuedCalls) {
  const auto open = web("open", openArguments());
  // A malformed open is refused on its own and does not disturb the one that is waiting.
  EXPECT_EQ(web("open", Value())->error,
            "invalid_web_preview_arguments: Web preview arguments must be a map.");
  // The text given here becomes the message of each open that is waiting. The answer is checked
  // without a flush, so it has to arrive during this call.
  service->closeAllRecords("The primary Trevix Rivu window is closing.");
  ASSERT_TRUE(open->done);
  EXPECT_EQ(open->error, "web_preview_window_closed: The primary Trevix Rivu window is closing.");
  EXPECT_TRUE(engine->windows.front()->closed);
  // A queued call is answered by the dispatcher as shutting down.
  auto queued = std::make_shared<Call>();
  // Sent without the flush that the web helper makes, so the request has not been handled when the
  // service shuts down.
  tasks.push_back(follow(MethodChannel(*hub, WebPreviewWindows::kChannel)
                             .invokeMethod("open", openArguments()),
                         queued));
  // Called twice, and TearDown calls it again, so shutting down has to be repeatable. The queued
  // call must still end, with an error, so that its caller does not wait for ever.
  service->shutdown();
  service->shutdown();
  flushEvents();
  EXPECT_TRUE(queued->done);
  EXPECT_NE(queued->error, "");
}

// The other screenshot test has a function of the same name. Each sits in a namespace of its own,
// which keeps the two apart if they are linked into one program.
QByteArray samplePng() {
  QImage image(4, 3, QImage::Format_ARGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST_F(WebPreviewWindowsTest, ACaptureIsRefusedBeforeTheLoadAndForBadPixelRatios) {
  web("open", openArguments());
  // A null ratio leaves the key out, so that case tests the default and not a null value.
  const auto capture = [&](Value ratio) {
    Value arguments = identity();
    if (!ratio.is_null()) arguments["pixelRatio"] = std::move(ratio);
    return web("capture", std::move(arguments))->error;
  };
  EXPECT_EQ(capture(Value()),
            "web_preview_not_ready: The web preview must finish loading before capture.");
  engine->pages.front()->finish();
  const std::string range =
      "invalid_web_preview_request: Web preview pixel ratio must be between 1 and 3.";
  struct Case {
    Value ratio;
    std::string error;
  };
  // NaN compares false with both limits, so a check that asks whether the ratio is below 1 or
  // above 3 would let it through. Text and booleans get an error of their own, even for "2", which
  // would be in range as a number.
  const std::vector<Case> cases = {
      {0.5, range},
      {3.5, range},
      {0, range},
      {std::numeric_limits<double>::quiet_NaN(), range},
      {std::numeric_limits<double>::infinity(), range},
      {"2", "invalid_web_preview_request: Web preview pixel ratio must be numeric."},
      {true, "invalid_web_preview_request: Web preview pixel ratio must be numeric."},
  };
  for (const Case& c : cases) EXPECT_EQ(capture(c.ratio), c.error) << c.ratio.dump();
  // The bad ratios were refused before the window was asked for a picture.
  EXPECT_TRUE(engine->windows.front()->captures.empty());
  // 1 and 3 themselves are taken, and an absent ratio is 1.
  capture(1);
  capture(3);
  capture(Value());
  // The three captures wait for the page to have drawn before they reach the window. Answering all
  // probes lets them through, in the order they were asked.
  engine->pages.front()->paints();
  std::vector<double> asked;
  for (const auto& pending : engine->windows.front()->captures) asked.push_back(pending.pixelRatio);
  EXPECT_THAT(asked, ::testing::ElementsAre(1.0, 3.0, 1.0));
}

TEST_F(WebPreviewWindowsTest, ACaptureRestoresTheViewportAndIsAnsweredOnceByTheFirstOutcome) {
  web("open", openArguments());
  // References are enough here: the engine's lists own both objects, so they stay valid after the
  // window is closed further down.
  ScriptedPage& page = *engine->pages.front();
  ScriptedWindow& window = *engine->windows.front();
  page.finish();
  Value arguments = identity();
  arguments["pixelRatio"] = 2.5;

  // The page as the user left it: the declared viewport comes back first.
  page.resizedTo = QSizeF(900, 500);
  const auto first = web("capture", arguments);
  EXPECT_TRUE(window.keepsExactViewport);
  // The size comes from the viewport declared at the open, 1280 + 84 by 720 + 20, and not from the
  // 900 by 500 the user left.
  EXPECT_EQ(window.contentSize, QSizeF(1364, 740));
  // The picture is taken once the page has drawn: it is asked again until it has.
  page.answerProbe(false);
  // After a page that has not drawn, the next probe comes within 16 ms. The window has still not
  // been asked for a picture.
  advance(16ms);
  flushEvents();
  EXPECT_TRUE(window.captures.empty());
  page.answerProbe(true);
  const auto second = web("capture", arguments);
  page.paints();
  ASSERT_EQ(window.captures.size(), 2u);
  EXPECT_EQ(window.captures[0].pixelRatio, 2.5);

  // Each capture is answered on its own.
  const QByteArray png = samplePng();
  // The second capture is answered first. This shows that a result goes to the call it belongs to
  // and not to the oldest one waiting.
  window.captures[1].done(png);
  flushEvents();
  ASSERT_TRUE(second->done);
  ASSERT_TRUE(second->value.is_binary()) << second->value.dump();
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(second->value.get_binary().data()),
                       static_cast<qsizetype>(second->value.get_binary().size())),
            png);
  EXPECT_FALSE(first->done);
  // No picture at all is reported as an invalid one, so the call still ends.
  window.captures[0].done(std::nullopt);
  flushEvents();
  EXPECT_EQ(first->error,
            "web_preview_capture_invalid: WebKit did not return a valid PNG screenshot.");

  // A page that has not drawn within 3 s (a hidden one) is taken as it is; no picture within 15 s:
  // the time-out answers, and the late picture answers nothing.
  const auto slow = web("capture", arguments);
  page.answerProbe(false);
  // Reaches the 3 s limit for drawing. The probe that is answered false after it no longer holds
  // the capture back.
  advance(3s);
  flushEvents();
  page.answerProbe(false);
  ASSERT_EQ(window.captures.size(), 3u);
  // The 15 s run from the request and include the wait for drawing: 3 + 11 = 14 leaves the call
  // open, and one more second ends it.
  advance(11s);
  flushEvents();
  EXPECT_FALSE(slow->done);
  advance(1s);
  flushEvents();
  EXPECT_EQ(slow->error,
            "web_preview_capture_timeout: The web preview did not finish its screenshot.");
  window.captures[2].done(png);
  flushEvents();
  EXPECT_EQ(slow->error,
            "web_preview_capture_timeout: The web preview did not finish its screenshot.");

  // A window closed while it captures answers with its close.
  const auto closing = web("capture", arguments);
  page.paints();
  // Closing answers the capture at once, ahead of its time-out. The picture that arrives
  // afterwards finds nobody waiting.
  window.userCloses();
  flushEvents();
  EXPECT_EQ(closing->error, "web_preview_window_closed: The web preview window was closed.");
  window.captures[3].done(png);
  advance(15s);
  flushEvents();
  // After a further 15 s no timer may be left, neither a time-out of an answered capture nor a
  // probe that keeps asking a closed page.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(WebPreviewWindowsTest, TheScreenshotButtonCapturesAtTheWindowsRatioAndSaysWhereItWent) {
  const TempDir temp;
  ScopedEnvironment environment;
  // The Desktop has to exist, because it is not created when missing and the feedback below
  // expects it as the folder.
  std::filesystem::create_directories(temp / "home" / "Desktop");
  environment.set("HOME", (temp / "home").string());
  environment.set("XDG_CONFIG_HOME", (temp / "config").string());
  environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (temp / "support").string());
  web("open", openArguments());
  ScriptedWindow& window = *engine->windows.front();

  // Before the page has loaded, the button says why there is no picture.
  ASSERT_TRUE(window.screenshotHandler);
  // The press goes through the handler the service installed at the open. The refusal reaches the
  // window's feedback, since there is no channel call to answer.
  window.screenshotHandler();
  flushEvents();
  EXPECT_THAT(window.screenshotFeedback,
              ::testing::ElementsAre(
                  "failed: The web preview must finish loading before capture."));

  engine->pages.front()->finish();
  // Cleared so that the wait below ends on the new feedback and not on the refusal already in the
  // list.
  window.screenshotFeedback.clear();
  window.screenshotHandler();
  flushEvents();
  engine->pages.front()->paints();
  ASSERT_EQ(window.captures.size(), 1u);
  // The ratio comes from the window's devicePixelRatio, not from the default of 1 that the channel
  // call uses.
  EXPECT_EQ(window.captures[0].pixelRatio, 2.0);
  window.captures[0].done(samplePng());
  // The file is saved off the GUI thread, in real time that the manual clock does not control, so
  // the test spins the event loop until the feedback arrives.
  ASSERT_TRUE(spinUntil([&] { return !window.screenshotFeedback.empty(); }));
  EXPECT_THAT(window.screenshotFeedback.front(),
              ::testing::StartsWith("saved Shop-Preview-"));
  // Matches with or without the copied mark at the end, so the check does not depend on a
  // clipboard.
  EXPECT_THAT(window.screenshotFeedback.front(), ::testing::HasSubstr(".png in Desktop"));
  std::size_t saved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp / "home" / "Desktop")) {
    saved += entry.path().extension() == ".png" ? 1 : 0;
  }
  // One file for two presses: the press before the load wrote none.
  EXPECT_EQ(saved, 1u);
}

}  // namespace web_preview_windows_test
}  // namespace trevix::test

// The library's side of the native preview browser view over a channel hub with a stand-in for
// the program's view: whether the view is there, its calls and their failures, and its events
// reaching the browser's state only while it listens.

#include "preview/screens/preview_browser_controller.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/value.h"
#include "preview/screens/browser_state.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace preview_browser_controller_test {

using ::testing::ElementsAre;

// The channel of the view with id 7. It has to match the name the controller builds from the id it
// is given, or the handler and the controller would never meet.
constexpr const char* kView = "velmora/preview-browser/7";

// Joins the controller to an in-process hub: serveView() plays the program's end and logs what it
// is asked, and tell() sends events the other way. Tests that leave out serveView() see a program
// without the view.
class PreviewBrowserControllerTest : public ManualClockTest {
 protected:
  // The program's view: records each call; "evaluate" answers its script's length, "load" of a
  // file address refuses it as the view does.
  void serveView() {
    // The handler holds its own reference to the log, so it does not depend on the fixture's
    // lifetime.
    hub->setMethodHandler(kView, [calls = calls](std::string method,
                                                 Value argument) -> QCoro::Task<Value> {
      calls->push_back(method + (argument.is_null() ? "" : " " + argument.dump()));
      if (method == "load" && argument.get<std::string>().starts_with("file:")) {
        throw ChannelError("invalid-url", "Preview address is invalid.");
      }
      if (method == "evaluate") co_return Value(argument.get<std::string>().size());
      co_return Value();
    });
  }
  // The view tells the library an event, as the program's view does.
  void tell(const std::string& method, Value argument = Value()) {
    try {
      runTask(MethodChannel(*hub, kView, ChannelEnd::library).invokeMethod(method, std::move(argument)));
    } catch (const MissingChannelHandler&) {
      // Counted instead of failing the test, so a test can check that nobody listens. Other errors
      // from the library's handler still pass through runTask and fail the test.
      ++unheard;
    }
  }

  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  int unheard = 0;
};

TEST_F(PreviewBrowserControllerTest, TheViewIsAvailableOnlyWhenThePluginSaysSo) {
  // With no handler on the plugin channel the answer is a plain false; the missing handler must
  // not surface as an exception.
  EXPECT_FALSE(runTask(PreviewBrowserController::isAvailable(hub))) << "no plugin";
  struct Case {
    Value answer;
    bool available;
  };
  // Only a real boolean true counts. A null and the text "yes" must both read as false without a
  // conversion error. Each pass sets the handler anew on the same channel.
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{Value(), false},
                        Case{"yes", false}}) {
    hub->setMethodHandler(PreviewBrowserController::kPluginChannel,
                          [answer = c.answer](std::string, Value) -> QCoro::Task<Value> {
                            co_return answer;
                          });
    EXPECT_EQ(runTask(PreviewBrowserController::isAvailable(hub)), c.available) << c.answer.dump();
  }
  hub->setMethodHandler(PreviewBrowserController::kPluginChannel,
                        [](std::string, Value) -> QCoro::Task<Value> {
                          throw ChannelError("storage", "Preview storage is unavailable.");
                          // Never reached, but the co_return makes this lambda a coroutine, so the
                          // error above travels in the returned task.
                          co_return Value();
                        });
  // A plugin that answers with an error is not the same as no plugin: the error passes to the
  // caller and is not turned into false.
  EXPECT_THROW(runTask(PreviewBrowserController::isAvailable(hub)), ChannelError);
}

TEST_F(PreviewBrowserControllerTest, CallsGoToTheViewAndOnlyLoadsAndScriptsFailLoudly) {
  const auto controller = std::make_shared<PreviewBrowserController>(hub, 7);
  EXPECT_EQ(controller->channelName(), kView);
  // A program without the view: the quiet calls are ignored, the others fail.
  controller->setPageZoom(2);
  controller->setPhotoAccessEnabled(true);
  // Gives the two quiet calls time to run and meet the missing handler. Their failure must stay
  // inside the controller, since no task was returned that could carry it.
  flushEvents();
  EXPECT_THROW(runTask(controller->loadRequest("http://127.0.0.1:5173/")), MissingChannelHandler);

  serveView();
  runTask(controller->loadRequest("http://127.0.0.1:5173/"));
  EXPECT_EQ(runTask(controller->evaluate("1+1")), Value(3));
  // There is no separate call for this on the channel: it reaches the view as evaluate and the
  // reply is dropped.
  runTask(controller->runJavaScript("x()"));
  controller->setPageZoom(1.5);
  controller->setPhotoAccessEnabled(false);
  flushEvents();
  EXPECT_THROW(runTask(controller->loadRequest("file:///etc/passwd")), ChannelError);
  controller->close();
  // A second close must do nothing; the list below allows only one dispose.
  controller->close();
  flushEvents();
  // The exact order matters. The zoom of 2 and the first photo access call are absent because no
  // view was served then, and the refused file load is present because it is logged first.
  EXPECT_THAT(*calls, ElementsAre("load \"http://127.0.0.1:5173/\"", "evaluate \"1+1\"",
                                  "evaluate \"x()\"", "pageZoom 1.5", "photoAccessEnabled false",
                                  "load \"file:///etc/passwd\"", "dispose"));
}

TEST_F(PreviewBrowserControllerTest, EventsReachTheBrowserWhileItListens) {
  // nativeAvailable answers true without the plugin channel, so this test depends only on the
  // view's channel.
  const auto browser = BrowserState::create(
      {.clock = &clock, .nativeAvailable = []() -> QCoro::Task<bool> { co_return true; }},
      {.url = "http://127.0.0.1:5173/", .interactive = true}, {});
  browser->start();
  // The availability answer arrives through a task, so the browser knows that it may use the
  // native surface only after the events have run.
  flushEvents();
  ASSERT_TRUE(browser->usesNativeSurface());
  serveView();
  const auto controller = std::make_shared<PreviewBrowserController>(hub, 7);
  // Listening starts before the surface is attached, so the view's events already have a receiver
  // when the browser begins to call it.
  controller->listen(browser);
  browser->attachSurface(controller);
  flushEvents();
  EXPECT_THAT(*calls, ::testing::Contains("photoAccessEnabled true"));

  tell("started", "http://127.0.0.1:5173/");
  EXPECT_TRUE(browser->loading());
  EXPECT_EQ(browser->activeNavigationUrl(), "http://127.0.0.1:5173/");
  tell("failed", "The Preview browser stopped.");
  // Accepts any one of the three signs of a failure, so the test does not fix whether the browser
  // recovers by itself or shows the failure.
  EXPECT_TRUE(browser->failureMessage().has_value() || browser->recovering() ||
              browser->failureKind().has_value());
  // An unknown event must be taken quietly. If it were treated as unheard, the count checked below
  // would be 2 and not 1.
  tell("somethingElse");

  controller->close();
  tell("started", "http://127.0.0.1:5173/late");
  EXPECT_EQ(unheard, 1) << "no one listens after close";
  // Still the address from before the close; the late event did not get through.
  EXPECT_EQ(browser->activeNavigationUrl(), "http://127.0.0.1:5173/");
  browser->dispose();
}

}  // namespace preview_browser_controller_test
}  // namespace trevix::test

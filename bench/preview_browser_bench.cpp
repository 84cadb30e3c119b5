// The web preview window's capture and screenshot and the embedded preview browser's load, in the
// real browser engine on an Xvfb server of its own against a loopback page. A timed program, not
// a test.
//
//   trevix_preview_browser_bench [--rounds N]   (default: 10)
//
// Capture: a 1280 x 720 page at pixel ratio 2, from the call to its PNG. Screenshot: that PNG
// saved in a temporary Desktop, read back and verified. Browser view: "load" to "finished" of a
// loopback page in a view whose profile an earlier view already used.

#include "bench_support.h"
#include "browser/preview_browser_views.h"
#include "web/preview_startup_windows.h"
#include "web/quick_preview_windows.h"
#include "web/web_preview_screenshot.h"
#include "web/web_preview_windows.h"

#include "base/async/post.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/channels/platform_views.h"
#include "base/clock.h"
#include "base/value.h"
#include "host/web/web_engine_start.h"
#include "support/run_task.h"
#include "test_upstream.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Times three operations in turn and prints each one's median and worst time against a goal. A
// single channel hub carries the calls to the preview window service and later to the embedded
// browser views, and one loopback upstream serves the page both load. The order matters: the last
// capture's PNG is the input of the screenshot stage, and the preview windows are shut down before
// the browser views are made.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

namespace {

using namespace std::chrono_literals;
using trevix::Value;
using Steady = std::chrono::steady_clock;
using trevix::bench::millisecondsSince;

// Takes the samples by value, so sorting leaves the caller's vector in the order measured. At
// least one sample is required, for the middle element and for back(). With an even count the
// upper middle is used: of 10 samples, index 5, the sixth smallest. Only the median decides
// between "ok" and "OVER"; the worst is just printed.
void report(const char* what, std::vector<double> samples, double goal) {
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  std::printf("%-44s median %8.1f ms  worst %8.1f ms  goal %5.0f ms  %s\n", what, median,
              samples.back(), goal, median <= goal ? "ok" : "OVER");
}

// Answers every path alike. The exchange is held by value, so it stays alive in the coroutine
// while end() is awaited.
QCoro::Task<void> servePage(std::shared_ptr<trevix::HttpServerExchange> exchange) {
  exchange->setStatus(200);
  exchange->addHeader("content-type", "text/html");
  co_await exchange->end(
      "<!doctype html><html><body style='margin:0;background:linear-gradient(#0a8,#08a)'>"
      "<h1>Preview</h1></body></html>");
}

// Builds the arguments of both "open" and "capture", so the two calls carry the same identity and
// viewport; only "open" passes a url.
Value identity(const std::string& url = "") {
  return Value{{"identity",
                {{"instanceId", "bench"},
                 {"organizationId", "org"},
                 {"projectId", "p"},
                 {"surfaceId", "web"},
                 {"sourceRevision", "r"}}},
               {"presentation", "desktop"},
               {"url", url},
               {"viewportWidth", 1280},
               {"viewportHeight", 720}};
}

}  // namespace

int main(int argc, char** argv) {
  // Declared first so that the display outlives everything drawn on it, as it is destroyed only
  // after benchMain has returned.
  const trevix::test::XvfbServer server;
  if (server.display().empty()) {
    std::fprintf(stderr, "no Xvfb: %s\n", server.failure().c_str());
    return 1;
  }
  trevix::test::startWebEngineOn(server);
  return trevix::bench::benchMain<QGuiApplication>(argc, argv, "trevix_preview_browser_bench",
                                                   {.rounds = 10}, [](auto arguments) {
    const int rounds = arguments.rounds;
    // The upstream, the windows, the service and the views are all given this clock, so it is
    // declared before them and destroyed after them.
    trevix::SystemClock clock;
    trevix::test::TestUpstream upstream(clock);
    upstream.respond(servePage);
    const std::string page = upstream.address() + "/";
    auto hub = std::make_shared<trevix::ChannelHub>();
    auto windows = std::make_shared<trevix::QuickPreviewWindows>(clock);
    auto startup = trevix::PreviewStartupWindows::create(windows);
    auto service = trevix::WebPreviewWindows::create(clock, windows, startup);
    service->registerOn(hub);
    const trevix::MethodChannel channel(*hub, trevix::WebPreviewWindows::kChannel);
    trevix::test::runTask(channel.invokeMethod("open", identity(page)), 60s);
    // The condition is never true, so this runs the event loop for the full second, giving the
    // page time to settle before the first timed capture.
    trevix::test::spinUntil([] { return false; }, 1s);

    std::vector<double> captures;
    QByteArray png;
    Value asked = identity();
    // At ratio 2 the 1280 x 720 viewport asks for 2560 x 1440 pixels.
    asked["pixelRatio"] = 2;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Steady::now();
      const Value answer = trevix::test::runTask(channel.invokeMethod("capture", asked), 60s);
      captures.push_back(millisecondsSince(start));
      // Copies the bytes, because the answer they belong to ends with this round. The copy comes
      // after the sample is taken and so is not timed.
      png = QByteArray(reinterpret_cast<const char*>(answer.get_binary().data()),
                       static_cast<qsizetype>(answer.get_binary().size()));
    }
    report("capture 1280 x 720 at ratio 2", captures, 300);

    const trevix::bench::TemporaryRoot temporary("preview-browser");
    const std::filesystem::path& home = temporary.path();
    std::filesystem::create_directories(home / "Desktop");
    // Both variables are set before the writer is created. The config home moves too because the
    // XDG user-dirs.dirs file there can name a Desktop outside HOME.
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / "config").string()));
    const auto writer = trevix::savingScreenshotFileWriter();
    std::vector<double> saves;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Steady::now();
      trevix::writeVerifiedScreenshot(png, "Bench", *writer);
      saves.push_back(millisecondsSince(start));
    }
    report("screenshot saved and verified", saves, 500);
    service->shutdown();
    startup->shutdown();

    QQmlEngine engine;
    QQuickWindow window;
    window.resize(800, 600);
    window.show();
    // Declared after the engine and the window, so the views are destroyed before either.
    trevix::PreviewBrowserViews views({.engine = &engine, .clock = &clock, .hub = hub});
    std::vector<double> loads;
    // Runs one pass more than asked, since pass 0 is not recorded: 10 rounds make 11 passes and 10
    // samples.
    for (int round = 0; round <= rounds; ++round) {
      const auto made = hub->platformViews().create(trevix::PreviewBrowserViews::kViewType,
                                                    Value{{"profile", "bench"}});
      auto* item = qobject_cast<QQuickItem*>(made->view);
      item->setParentItem(window.contentItem());
      item->setSize(QSizeF(800, 600));
      // Each view has a channel of its own, told apart by its view id.
      const std::string name = "velmora/preview-browser/" + std::to_string(made->viewId);
      bool finished = false;
      // Set before "load" is sent, so that an early "finished" is not missed.
      trevix::MethodChannel(*hub, name).setMethodCallHandler(
          [&finished](std::string method, Value) -> QCoro::Task<Value> {
            if (method == "finished") finished = true;
            co_return Value();
          });
      const auto start = Steady::now();
      trevix::test::runTask(trevix::MethodChannel(*hub, name).invokeMethod("load", page), 60s);
      trevix::test::spinUntil([&finished] { return finished; }, 60s);
      // The first view makes the profile; the others use it.
      if (round > 0) loads.push_back(millisecondsSince(start));
      // The handler refers to this pass's local flag, so it is removed before the flag goes out of
      // scope and before the view is released.
      trevix::MethodChannel(*hub, name).setMethodCallHandler(nullptr);
      hub->platformViews().release(trevix::PreviewBrowserViews::kViewType, made->viewId);
    }
    report("browser view load to finished (used profile)", loads, 500);
    return 0;
  });
}

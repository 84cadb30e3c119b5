// The web preview and startup windows in the real browser engine, timed on the real clock as the
// library drives them through its two bridges: open → the startup window shown (its open answered
// and the window exposed), then → the web preview's open answered once a loopback page has loaded
// in the same window, first with a profile that is new to the process and then, closed and opened
// again, with the one it used; and the resident memory each open web preview window adds, with
// several open at once. Needs an X display (run it under xvfb-run).
//
//   trevix_web_preview_window_bench [--rounds N] [windows]    (default: 7 rounds, 4 windows)
//
// Goals: startup window shown ≤ 300 ms; open answered ≤ 1.5 s with a new profile, ≤ 500 ms with
// a used one.
//
// On the 15-core development machine under a load average of about 25 (Release, Xvfb, no GPU),
// a page of 200 paragraphs: startup window shown 84 ms (78 ms reopened), open answered 169 ms
// with a new profile and 175 ms with the used one, 16 MiB per open web preview window.

#include "bench_support.h"
#include "test_upstream.h"

#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "host/webengine/web_engine_setup.h"
#include "models/rivu_live_preview_request.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_handle.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "preview/windows/web_preview_window_bridge.h"
#include "web/preview_startup_windows.h"
#include "web/quick_preview_windows.h"
#include "web/web_preview_windows.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtQml/QQmlExtensionPlugin>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

namespace trevix {
namespace {

std::int64_t residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// A page of a web build's size class: some text, styles and a script that runs at load.
std::string page() {
  std::string body =
      "<!doctype html><html><head><style>p{font:16px sans-serif}</style></head>"
      "<body><script>document.title='bench';</script>";
  for (int line = 0; line < 200; ++line) body += "<p>Line " + std::to_string(line) + "</p>";
  return body + "</body></html>";
}

struct Bench {
  Bench() {
    startup->registerOn(hub);
    service->registerOn(hub);
    server.respond(test::TestUpstream::answer(200, {{"content-type", "text/html"}}, page()));
  }
  ~Bench() {
    service->shutdown();
    startup->shutdown();
    bench::settle();
  }

  SystemClock clock;
  test::TestUpstream server{clock};
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<QuickPreviewWindows> windows = std::make_shared<QuickPreviewWindows>(clock);
  std::shared_ptr<PreviewStartupWindows> startup = PreviewStartupWindows::create(windows);
  std::shared_ptr<WebPreviewWindows> service = WebPreviewWindows::create(clock, windows, startup);
  PreviewStartupWindowBridge startupBridge{*hub, clock, nullptr};
  WebPreviewWindowBridge webBridge{*hub};
};

struct Opened {
  double shown = 0;
  double answered = 0;
};

struct Preview {
  RuntimeAdapterContext context;
  RuntimeHandle handle;
  std::string key;
};

Preview preview(const std::string& instance) {
  Preview made;
  made.context.instance.organizationId = "org";
  made.context.instance.projectId = "bench";
  made.context.surface.id = "web";
  made.handle.instanceId = instance;
  made.handle.sourceRevision = "rev-1";
  made.key = instance + ":phone";
  return made;
}

bool anExposedWindow() {
  for (const QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->isExposed()) return true;
  }
  return false;
}

// As one launch of the library does it: the startup window, then the page handed into it.
Opened open(Bench& bench, const Preview& shown) {
  Opened timings;
  const auto started = std::chrono::steady_clock::now();
  bench::awaitTask(bench.startupBridge.open({.key = shown.key,
                                             .presentation = "phone",
                                             .projectName = "Bench",
                                             .surfaceName = "Phone",
                                             .width = 390,
                                             .height = 844}));
  QEventLoop loop;
  while (!anExposedWindow()) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (bench::millisecondsSince(started) > 30'000) {
      throw std::runtime_error("the startup window was never shown");
    }
  }
  timings.shown = bench::millisecondsSince(started);
  bench::awaitTask(
      bench.startupBridge.update(shown.key, RivuPreviewStartupPhase::configuringSurface));
  bench::awaitTask(bench.webBridge.open(shown.context, shown.handle, bench.server.address() + "/",
                                        "phone",
                                        {.startupWindowKey = shown.key, .projectName = "Bench"}));
  timings.answered = bench::millisecondsSince(started);
  bench::awaitTask(bench.startupBridge.update(shown.key, RivuPreviewStartupPhase::ready));
  bench::awaitTask(bench.startupBridge.close(shown.key));
  return timings;
}

void close(Bench& bench, const Preview& shown) {
  bench::awaitTask(bench.webBridge.closeAll(shown.context, shown.handle, "phone"));
  bench::settle();
}

int run(int argc, char** argv) {
  const bench::RoundsAndFiles options =
      bench::roundsAndFiles(argc, argv, {.rounds = 7, .files = 4});
  Bench bench;
  std::vector<double> shownNew, answeredNew, shownUsed, answeredUsed;
  for (int round = 0; round < options.rounds; ++round) {
    const Preview shown = preview("bench-" + std::to_string(round));
    const Opened first = open(bench, shown);
    close(bench, shown);
    const Opened again = open(bench, shown);
    close(bench, shown);
    shownNew.push_back(first.shown);
    answeredNew.push_back(first.answered);
    shownUsed.push_back(again.shown);
    answeredUsed.push_back(again.answered);
  }
  std::printf(
      "open → startup window shown (goal ≤ 300 ms): median %.1f ms (new profile), "
      "%.1f ms (used profile), over %d rounds\n",
      bench::median(shownNew), bench::median(shownUsed), options.rounds);
  std::printf(
      "open → answered, page loaded (goal ≤ 1500 ms new, ≤ 500 ms used): median %.1f ms "
      "with a new profile, %.1f ms with a used one\n",
      bench::median(answeredNew), bench::median(answeredUsed));

  // Memory: several web preview windows open at once, each with a page loaded.
  bench::settle();
  const std::int64_t before = residentKilobytes();
  std::vector<Preview> kept;
  for (int index = 0; index < options.files; ++index) {
    kept.push_back(preview("kept-" + std::to_string(index)));
    open(bench, kept.back());
  }
  bench::settle();
  const std::int64_t after = residentKilobytes();
  std::printf("memory per web preview window: %.1f MiB (%d windows, resident %.1f → %.1f MiB)\n",
              static_cast<double>(after - before) / 1024.0 / options.files, options.files,
              static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0);
  for (const Preview& shown : kept) close(bench, shown);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr,
                 "trevix_web_preview_window_bench: no X display (run it under "
                 "xvfb-run)\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
  }
  trevix::prepareWebEngine();
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  return trevix::bench::guardedMain("trevix_web_preview_window_bench",
                                    [&] { return trevix::run(argc, argv); });
}

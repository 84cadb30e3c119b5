// The preview screens in the real browser engine (a timed program, not a test), on an Xvfb server
// of its own when there is one (else offscreen), against a loopback page that stands for the
// project's running preview:
//  - the Preview tab opened for a project whose runtime already runs: from opening it to the first
//    frame after the page is ready (goal: within 1.5 s);
//  - the fullscreen preview, once prepared: shown, and hidden again, each to its first frame, the
//    overlay and its page kept (goal: within 100 ms each).
//
//   trevix_preview_screens_bench [--rounds N]     (default: 5)
//
// Last figures (Release, Xvfb, 15 cores shared with other builds, load 3-4, three runs): the
// Preview tab's first frame of the page 21.6 to 24.8 ms (median of 5, slowest 43 to 67 ms; the
// run's first page, which also starts the browser engine, 222 to 232 ms); the fullscreen preview
// shown 23.6 to 28.6 ms (slowest 32 to 42 ms) and hidden 17.9 to 23.8 ms (slowest 29 to 32 ms),
// medians of 10.

#include "base/async/post.h"
#include "base/clock.h"
#include "host/web/web_engine_start.h"
#include "preview/views/fullscreen_project_preview.h"
#include "preview/views/preview_dismiss_hint_sheet.h"
#include "preview/views/right_panel_preview.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"
#include "test_upstream.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)

extern "C" int __lsan_is_turned_off() {
  return 1;
}

namespace trevix {
namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta name='viewport' content='width=device-width'></head>"
    "<body style='margin:0;background:#e9f3ee;font:32px sans-serif'><h1>Shop</h1>"
    "<p>The project's running preview.</p></body></html>";

const char* const kPanel = R"qml(
  import QtQuick
  import Quilm
  import TrevixPreview
  AppTheme {
    palette: Quilm.lightPalette
    RightPanelPreview { anchors.fill: parent; scope: benchPanel; shown: true; interactive: true }
    Loader {
      id: overlay
      anchors.fill: parent
      active: benchPanel.fullscreen !== null
      sourceComponent: FullscreenProjectPreview {
        preview: benchPanel.fullscreen; metrics: benchPanel.metrics; cover: overlay
      }
    }
  })qml";

QCoro::Task<std::string> answerWith(std::string address) {
  co_return address;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the loop until `done`, then until the window's next frame; milliseconds since `timer`
// started, or -1 after 30 s.
double untilFrameAfter(QQuickWindow& window, const QElapsedTimer& timer,
                       const std::function<bool()>& done) {
  bool swapped = false;
  bool armed = false;
  const QMetaObject::Connection connection =
      QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
        if (armed) swapped = true;
      });
  QEventLoop loop;
  const QDeadlineTimer deadline(30'000);
  while (!swapped && !deadline.hasExpired()) {
    if (!armed && done()) {
      armed = true;
      window.update();
    }
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  QObject::disconnect(connection);
  return swapped ? static_cast<double>(timer.nsecsElapsed()) / 1e6 : -1;
}

// Leaves the fullscreen preview as a user does: the reminder that opens over a page made ready in
// a showing (always, with no stored preferences) first answered "remind me next time", since
// nothing under it takes input; then the exit sheet's confirmation.
void leave(FullscreenProjectPreview& fullscreen) {
  auto* hint = qobject_cast<PreviewDismissHintSheet*>(fullscreen.hint());
  if (hint && hint->isOpen()) hint->answer(QString());
  fullscreen.requestClose();
  fullscreen.answerExit(true);
}

void report(const char* what, const std::vector<double>& figures, double goal) {
  std::printf("%s: %.1f ms (median of %zu, first %.1f ms, slowest %.1f ms; goal %.0f ms)\n", what,
              median(figures), figures.size(), figures.empty() ? 0 : figures.front(),
              figures.empty() ? 0 : *std::max_element(figures.begin(), figures.end()), goal);
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const trevix::test::XvfbServer server;
  trevix::test::startWebEngineOn(server);
  using namespace trevix;
  {
    QGuiApplication app(argc, argv);
    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));
    SystemClock clock;
    const auto resolver = std::make_shared<AppStringResolver>();
    test::TestUpstream page(clock);
    page.respond(test::TestUpstream::answer(200, {{"content-type", "text/html"}}, kPage));
    const std::string address = page.address() + "/";
    {
      QQmlEngine engine;
      QuilmServices::Options options;
      options.clock = &clock;
      options.appearance.watchPortal = false;
      options.resolver = resolver;
      QuilmServices::install(engine, std::move(options));
      RightPanelPreview panel({.clock = &clock,
                               .resolver = resolver,
                               .prepareLink = [address](std::string) {
                                 return answerWith(address);
                               }});
      engine.rootContext()->setContextProperty(QStringLiteral("benchPanel"), &panel);
      QQuickWindow window;
      QQmlComponent component(&engine);
      component.setData(kPanel, QUrl(QStringLiteral("qrc:/bench/PreviewScreens.qml")));
      std::unique_ptr<QObject> root(component.create());
      if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
      }
      auto* item = qobject_cast<QQuickItem*>(root.get());
      window.resize(420, 860);
      item->setParentItem(window.contentItem());
      item->setSize(QSizeF(420, 860));
      window.show();

      // Each round a project of its own: a new panel provider, browser and page.
      std::vector<double> opened;
      for (int round = 0; round <= rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        panel.setProjectId(QStringLiteral("project-%1").arg(round));
        const double ms = untilFrameAfter(window, timer, [&] {
          QObject* browser = panel.browser();
          return panel.stage() == QStringLiteral("ready") && browser &&
                 !browser->property("showsLoading").toBool();
        });
        if (ms < 0) {
          std::fprintf(stderr, "the page was not ready within 30 s (%s)\n",
                       qPrintable(panel.stage()));
          return 1;
        }
        // The first round also starts the browser engine's processes: reported apart.
        if (round == 0) {
          std::printf("Preview tab, first page of the run (engine start-up): %.1f ms\n", ms);
        } else {
          opened.push_back(ms);
        }
      }
      report("Preview tab opened, runtime running -> first frame of the page", opened, 1500);

      // Prepared once (its link and page), then shown and hidden.
      panel.openFullscreen();
      auto* fullscreen = qobject_cast<FullscreenProjectPreview*>(panel.fullscreen());
      if (!fullscreen) return 1;
      auto* hint = qobject_cast<PreviewDismissHintSheet*>(fullscreen->hint());
      QElapsedTimer prepared;
      prepared.start();
      if (untilFrameAfter(window, prepared, [&] {
            return !fullscreen->loadingShown() && hint && hint->isOpen();
          }) < 0) {
        std::fprintf(stderr, "the fullscreen page and its reminder were not shown within 30 s\n");
        return 1;
      }
      leave(*fullscreen);
      std::vector<double> shown;
      std::vector<double> hidden;
      for (int round = 0; round < std::max(rounds, 10); ++round) {
        QElapsedTimer hide;
        QElapsedTimer show;
        show.start();
        panel.openFullscreen();
        shown.push_back(untilFrameAfter(window, show, [&] { return fullscreen->shown(); }));
        hide.start();
        leave(*fullscreen);
        hidden.push_back(untilFrameAfter(window, hide, [&] { return !fullscreen->shown(); }));
        // A step that never came would otherwise cost 30 s a round and a figure of -1.
        if (shown.back() < 0 || hidden.back() < 0) {
          std::fprintf(stderr, "the fullscreen preview was not %s within 30 s\n",
                       shown.back() < 0 ? "shown" : "hidden");
          return 1;
        }
      }
      report("fullscreen preview shown (overlay kept)", shown, 100);
      report("fullscreen preview hidden (overlay kept)", hidden, 100);
      std::fflush(stdout);
      // The pages go while the QML engine is there for the answers of their last scripts.
      panel.setProjectId(QString());
      QElapsedTimer quiet;
      quiet.start();
      QEventLoop loop;
      while (quiet.elapsed() < 600) loop.processEvents(QEventLoop::AllEvents, 20);
      root.reset();
      engine.rootContext()->setContextProperty(QStringLiteral("benchPanel"), nullptr);
    }
    finishPendingWork();
  }
  return 0;
}

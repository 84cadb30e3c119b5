// The compact window's fullscreen preview on the offscreen platform (a timed program, not a test):
// its overlay built once over a workspace-sized surface, then shown and hidden again, each to the
// next frame, with the overlay kept in between (no rebuild). The link is never answered, so the
// opening's loading surface is what shows: the figures are the overlay's own.
//
//   trevix_preview_fullscreen_bench [--rounds N]     (default: 20)
//
// Last figures (Release, offscreen, cores shared with other builds, load 30): the overlay built
// to its first frame 50.6 ms; shown to the next frame 5.0 ms (first 9.4 ms), hidden 5.9 ms (first
// 2.3 ms), medians of 20 (goal: 100 ms each).

#include "base/async/future.h"
#include "base/clock.h"
#include "bench_support.h"
#include "preview/views/fullscreen_project_preview.h"
#include "preview/views/right_panel_preview.h"
#include "quilm/engine/quilm_services.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)

namespace trevix {
namespace {

const char* const kWorkspace = R"qml(
  import QtQuick
  import Quilm
  AppTheme { palette: Quilm.lightPalette
    Item { objectName: "shell"; anchors.fill: parent
      Column { x: 16; y: 16; spacing: 12
        Repeater { model: 16
          UserMessage { width: 340; content: "Message " + index + " under the preview" } } } } })qml";

QCoro::Task<std::string> linkOf(Future<std::string> answer) {
  co_return co_await answer;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs `change`, then waits for the frame after it; milliseconds, or -1 without a frame in 30 s.
template <typename Change>
double toNextFrame(QQuickWindow& window, Change change) {
  bool swapped = false;
  const QMetaObject::Connection connection = QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window, [&swapped] { swapped = true; });
  QElapsedTimer timer;
  timer.start();
  change();
  window.update();
  QEventLoop loop;
  const QDeadlineTimer deadline(30'000);
  while (!swapped && !deadline.hasExpired()) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
  }
  QObject::disconnect(connection);
  return swapped ? static_cast<double>(timer.nsecsElapsed()) / 1e6 : -1;
}

int run(int rounds) {
  SystemClock clock;
  QQmlEngine engine;
  QuilmServices::Options options;
  options.clock = &clock;
  options.appearance.watchPortal = false;
  QuilmServices::install(engine, std::move(options));
  QQuickWindow window;
  window.resize(700, 1000);

  QQmlComponent workspace(&engine);
  workspace.setData(QByteArray(kWorkspace), QUrl(QStringLiteral("qrc:/bench/Workspace.qml")));
  std::unique_ptr<QObject> root(workspace.create());
  auto* rootItem = qobject_cast<QQuickItem*>(root.get());
  if (!rootItem) {
    std::fprintf(stderr, "%s\n", qPrintable(workspace.errorString()));
    return 1;
  }
  rootItem->setParentItem(window.contentItem());
  rootItem->setSize(QSizeF(700, 1000));
  auto* shell = rootItem->findChild<QQuickItem*>(QStringLiteral("shell"));
  window.show();
  toNextFrame(window, [] {});

  // Never answered: the preview keeps opening.
  const Completer<std::string> never;
  FullscreenProjectPreview preview(
      {.clock = &clock, .createLink = [answer = never.future()] { return linkOf(answer); }});
  std::unique_ptr<QObject> overlay;
  const double built = toNextFrame(window, [&] {
    QQmlComponent view(&engine, RightPanelPreview::fullscreenView());
    overlay.reset(view.createWithInitialProperties(
        {{QStringLiteral("preview"), QVariant::fromValue<QObject*>(&preview)},
         {QStringLiteral("metrics"), RightPanelPreview::metrics()},
         {QStringLiteral("cover"), QVariant::fromValue<QObject*>(shell)}}));
    if (!overlay) std::fprintf(stderr, "%s\n", qPrintable(view.errorString()));
  });
  if (!overlay) return 1;

  std::vector<double> shows;
  std::vector<double> hides;
  for (int round = 0; round < rounds; ++round) {
    shows.push_back(toNextFrame(window, [&] { preview.setShown(true); }));
    hides.push_back(toNextFrame(window, [&] { preview.setShown(false); }));
  }
  std::printf("fullscreen preview overlay built to its first frame: %.1f ms\n", built);
  std::printf("shown to the next frame: %.1f ms (median of %zu, first %.1f ms)\n", median(shows),
              shows.size(), shows.front());
  std::printf("hidden to the next frame, kept: %.1f ms (median of %zu, first %.1f ms)\n",
              median(hides), hides.size(), hides.front());
  overlay.reset();
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return trevix::bench::benchMain<QGuiApplication>(
      argc, argv, "trevix_preview_fullscreen_bench", {.rounds = 20},
      [](auto arguments) { return trevix::run(arguments.rounds); });
}

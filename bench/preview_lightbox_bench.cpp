// Two figures of the design system on the offscreen platform (a timed program, not a test):
//  - a preview engine started beside a running main engine: the time from creating its engine to
//    the first frame of its framed preview (a phone frame around a workspace-like surface), and
//    the resident memory each extra engine costs (measured over several engines kept alive);
//  - a 12-megapixel photo in the lightbox: from showing it to its first frame on screen.
//
//   trevix_preview_lightbox_bench [--rounds N]     (default: 5)
//
// Last figures (sanitized Debug build, offscreen, 8 cores shared with other builds, load 10–11,
// leak checks off): a preview engine's first frame 294.8 ms (first 278.9 ms); 23.7 MiB per extra
// engine (4 kept); a 12-megapixel photo's first frame in the lightbox 942.7 ms (first 708.2 ms).

#include "base/async/post.h"
#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/image/async_memory_image.h"
#include "quilm/lightbox/lightbox_image_load.h"

#include <QtCore/QBuffer>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)

namespace trevix {
namespace {

constexpr int kExtraEngines = 4;

struct BenchEngine {
  SystemClock clock;
  std::unique_ptr<QQmlEngine> engine = std::make_unique<QQmlEngine>();
  std::unique_ptr<QQuickWindow> window = std::make_unique<QQuickWindow>();
  std::unique_ptr<QObject> root;

  BenchEngine() {
    QuilmServices::Options options;
    options.clock = &clock;
    options.appearance.watchPortal = false;
    QuilmServices::install(*engine, std::move(options));
  }
  ~BenchEngine() {
    root.reset();
    window.reset();
    engine.reset();
  }

  // Shows `qml` and waits for the first frame after it; milliseconds.
  double showAndWaitForFrame(const QString& qml, int width, int height) {
    QElapsedTimer timer;
    timer.start();
    QQmlComponent component(engine.get());
    component.setData(qml.toUtf8(), QUrl(QStringLiteral("qrc:/bench/Bench.qml")));
    root.reset(component.create());
    if (!root) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      return -1;
    }
    auto* item = qobject_cast<QQuickItem*>(root.get());
    window->resize(width, height);
    item->setParentItem(window->contentItem());
    item->setSize(QSizeF(width, height));
    bool swapped = false;
    // Disconnected before returning: later frames must not write to this frame's flag.
    const QMetaObject::Connection connection = QObject::connect(
        window.get(), &QQuickWindow::frameSwapped, window.get(), [&swapped] { swapped = true; });
    window->show();
    QEventLoop loop;
    const QDeadlineTimer deadline(30'000);
    while (!swapped && !deadline.hasExpired()) {
      loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    }
    QObject::disconnect(connection);
    if (!swapped) {
      std::fprintf(stderr, "no frame within 30 s\n");
      return -1;
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
  }
};

long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

const char* const kFramedPreview = R"qml(
  import QtQuick
  import Quilm
  import TrevixDeviceFrame
  AppTheme { palette: Quilm.darkPalette
    TrevixDeviceFrame { anchors.centerIn: parent; chromeColor: AppTheme.palette.text
      Rectangle { anchors.fill: parent; color: AppTheme.palette.background
        Column { y: DeviceScreen.paddingTop; x: 16; spacing: 12
          Repeater { model: 12
            UserMessage { width: 370; content: "Message " + index + " of the preview" } } } } } })qml";

QByteArray twelveMegapixelJpeg() {
  QImage photo(4000, 3000, QImage::Format_RGB32);
  QPainter painter(&photo);
  for (int band = 0; band < 30; ++band) {
    painter.fillRect(0, band * 100, 4000, 100, QColor::fromHsv(band * 12, 160, 200));
  }
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  photo.save(&buffer, "JPG", 90);
  return bytes;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  using namespace trevix;
  {
    // The main engine runs throughout; preview engines start beside it.
    BenchEngine mainEngine;
    mainEngine.showAndWaitForFrame(QString::fromLatin1(kFramedPreview), 600, 1000);
    std::vector<double> firstFrames;
    std::vector<std::unique_ptr<BenchEngine>> kept;
    const long before = residentKiB();
    for (int i = 0; i < std::max(rounds, kExtraEngines); ++i) {
      auto preview = std::make_unique<BenchEngine>();
      firstFrames.push_back(
          preview->showAndWaitForFrame(QString::fromLatin1(kFramedPreview), 600, 1000));
      if (static_cast<int>(kept.size()) < kExtraEngines) kept.push_back(std::move(preview));
    }
    const long after = residentKiB();
    std::printf(
        "preview engine beside the main one: first frame %.1f ms (first %.1f ms, median of %zu)\n",
        median(firstFrames), firstFrames.front(), firstFrames.size());
    std::printf("memory per extra engine: %.1f MiB (%d engines kept)\n",
                static_cast<double>(after - before) / 1024.0 / kExtraEngines, kExtraEngines);
  }
  {
    const QByteArray photo = twelveMegapixelJpeg();
    std::vector<double> frames;
    for (int round = 0; round < rounds; ++round) {
      BenchEngine engine;
      const std::string id = "photo-" + std::to_string(round);
      QuilmServices::of(*engine.engine)
          .memoryImages()
          ->registerImage(
              AsyncMemoryImage{id, [photo]() -> QCoro::Task<QByteArray> { co_return photo; },
                               []() -> QCoro::Task<void> { co_return; }});
      QElapsedTimer timer;
      timer.start();
      engine.showAndWaitForFrame(
          QStringLiteral(
              "import QtQuick\nimport Quilm\nImageLightbox { source: \"image://quilm-memory/%1\" }")
              .arg(QString::fromStdString(id)),
          800, 1000);
      auto* load = engine.root->findChild<LightboxImageLoad*>();
      bool shown = false;
      QObject::connect(engine.window.get(), &QQuickWindow::frameSwapped, engine.window.get(),
                       [&] { shown = load && !load->isTimerRunning() && !load->showsFailure(); });
      QEventLoop loop;
      while (!shown) {
        engine.window->update();
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
      }
      frames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::printf(
        "12-megapixel photo in the lightbox: first frame %.1f ms (median of %zu, first %.1f ms)\n",
        median(frames), frames.size(), frames.front());
  }
  finishPendingWork();
  return 0;
}

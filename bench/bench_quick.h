#pragma once

// What the QML benchmarks share: an engine with the design system's services (animations off, no
// desktop portal), and frame times reported as their median and worst.

#include "quilm/engine/quilm_services.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace trevix::bench {

// The design system's services on a benchmark's engine: animations off, no desktop portal, on
// `clock` and with `resolver` where given (else their own clock and the default texts).
inline void installQuickServices(QQmlEngine& engine, Clock* clock = nullptr,
                                 std::shared_ptr<const StringResolver> resolver = nullptr) {
  QuilmServices::Options options;
  options.clock = clock;
  options.appearance.watchPortal = false;
  options.animationsDisabled = true;
  options.resolver = std::move(resolver);
  QuilmServices::install(engine, std::move(options));
}

// The engine of a QML benchmark; the QGuiApplication must exist first.
inline std::unique_ptr<QQmlEngine> quickEngine() {
  auto engine = std::make_unique<QQmlEngine>();
  installQuickServices(*engine);
  return engine;
}

// One line: the median and the worst of `times` in ms, and how many `unit` they were.
inline void reportMedianAndWorst(const char* what, std::vector<double> times, const char* unit) {
  std::sort(times.begin(), times.end());
  std::printf("%-40s median %7.2f ms   worst %7.2f ms   (%zu %s)\n", what, times[times.size() / 2],
              times.back(), times.size(), unit);
}

// Turns the loop until a frame was swapped with `drawn()` holding, within `bound`; whether it was.
inline bool waitForFrame(QQuickWindow& window, const std::function<bool()>& drawn,
                         std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  bool swapped = false;
  const QMetaObject::Connection connection = QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window, [&swapped] { swapped = true; });
  window.update();
  const QDeadlineTimer deadline(bound);
  while (!(swapped && drawn()) && !deadline.hasExpired()) {
    if (swapped) {
      swapped = false;
      window.update();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  QObject::disconnect(connection);
  return !deadline.hasExpired();
}

}  // namespace trevix::bench

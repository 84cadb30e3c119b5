#include "base/async/post.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

// The design system's QML module is linked statically into every view test.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)

// View tests need a GUI application; they run headless on the offscreen platform.
int main(int argc, char** argv) {
  // Also when listed by the test discovery, which runs without the tests' environment.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A window renders (and lays its items out) when its update request comes due, 5 ms of wall
  // time later by default; a slow machine may not get there within a test's event flush. Due at
  // once, every flush lays out what changed, as the tests' manual clock expects.
  qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // What the last test left queued runs, and what it handed to deleteLater() goes, while the
  // application still exists.
  trevix::finishPendingWork();
  return result;
}

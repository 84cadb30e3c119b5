#include "base/async/post.h"
#include "host/web/web_engine_start.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

// The windows' frame view and the design system it draws with.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

// No leak check here: the browser engine keeps its own state to the end of the process and frees
// what it holds on its threads after the check would run.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

// The engine's own code deletes some of its objects through another size than it made them with;
// that is not ours to report here.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}

// The web windows on a window system of their own: a GUI application on the xcb platform of an
// Xvfb server, the browser engine started as the program starts it. Without Xvfb the tests
// skip, reading the reason from the application's "xvfbFailure" property.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const trevix::test::XvfbServer server;
  trevix::test::startWebEngineOn(server);
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    app.setProperty("xvfbFailure", QString::fromStdString(server.failure()));
    result = RUN_ALL_TESTS();
    trevix::finishPendingWork();
  }
  return result;
}

#include "base/async/post.h"
#include "xvfb_server.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)

// No leak check here: the X platform's plugins (D-Bus, GL) keep memory at exit and are unloaded
// before the check, so their reports name no library to suppress. The same views are checked for
// leaks offscreen, in quilm_view_tests.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

// The screenshot tests run on the platform a person sees: a GUI application on the xcb platform of
// an Xvfb server of their own. Without Xvfb the application runs offscreen and the tests skip,
// reading the reason from the application's "xvfbFailure" property.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The test discovery only lists: no server for that.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const trevix::test::XvfbServer server;
  if (server.display().empty()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Frames rendered on the test's thread, when the test asks for them.
    qputenv("QSG_RENDER_LOOP", "basic");
  }
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    app.setProperty("xvfbFailure", QString::fromStdString(server.failure()));
    result = RUN_ALL_TESTS();
    trevix::finishPendingWork();
  }
  // The server stops after the application has closed its connection.
  return result;
}

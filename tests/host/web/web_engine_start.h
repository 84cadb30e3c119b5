#pragma once

// The browser engine started as the program starts it, on the Xvfb server that a test program or
// a benchmark runs for itself: the xcb platform on the server's display, or offscreen when there
// is none (what needs a window system then skips or says so). Before the application object.

#include "host/webengine/web_engine_setup.h"
#include "xvfb_server.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

namespace trevix::test {

inline void startWebEngineOn(const XvfbServer& server) {
  if (server.display().empty()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
  prepareWebEngine();
}

}  // namespace trevix::test

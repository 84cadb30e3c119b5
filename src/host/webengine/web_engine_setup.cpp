#include "host/webengine/web_engine_setup.h"

#include <unistd.h>
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QtGlobal>
#include <QtWebEngineQuick/QtWebEngineQuick>

#include <cstdio>

namespace trevix {

namespace {

// The engine's flags without any remote-debugging switch.
QByteArray withoutRemoteDebugging(const QByteArray& flags, bool& removed) {
  QList<QByteArray> kept;
  for (const QByteArray& flag : flags.split(' ')) {
    if (flag.startsWith("--remote-debugging")) {
      removed = true;
      continue;
    }
    if (!flag.isEmpty()) kept.push_back(flag);
  }
  return kept.join(' ');
}

}  // namespace

void prepareWebEngine() {
  if (qgetenv("TREVIX_RIVU_ALLOW_WEB_DEBUGGING") != "1") {
    bool removed = qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING");
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")) {
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
              withoutRemoteDebugging(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), removed));
    }
    if (removed) {
      std::fputs("trevix-rivu: remote debugging of web previews is refused; set "
                 "TREVIX_RIVU_ALLOW_WEB_DEBUGGING=1 to allow it on a developer machine.\n",
                 stderr);
    }
  }
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QtWebEngineQuick::initialize();
}

}  // namespace trevix

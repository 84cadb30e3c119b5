#include "app/native_services.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QtGlobal>

namespace trevix {

namespace {

class AbsentWebPreviewWindows final : public WebPreviewWindowService {
 public:
  void registerOn(const std::shared_ptr<ChannelHub>&) override { requireGuiThread("register"); }
  void shutdown() override { requireGuiThread("shutdown"); }
  void closeAllRecords(const std::string&) override {}
};

class AbsentPreviewStartupWindows final : public PreviewStartupWindowService {
 public:
  void registerOn(const std::shared_ptr<ChannelHub>&) override { requireGuiThread("register"); }
  void shutdown() override { requireGuiThread("shutdown"); }
  void closeAll(const std::string&) override {}
};

}  // namespace

void requireGuiThread(const char* what) {
  const QCoreApplication* application = QCoreApplication::instance();
  // Without an application object there is no GUI thread to compare with, so a call made then
  // stops the program too.
  if (!application || QThread::currentThread() != application->thread()) {
    qFatal("trevix-rivu: a native service's %s ran off the GUI thread", what);
  }
}

std::shared_ptr<WebPreviewWindowService> absentWebPreviewWindows() {
  return std::make_shared<AbsentWebPreviewWindows>();
}

std::shared_ptr<PreviewStartupWindowService> absentPreviewStartupWindows() {
  return std::make_shared<AbsentPreviewStartupWindows>();
}

}  // namespace trevix

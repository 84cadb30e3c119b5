#include "base/async/post.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

// Every test binary runs on a real Qt event loop, as the application does.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // What the last test left queued runs, and what it handed to deleteLater() (a network manager
  // and its thread, say) goes, while the application still exists.
  trevix::finishPendingWork();
  return result;
}

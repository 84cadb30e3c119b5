#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

// Every test binary runs on a real Qt event loop, as the application does.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Objects handed to deleteLater() by the last test (a network manager and its thread, say) go
  // while the application still exists, not during its teardown.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

// Every test binary runs on a real Qt event loop, as the application does.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

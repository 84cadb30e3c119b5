#pragma once

// A test fixture with virtual time: every time-out, delay and debounce under test takes `clock`,
// and the test moves time with advance(), which fires due timers synchronously.

#include "base/clock.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix::test {

class ManualClockTest : public ::testing::Test {
 protected:
  void advance(Duration by) { clock.advance(by); }

  // Delivers events already posted to the loop (queued calls, posted work); never waits.
  static void flushEvents() {
    for (int round = 0; round < 8; ++round) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
  }

  ManualClock clock;
};

}  // namespace trevix::test

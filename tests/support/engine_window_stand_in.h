#pragma once

// The main window as the delegate sees it, for tests without a window: an engine's channels, and
// a close the test triggers.

#include "app/app_delegate.h"
#include "base/clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace trevix::test {

class EngineWindowStandIn final : public EngineWindow {
 public:
  explicit EngineWindowStandIn(std::shared_ptr<ChannelHub> hub) : m_hub(std::move(hub)) {}

  std::shared_ptr<ChannelHub> channels() const override { return m_hub; }
  std::shared_ptr<void> observeWillClose(std::function<void()> willClose) override {
    auto observer = std::make_shared<std::function<void()>>(std::move(willClose));
    m_observers.push_back(observer);
    return observer;
  }
  // What closing the window tells its observers that are still there.
  void close() {
    for (const auto& weak : m_observers) {
      if (const auto observer = weak.lock()) (*observer)();
    }
  }

 private:
  std::shared_ptr<ChannelHub> m_hub;
  std::vector<std::weak_ptr<std::function<void()>>> m_observers;
};

// Quits through a delegate attached to `channels`, as the program does: true when the program
// ended because the library's handler answered (the delegate's fallback runs on a clock of its
// own that never moves), with this process's children ended once (counted, not signalled).
inline bool quitsThroughTheHandshake(const std::shared_ptr<ChannelHub>& channels,
                                     std::chrono::milliseconds bound) {
  ManualClock clock;
  EngineWindowStandIn window(channels);
  int childrenEnded = 0;
  bool terminated = false;
  const std::shared_ptr<AppDelegate> delegate =
      AppDelegate::create({}, {.clock = &clock,
                               .terminateChildProcesses = [&childrenEnded] { ++childrenEnded; },
                               .terminate = [&terminated] { terminated = true; }});
  delegate->didFinishLaunching([&window]() -> EngineWindow* { return &window; });
  EXPECT_EQ(delegate->requestQuit(), AppDelegate::TerminateReply::later);
  const bool ended = spinUntil([&] { return terminated; }, bound);
  EXPECT_EQ(childrenEnded, ended ? 1 : 0);
  return ended;
}

}  // namespace trevix::test

#pragma once

// One build or check at a time on this machine: callers queue in order inside the application,
// and across processes the holder keeps an exclusive lock on "slot.lock" in the build folder,
// tried again every 100 ms while another process has it. A cancelled wait fails with the state
// error "Build slot wait stopped."; a cancellation after the action began changes nothing.
//
// Lifetime: one per engine, held by std::shared_ptr and shared by everything that builds. A wait
// or an action in flight keeps the slot alive until it ends. Runs on the engine's event loop; the
// clock must outlive the slot.

#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class Clock;

class FoundationBuildSlot : public std::enable_shared_from_this<FoundationBuildSlot> {
 public:
  static constexpr Duration kLockRetryInterval = std::chrono::milliseconds(100);

  // `buildDirectory` holds "slot.lock"; it is created when missing.
  FoundationBuildSlot(Clock& clock, std::filesystem::path buildDirectory);

  // The "build" folder under this application's Application Support folder; a state error "The
  // host build directory is unavailable." when it cannot be resolved.
  static std::filesystem::path defaultBuildDirectory();

  // Runs `action` while holding the slot and gives its error unchanged.
  QCoro::Task<void> run(CancellationToken cancellation, std::function<QCoro::Task<void>()> action);

  bool isHeld() const { return m_held; }

 private:
  Clock& m_clock;
  std::filesystem::path m_buildDirectory;
  std::optional<Future<>> m_tail;
  bool m_held = false;
};

}  // namespace trevix

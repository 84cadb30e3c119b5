#pragma once

// One build or check at a time on this machine: callers queue in order inside the application,
// and across processes the holder keeps an exclusive lock (flock) on "slot.lock" in the build
// folder, waited for on a worker thread so the event loop never blocks. A cancelled wait fails
// with the state error "Build slot wait stopped." and keeps its place in the queue until the
// waiter before it finishes; a cancellation after the action began changes nothing.
//
// A flow that already holds the slot passes its Token down the call chain: a nested use with the
// live token of this slot runs its action at once instead of queueing behind itself.
//
// Lifetime: one per engine, held by std::shared_ptr and shared by everything that builds. A wait
// or an action in flight keeps the slot alive until it ends. Runs on the engine's event loop. A
// lock that arrives after its waiter gave up is released at once by the worker's result.

#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trevix {

class Clock;

class FoundationBuildSlot : public std::enable_shared_from_this<FoundationBuildSlot> {
 public:
  // Proof that a flow runs inside this slot, given to the action; an empty token proves nothing.
  class Token {
   public:
    Token() = default;
    // The hold it proves is still in force.
    bool isHeld() const;

   private:
    friend class FoundationBuildSlot;
    struct Hold {
      const FoundationBuildSlot* slot = nullptr;
      bool active = true;
    };
    explicit Token(std::shared_ptr<Hold> hold) : m_hold(std::move(hold)) {}
    std::weak_ptr<Hold> m_hold;
  };

  // `buildDirectory` holds "slot.lock"; it is created when missing, and an empty one fails every
  // use as unavailable. The lock is waited for on a worker thread, so no timer of the clock is
  // involved.
  FoundationBuildSlot(Clock& clock, std::filesystem::path buildDirectory);

  // The "build" folder under this application's managed support folder; a state error "The host
  // build directory is unavailable." when it cannot be resolved.
  static std::filesystem::path defaultBuildDirectory();

  // Runs `action` while holding the slot and gives its error unchanged. `held` is the token of an
  // outer use in the same flow (empty when there is none).
  QCoro::Task<void> run(CancellationToken cancellation, Token held,
                        std::function<QCoro::Task<void>(Token)> action);
  // A flow's outermost use, which never nests.
  QCoro::Task<void> run(CancellationToken cancellation, std::function<QCoro::Task<void>()> action);

  // The action's value.
  template <typename T>
  QCoro::Task<T> run(CancellationToken cancellation, Token held,
                     std::function<QCoro::Task<T>(Token)> action) {
    auto value = std::make_shared<std::optional<T>>();
    std::function<QCoro::Task<void>(Token)> storing =
        [value, action = std::move(action)](Token token) -> QCoro::Task<void> {
      value->emplace(co_await action(std::move(token)));
    };
    co_await run(std::move(cancellation), std::move(held), std::move(storing));
    co_return std::move(**value);
  }

  bool isHeld() const { return m_held; }
  const std::filesystem::path& buildDirectory() const { return m_buildDirectory; }

 private:
  // Waits for the cross-process lock; nothing when the wait was stopped first.
  QCoro::Task<std::shared_ptr<void>> acquireFileLock(CancellationToken cancellation) const;

  std::filesystem::path m_buildDirectory;
  std::optional<Future<>> m_tail;
  bool m_held = false;
};

}  // namespace trevix

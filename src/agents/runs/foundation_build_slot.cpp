/*
 * Hands out one slot in two stages: a chain of futures orders the callers of this object, then a
 * file lock keeps other processes out. run takes the current m_tail as its predecessor and puts
 * its own future there before its first await, so arrival order is the running order. It then
 * takes the lock, runs the action and releases the lock before its turn passes on.
 */
#include "agents/runs/foundation_build_slot.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/clock.h"
#include "base/files.h"
#include "platform/paths/rivu_managed_paths.h"

#include <utility>

namespace trevix {

namespace {

constexpr const char* kBuildSlotWaitStopped = "Build slot wait stopped.";

// Completes `completer` once `future` is done, whatever its outcome.
void completeAfter(const std::optional<Future<>>& future, Completer<> completer) {
  if (!future) {
    completer.tryComplete();
    return;
  }
  future->whenDone([completer] { completer.tryComplete(); });
}

}  // namespace

FoundationBuildSlot::FoundationBuildSlot(Clock& clock, std::filesystem::path buildDirectory)
    : m_clock(clock), m_buildDirectory(std::move(buildDirectory)) {}

std::filesystem::path FoundationBuildSlot::defaultBuildDirectory() {
  try {
    return std::filesystem::path(
               RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory) /
           "build";
  } catch (const Error&) {
    throw AgentStateError("The host build directory is unavailable.");
  }
}

QCoro::Task<void> FoundationBuildSlot::run(CancellationToken cancellation,
                                           std::function<QCoro::Task<void>()> action) {
  // The whole wait keeps the slot alive: the queue must move on even if its owner let go.
  const std::shared_ptr<FoundationBuildSlot> self = shared_from_this();
  const std::optional<Future<>> previous = m_tail;
  Completer<> mine;
  m_tail = mine.future();
  // Whatever happens below, the next caller waits for the previous one, then for this one.
  struct QueueTurn {
    std::shared_ptr<FoundationBuildSlot> slot;
    std::optional<Future<>> previous;
    Completer<> mine;
    ~QueueTurn() {
      // A turn ends only after its predecessor's. If A holds the slot and a waiting B is cancelled
      // while C stands behind it, B's future completes with A's, so C does not overtake A. The
      // tail is cleared only while no later caller has replaced it.
      const Future<> own = mine.future();
      completeAfter(previous, mine);
      if (slot->m_tail && *slot->m_tail == own && own.isDone()) slot->m_tail.reset();
    }
  } turn{self, previous, mine};

  // The predecessor's end or a cancellation, whichever comes first, wakes this wait; the check
  // after it tells them apart.
  if (previous && !previous->isDone()) {
    Completer<> woken;
    completeAfter(previous, woken);
    CancellationRegistration stop = cancellation.onCancel([woken] { woken.tryComplete(); });
    co_await woken.future();
  }
  if (cancellation.isCancelled()) throw AgentStateError(kBuildSlotWaitStopped);

  std::error_code ignored;
  std::filesystem::create_directories(m_buildDirectory, ignored);
  std::optional<FileLock> lock;
  for (;;) {
    if (cancellation.isCancelled()) throw AgentStateError(kBuildSlotWaitStopped);
    lock = FileLock::tryLock(m_buildDirectory / "slot.lock");
    if (lock) break;
    co_await m_clock.sleep(kLockRetryInterval);
  }
  m_held = true;
  // The error is kept until m_held is cleared and the lock released, then rethrown unchanged.
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  m_held = false;
  lock->release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix

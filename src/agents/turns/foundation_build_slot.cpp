#include "agents/turns/foundation_build_slot.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/error.h"
#include "base/files.h"
#include "platform/paths/rivu_managed_paths.h"

#include <system_error>
#include <utility>

namespace trevix {

namespace {

constexpr const char* kBuildSlotWaitStopped = "Build slot wait stopped.";
constexpr const char* kBuildDirectoryUnavailable = "The host build directory is unavailable.";

// Completes `completer` once `future` is done, whatever its outcome.
void completeAfter(const std::optional<Future<>>& future, Completer<> completer) {
  if (!future) {
    completer.tryComplete();
    return;
  }
  future->whenDone([completer] { completer.tryComplete(); });
}

// A task of its own so that its result (the lock) lives in a shareable future: a waiter that gave
// up drops the future, and a lock that still arrives is closed with it.
QCoro::Task<std::shared_ptr<void>> lockSlotFile(std::filesystem::path path) {
  FileLock lock = co_await FileLock::lock(std::move(path));
  co_return std::make_shared<FileLock>(std::move(lock));
}

}  // namespace

bool FoundationBuildSlot::Token::isHeld() const {
  const std::shared_ptr<Hold> hold = m_hold.lock();
  return hold && hold->active;
}

FoundationBuildSlot::FoundationBuildSlot(Clock& /*clock*/, std::filesystem::path buildDirectory)
    : m_buildDirectory(std::move(buildDirectory)) {}

std::filesystem::path FoundationBuildSlot::defaultBuildDirectory() {
  try {
    return std::filesystem::path(
               RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory) /
           "build";
  } catch (const Error&) {
    throw AgentStateError(kBuildDirectoryUnavailable);
  }
}

QCoro::Task<void> FoundationBuildSlot::run(CancellationToken cancellation,
                                           std::function<QCoro::Task<void>()> action) {
  std::function<QCoro::Task<void>(Token)> outermost = [action = std::move(action)](Token) {
    return action();
  };
  co_await run(std::move(cancellation), Token(), std::move(outermost));
}

QCoro::Task<std::shared_ptr<void>> FoundationBuildSlot::acquireFileLock(
    CancellationToken cancellation) const {
  if (m_buildDirectory.empty()) throw AgentStateError(kBuildDirectoryUnavailable);
  std::error_code created;
  std::filesystem::create_directories(m_buildDirectory, created);
  if (created) throw AgentStateError(kBuildDirectoryUnavailable);
  // A free lock is taken at once (the open never blocks); only a wait goes to a worker thread.
  if (std::optional<FileLock> free = FileLock::tryLock(m_buildDirectory / "slot.lock")) {
    co_return std::make_shared<FileLock>(std::move(*free));
  }
  const Future<std::shared_ptr<void>> locking =
      toFuture(lockSlotFile(m_buildDirectory / "slot.lock"));
  if (!locking.isDone()) {
    Completer<> woken;
    locking.whenDone([woken] { woken.tryComplete(); });
    const CancellationRegistration stop = cancellation.onCancel([woken] { woken.tryComplete(); });
    co_await woken.future();
  }
  if (!locking.isDone()) co_return std::shared_ptr<void>();
  co_return locking.result();
}

QCoro::Task<void> FoundationBuildSlot::run(CancellationToken cancellation, Token held,
                                           std::function<QCoro::Task<void>(Token)> action) {
  // An outer use of this very slot in the same flow: queueing would wait for itself.
  bool nested = false;
  if (const std::shared_ptr<Token::Hold> outer = held.m_hold.lock()) {
    nested = outer->active && outer->slot == this;
  }
  if (nested) {
    co_await action(std::move(held));
    co_return;
  }

  // The whole wait keeps the slot alive: the queue must move on even if its owner let go.
  const std::shared_ptr<FoundationBuildSlot> self = shared_from_this();
  const std::optional<Future<>> previous = m_tail;
  Completer<> mine;
  m_tail = mine.future();
  // Whatever happens below, this turn ends only after the previous one did, so a waiter that
  // gives up keeps the order of those behind it.
  struct QueueTurn {
    std::shared_ptr<FoundationBuildSlot> slot;
    std::optional<Future<>> previous;
    Completer<> mine;
    ~QueueTurn() {
      const Future<> own = mine.future();
      completeAfter(previous, mine);
      if (slot->m_tail && *slot->m_tail == own && own.isDone()) slot->m_tail.reset();
    }
  } turn{self, previous, mine};

  if (previous && !previous->isDone()) {
    Completer<> woken;
    completeAfter(previous, woken);
    const CancellationRegistration stop = cancellation.onCancel([woken] { woken.tryComplete(); });
    co_await woken.future();
  }
  if (cancellation.isCancelled()) throw AgentStateError(kBuildSlotWaitStopped);

  const std::shared_ptr<void> lock = co_await acquireFileLock(cancellation);
  if (!lock || cancellation.isCancelled()) throw AgentStateError(kBuildSlotWaitStopped);

  const auto hold = std::make_shared<Token::Hold>(Token::Hold{.slot = this});
  m_held = true;
  std::exception_ptr failure;
  try {
    co_await action(Token(hold));
  } catch (...) {
    failure = std::current_exception();
  }
  hold->active = false;
  m_held = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix

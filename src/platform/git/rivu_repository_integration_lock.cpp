/*
 * Queues flows per repository in memory, then takes the file lock, runs the action and releases in
 * reverse order. Each flow waits only for the one directly before it, so arrival order holds
 * without a list of waiters.
 */
#include "platform/git/rivu_repository_integration_lock.h"

#include "base/async/future.h"
#include "base/files.h"

#include <cstdint>
#include <map>

namespace trevix {

struct RivuRepositoryIntegrationLock::WaiterTable {
  struct Entry {
    // Tells a flow whether the entry is still its own; the counter is shared by all keys.
    std::uint64_t turn = 0;
    Future<void> done;
  };
  std::map<std::string, Entry> entries;
  std::uint64_t nextTurn = 1;
};

IntegrationLockContext IntegrationLockContext::with(const std::string& key) const {
  // Copies the set, so the caller's context and its other tasks do not gain the key.
  auto keys = m_keys ? std::make_shared<std::set<std::string>>(*m_keys)
                     : std::make_shared<std::set<std::string>>();
  keys->insert(key);
  IntegrationLockContext next;
  next.m_keys = std::move(keys);
  return next;
}

RivuRepositoryIntegrationLock::RivuRepositoryIntegrationLock()
    : m_table(std::make_shared<WaiterTable>()) {}

std::string RivuRepositoryIntegrationLock::lockKey(const std::string& repositoryRootDirectory) {
  return canonicalPath(repositoryRootDirectory).string();
}

QCoro::Task<void> RivuRepositoryIntegrationLock::runErased(
    IntegrationLockContext context, std::string repositoryRootDirectory,
    std::function<QCoro::Task<void>(IntegrationLockContext)> action) {
  const std::string key = lockKey(repositoryRootDirectory);
  // Queueing here would deadlock: the flow would wait for a signal it sends only after this action
  // ends.
  if (context.holds(key)) {
    co_await action(std::move(context));
    co_return;
  }

  // Queue behind the last flow that asked for this key.
  std::shared_ptr<WaiterTable> table = m_table;
  std::optional<Future<void>> previous;
  if (auto it = table->entries.find(key); it != table->entries.end()) previous = it->second.done;
  Completer<void> signal;
  const std::uint64_t turn = table->nextTurn++;
  // Stored before the first suspension, so a later arrival finds this flow and queues behind it.
  table->entries[key] = WaiterTable::Entry{turn, signal.future()};

  std::exception_ptr failure;
  std::optional<FileLock> fileLock;
  try {
    if (previous) {
      try {
        co_await *previous;
      } catch (...) {
        // The previous flow's outcome is its own; only its end matters here.
      }
    }
    // Never written, never removed; the wait for another process runs off the event loop.
    std::filesystem::path lockFile = key + "/integration.lock";
    FileLock held = co_await FileLock::lock(std::move(lockFile));
    fileLock.emplace(std::move(held));
    IntegrationLockContext inner = context.with(key);
    co_await action(std::move(inner));
  } catch (...) {
    // Kept until the lock is released and the next flow signalled; otherwise a failed action would
    // strand the queue.
    failure = std::current_exception();
  }
  // Released before the signal, so the next flow here does not meet this flow's file lock.
  fileLock.reset();
  // If turn 2 queued behind turn 1, turn 1 leaves the entry alone and turn 2 removes it.
  if (auto it = table->entries.find(key); it != table->entries.end() && it->second.turn == turn) {
    table->entries.erase(it);
  }
  signal.tryComplete();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix

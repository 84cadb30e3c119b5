#pragma once

// Serialises the work that moves or publishes a repository's main line, across the flows of
// this engine (a waiter chain per repository, in arrival order) and across processes (an
// exclusive lock on "<canonical repository root>/integration.lock", waited for off the event
// loop). A flow that holds the lock passes its IntegrationLockContext on to the work it
// starts; nested use for the same repository with that context runs straight through.
//
// Lifetime: the lock object is per engine and shared by everything that integrates in it; copies
// share one waiter table, which lives as long as the longest flow that uses it. Runs on the
// application's event loop; the waits for the file lock run off it.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace trevix {

// The lock keys held by one logical flow. Copy it into every task the flow spawns.
class IntegrationLockContext {
 public:
  IntegrationLockContext() = default;

  bool holds(const std::string& key) const { return m_keys && m_keys->contains(key); }
  IntegrationLockContext with(const std::string& key) const;

 private:
  std::shared_ptr<const std::set<std::string>> m_keys;
};

class RivuRepositoryIntegrationLock {
 public:
  RivuRepositoryIntegrationLock();

  // Runs `action` under the lock of the repository root (links resolved; the folder must
  // exist) and returns its outcome. The action receives the context to pass on to nested work.
  template <typename T>
  QCoro::Task<T> run(IntegrationLockContext context, std::string repositoryRootDirectory,
                     std::function<QCoro::Task<T>(IntegrationLockContext)> action) {
    // Named locals, not temporaries, inside co_await: GCC 12 mishandles those.
    if constexpr (std::is_void_v<T>) {
      co_await runErased(std::move(context), std::move(repositoryRootDirectory),
                         std::move(action));
    } else {
      auto result = std::make_shared<std::optional<T>>();
      std::function<QCoro::Task<void>(IntegrationLockContext)> erased =
          [action = std::move(action),
           result](IntegrationLockContext inner) -> QCoro::Task<void> {
        T value = co_await action(std::move(inner));
        result->emplace(std::move(value));
      };
      co_await runErased(std::move(context), std::move(repositoryRootDirectory),
                         std::move(erased));
      co_return std::move(**result);
    }
  }

  // The lock key of a repository root: the folder with every symbolic link resolved.
  static std::string lockKey(const std::string& repositoryRootDirectory);

 private:
  struct WaiterTable;

  QCoro::Task<void> runErased(
      IntegrationLockContext context, std::string repositoryRootDirectory,
      std::function<QCoro::Task<void>(IntegrationLockContext)> action);

  std::shared_ptr<WaiterTable> m_table;
};

}  // namespace trevix

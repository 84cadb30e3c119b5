/*
 * Runs an action while it alone holds a repository, in two stages. Flows sharing this object first
 * queue in memory, each awaiting the future of the one before; the first in line then takes a file
 * lock against other processes. The context passed to the action records the held keys, so nested
 * calls run straight through.
 */
#include "platform/rivu_repository_integration_lock.h"

#include "base/async/blocking.h"
#include "base/error.h"

#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>

namespace trevix {

namespace {

[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path,
                                       int error) {
  throw Error("file_system_error", what + " failed for " + path + ": " + std::strerror(error));
}

// Opens "<key>/integration.lock" for appending (never written, never removed) and waits,
// without a time-out, for the exclusive lock on it. Runs on a worker thread.
int openAndLock(const std::string& key) {
  const std::string path = key + "/integration.lock";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwFileSystemError("Opening the integration lock", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throwFileSystemError("Locking the integration lock", path, error);
  }
  return fd;
}

}  // namespace

struct RivuRepositoryIntegrationLock::WaiterTable {
  // Describes only the last flow in the queue; earlier ones are reached through the futures being
  // awaited.
  struct Entry {
    std::uint64_t turn = 0;
    QFuture<void> done;
  };
  std::map<std::string, Entry> entries;
  std::uint64_t nextTurn = 1;
};

// Extends a copy of the set, so contexts already handed out do not gain the key.
RivuIntegrationLockContext RivuIntegrationLockContext::with(const std::string& key) const {
  auto keys = m_keys ? std::make_shared<std::set<std::string>>(*m_keys)
                     : std::make_shared<std::set<std::string>>();
  keys->insert(key);
  RivuIntegrationLockContext next;
  next.m_keys = std::move(keys);
  return next;
}

RivuRepositoryIntegrationLock::RivuRepositoryIntegrationLock()
    : m_table(std::make_shared<WaiterTable>()) {}

// Different spellings of one folder, such as through a link or "..", give the same key. The folder
// must exist.
std::string RivuRepositoryIntegrationLock::lockKey(const std::string& repositoryRootDirectory) {
  char resolved[PATH_MAX];
  if (::realpath(repositoryRootDirectory.c_str(), resolved) == nullptr) {
    throwFileSystemError("Resolving the repository root", repositoryRootDirectory, errno);
  }
  return resolved;
}

QCoro::Task<void> RivuRepositoryIntegrationLock::runErased(
    RivuIntegrationLockContext context, std::string repositoryRootDirectory,
    std::function<QCoro::Task<void>(RivuIntegrationLockContext)> action) {
  const std::string key = lockKey(repositoryRootDirectory);
  // Queueing here would wait for the caller's own turn to end, which would never happen.
  if (context.holds(key)) {
    co_await action(std::move(context));
    co_return;
  }

  // Queue behind the last flow that asked for this key.
  std::shared_ptr<WaiterTable> table = m_table;
  std::optional<QFuture<void>> previous;
  if (auto it = table->entries.find(key); it != table->entries.end()) previous = it->second.done;
  QPromise<void> signal;
  signal.start();
  const std::uint64_t turn = table->nextTurn++;
  table->entries[key] = WaiterTable::Entry{turn, signal.future()};

  std::exception_ptr failure;
  int fd = -1;
  try {
    // Waiting here first keeps queued flows from each blocking a worker thread. The signal carries
    // no error, so a failed predecessor does not fail this flow.
    if (previous) co_await *previous;
    fd = co_await runBlocking([key] { return openAndLock(key); });
    co_await action(context.with(key));
  } catch (...) {
    failure = std::current_exception();
  }
  if (fd >= 0) ::close(fd);  // releases the lock for other processes
  // Finished after a failure too, or the queue would stall.
  signal.finish();
  // With turns 1 and 2 queued, the entry holds 2 when turn 1 ends and must stay; turn 2 removes
  // it.
  if (auto it = table->entries.find(key); it != table->entries.end() && it->second.turn == turn) {
    table->entries.erase(it);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix

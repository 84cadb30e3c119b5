/*
 * Marks a cache entry as in use by keeping a file with an expiry time in the entry's activity
 * folder. acquire() resolves the entry's path, takes its gate, checks for a prune marker and
 * writes the file through renew(), which also arms a timer for the next renewal. release() stops
 * the timer, takes the gate again, removes the file and stamps the last use. The expiry time
 * covers the cases where release() does not run or cannot get the gate.
 */
#include "platform/cache/rivu_cache_activity_lease.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "platform/cache/rivu_cache_control_content.h"
#include "platform/cache/rivu_cache_directory.h"
#include "platform/cache/cache_locations.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/paths/rivu_path_safety.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using Worker = RivuCacheRetentionWorker;

[[noreturn]] void leaseFailure(const char* message) {
  throw Error("file_system_error", message);
}

std::string activityFolder(const std::string& entry) {
  return entry + "/" + Worker::kActivityFolderName;
}

bool isFolderFollowingLinks(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

RivuCacheActivityLease::RivuCacheActivityLease(Private, Clock& clock, std::string entryPath,
                                               std::string leaseId)
    : m_clock(clock),
      m_entryPath(std::move(entryPath)),
      m_leaseId(std::move(leaseId)),
      m_leaseFile(activityFolder(m_entryPath) + "/" + m_leaseId + ".json") {}

// Dropping a lease without release() leaves its file in place; the timer callback holds only a
// weak reference, so nothing renews the file and it lapses.
RivuCacheActivityLease::~RivuCacheActivityLease() = default;

std::string RivuCacheActivityLease::createLeaseId() {
  return toHex(secureRandomBytes(12));
}

// Resolves links in the part of the path that exists and appends the rest as written. With /a/b a
// link to the folder /x and nothing below it, /a/b/c/d collects d, then c, stops at /a/b and gives
// /x/c/d. The names are gathered from the end, hence the reverse walk.
std::string RivuCacheActivityLease::canonicalizePotentialDirectory(const std::string& path) {
  std::string current = path;
  std::vector<std::string> missing;
  while (!isFolderFollowingLinks(current)) {
    if (current == "/" || current.empty()) leaseFailure("Cache activity path is unavailable.");
    const auto [parent, name] = cache_fs::splitParent(current);
    missing.push_back(name);
    current = parent;
  }
  std::string result = canonicalPath(current).string();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    result += (result == "/" ? "" : "/") + *it;
  }
  return result;
}

QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> RivuCacheActivityLease::acquire(
    Clock& clock, std::string entryPath) {
  const CacheLocations locations = CacheLocations::fromEnvironment();
  co_return co_await acquire(clock, locations.cacheDirectory, locations.isManagedDefaultRoot(),
                             std::move(entryPath));
}

QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> RivuCacheActivityLease::acquire(
    Clock& clock, std::string cacheDirectory, bool isManagedDefaultRoot, std::string entryPath) {
  const CachePreparedRoot root =
      Worker::prepareCacheRoot(clock, cacheDirectory, isManagedDefaultRoot);
  const std::string requested = RivuPathSafety::requireAbsolutePath("cacheEntry", entryPath);
  // Links are resolved before the containment check; otherwise a path that looks inside the root
  // but leads out through a link would pass.
  const std::string entry = RivuPathSafety::requireDescendant(
      canonicalizePotentialDirectory(requested), "cacheEntry", root.rootDirectory);
  // Both sides name the entry by its canonical path, so that they meet at one gate.
  std::filesystem::create_directories(RivuPathSafety::parentAbsolute("cacheEntry", entry));

  const std::optional<CacheOperationGate> gate =
      co_await Worker::acquireOperationGate(clock, entry, "activity", true);
  if (!gate) leaseFailure("Cache activity gate is busy.");
  std::shared_ptr<RivuCacheActivityLease> lease;
  // Failures are held here until the gate has been given back, so that success and failure share
  // one release.
  std::exception_ptr failure;
  try {
    if (Worker::hasActivePruneMarker(entry, clock.now())) {
      leaseFailure("Cache entry is being pruned.");
    }
    if (entryKind(entry) == EntryKind::Missing) std::filesystem::create_directory(entry);
    // The kind is read again after creation, so a link or a file under this name is refused rather
    // than used as the entry.
    if (entryKind(entry) != EntryKind::Folder) leaseFailure("Cache activity entry is unsafe.");
    const std::string active = activityFolder(entry);
    if (entryKind(active) == EntryKind::Missing) std::filesystem::create_directory(active);
    if (entryKind(active) != EntryKind::Folder) leaseFailure("Cache activity directory is unsafe.");
    // Owned by a shared_ptr from the start, since renew() and release() call weak_from_this() and
    // shared_from_this().
    lease = std::make_shared<RivuCacheActivityLease>(Private{}, clock, entry, createLeaseId());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      co_await lease->renew();
      // A prune that broke an expired gate meanwhile may have claimed the entry.
      if (Worker::hasActivePruneMarker(entry, clock.now())) {
        co_await lease->release();
        leaseFailure("Cache entry is being pruned.");
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  Worker::releaseOperationGate(*gate);
  if (failure) std::rethrow_exception(failure);
  co_return lease;
}

void RivuCacheActivityLease::writeLeaseFile() {
  const std::string content = cache_fs::controlFileContent(
      {{"leaseId", m_leaseId}, {"expiresAt", (m_clock.now() + kValidity).toIso8601()}});
  // Written whole beside the activity folder and renamed into it: a lease file is never seen
  // half-written, and a staging file left by a crash is plain entry content, not a bad marker.
  const std::string staging = m_entryPath + "/.trevix-code-cache-lease-" + m_leaseId + ".writing";
  // A leftover from an earlier write of this lease must go first, because exclusive creation needs
  // the name to be free.
  if (entryKind(staging) == EntryKind::File) std::filesystem::remove(staging);
  if (!createFileExclusively(staging, content)) {
    throw Error("file_system_error", "Could not stage the cache activity lease.");
  }
  try {
    std::filesystem::rename(staging, m_leaseFile);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    throw;
  }
}

// After release() this does nothing, so a renewal that comes late cannot bring the removed file
// back.
QCoro::Task<void> RivuCacheActivityLease::renew() {
  if (m_released) co_return;
  writeLeaseFile();
  m_renewal.reset();
  m_renewal = m_clock.singleShot(kRenewalDelay, renewalCallback(weak_from_this()));
}

// Built outside the coroutine on purpose: GCC 12 miscopies the captures of a lambda created
// inside a coroutine body.
std::function<void()> RivuCacheActivityLease::renewalCallback(
    std::weak_ptr<RivuCacheActivityLease> weak) {
  return [weak] { launch(renewFromTimer(weak), [](std::exception_ptr) {}); };
}

QCoro::Task<void> RivuCacheActivityLease::renewFromTimer(
    std::weak_ptr<RivuCacheActivityLease> weak) {
  // The task is kept outside the block so that the strong reference ends before the wait and does
  // not prolong the lease's life. renew() itself has no suspension point.
  std::optional<QCoro::Task<void>> renewing;
  if (const std::shared_ptr<RivuCacheActivityLease> lease = weak.lock()) {
    renewing.emplace(lease->renew());
  }
  if (!renewing) co_return;
  try {
    co_await std::move(*renewing);
  } catch (...) {
    // No new timer: the lease file keeps its last validity and lapses with it.
  }
}

QCoro::Task<void> RivuCacheActivityLease::release() {
  if (m_released) co_return;
  // Set before the first suspension, so a second release() or a renewal that runs during the wait
  // for the gate returns at once.
  m_released = true;
  m_renewal.reset();
  // Keeps the object alive across the wait, even if the caller drops its last pointer meanwhile.
  const std::shared_ptr<RivuCacheActivityLease> self = shared_from_this();
  const std::optional<CacheOperationGate> gate =
      co_await Worker::acquireOperationGate(m_clock, m_entryPath, "activity-release", true);
  if (!gate) co_return;  // the file lapses by itself; no last use is recorded
  std::exception_ptr failure;
  try {
    if (entryKind(m_entryPath) == EntryKind::Folder) {
      if (entryKind(m_leaseFile) == EntryKind::File) std::filesystem::remove(m_leaseFile);
      const std::string active = activityFolder(m_entryPath);
      // Other leases on the same entry keep their files here, so the folder goes only with the
      // last one.
      if (entryKind(active) == EntryKind::Folder && listFolder(active).empty()) {
        std::filesystem::remove(active);
      }
      const std::string metadata = m_entryPath + "/" + Worker::kEntryMetadataName;
      // A link under the metadata name is left alone, and no last use is stamped then.
      if (entryKind(metadata) != EntryKind::Link) {
        // Replaced whole: a half-written stamp would make the entry unsafe for good.
        writeFileAtomically(
            metadata,
            cache_fs::controlFileContent(
                {{"regenerable", true}, {"lastAccessedAt", m_clock.now().toIso8601()}}),
            ".writing");
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  Worker::releaseOperationGate(*gate);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix

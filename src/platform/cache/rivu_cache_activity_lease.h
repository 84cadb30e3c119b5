#pragma once

// Keeps one cache entry safe from pruning while host work uses it, and stamps the entry's last
// use when the work ends. Owned through std::shared_ptr by the holder, which must call release()
// on every path; the lease never ends by itself. Its renewal timer runs through the clock on the
// event loop of the thread that acquired it and stops when the lease is released or destroyed.
// The clock must outlive the lease.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace trevix {

class Clock;
class Timer;

class RivuCacheActivityLease : public std::enable_shared_from_this<RivuCacheActivityLease> {
 public:
  static constexpr std::chrono::seconds kValidity{43200};
  static constexpr std::chrono::seconds kRenewalDelay{21600};

  // Finds the cache root from the application's environment, prepares it, takes the entry's
  // gate and writes the lease file. Failures are trevix::Error "file_system_error" with the
  // sentences of the lease ("Cache activity gate is busy.", "Cache entry is being pruned.", ...);
  // root preparation and path-safety failures pass through.
  static QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> acquire(Clock& clock,
                                                                      std::string entryPath);
  // The same under a given cache root.
  static QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> acquire(Clock& clock,
                                                                      std::string cacheDirectory,
                                                                      bool isManagedDefaultRoot,
                                                                      std::string entryPath);

  ~RivuCacheActivityLease();
  RivuCacheActivityLease(const RivuCacheActivityLease&) = delete;
  RivuCacheActivityLease& operator=(const RivuCacheActivityLease&) = delete;

  // Rewrites the lease file with a fresh validity and re-arms the timer; nothing once released.
  QCoro::Task<void> renew();
  // Ends the lease; nothing the second time.
  QCoro::Task<void> release();

  // The canonical path of a folder that may not exist yet: the nearest existing ancestor with
  // every link resolved, followed by the missing names.
  static std::string canonicalizePotentialDirectory(const std::string& path);
  static std::string createLeaseId();

  const std::string& entryPath() const { return m_entryPath; }
  const std::string& leaseFile() const { return m_leaseFile; }
  const std::string& leaseId() const { return m_leaseId; }
  bool isReleased() const { return m_released; }

 private:
  struct Private {};

 public:
  RivuCacheActivityLease(Private, Clock& clock, std::string entryPath, std::string leaseId);

 private:
  void writeLeaseFile();
  static std::function<void()> renewalCallback(std::weak_ptr<RivuCacheActivityLease> lease);
  static QCoro::Task<void> renewFromTimer(std::weak_ptr<RivuCacheActivityLease> lease);

  Clock& m_clock;
  std::string m_entryPath;
  std::string m_leaseId;
  std::string m_leaseFile;
  std::unique_ptr<Timer> m_renewal;
  bool m_released = false;
};

}  // namespace trevix

#pragma once

// Runs cache prunes at start and then one maintenance interval after the end of each run, so that
// runs never overlap. Lives on the event loop of its owner, held by std::shared_ptr; dispose()
// stops the schedule (a prune in progress finishes). The clock must outlive the controller.

#include <memory>

namespace trevix {

class Clock;
class CacheRetentionDocumentReader;
class RivuCacheRetentionService;
class Timer;

class RivuCacheMaintenanceController
    : public std::enable_shared_from_this<RivuCacheMaintenanceController> {
 public:
  RivuCacheMaintenanceController(Clock& clock, std::shared_ptr<RivuCacheRetentionService> service);
  ~RivuCacheMaintenanceController();

  // Throws what RivuCacheRetentionService::fromEnvironment throws.
  static std::shared_ptr<RivuCacheMaintenanceController> fromEnvironment(
      Clock& clock, std::shared_ptr<CacheRetentionDocumentReader> reader);

  // The first prune starts at once; starting twice or after dispose() does nothing.
  void start();
  void dispose();

  bool isStarted() const { return m_started; }
  bool isDisposed() const { return m_disposed; }
  bool hasPendingTimer() const;
  const std::shared_ptr<RivuCacheRetentionService>& service() const { return m_service; }

 private:
  void runAndSchedule();

  Clock& m_clock;
  std::shared_ptr<RivuCacheRetentionService> m_service;
  std::unique_ptr<Timer> m_timer;
  bool m_started = false;
  bool m_disposed = false;
};

}  // namespace trevix

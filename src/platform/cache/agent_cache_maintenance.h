#pragma once

// The application's holder of cache maintenance: started and disposed with the lifecycle
// binding that owns it, on that binding's event loop. The clock and the log must outlive it.

#include <memory>

namespace trevix {

class Clock;
class DebugLog;
class RivuCacheMaintenanceController;
class CacheRetentionDocumentReader;

class AgentCacheMaintenance {
 public:
  AgentCacheMaintenance(Clock& clock, DebugLog& log,
                        std::shared_ptr<CacheRetentionDocumentReader> reader);
  ~AgentCacheMaintenance();
  AgentCacheMaintenance(const AgentCacheMaintenance&) = delete;
  AgentCacheMaintenance& operator=(const AgentCacheMaintenance&) = delete;

  // Does nothing unless this process may run local host work and nothing was started yet. A
  // failure to start is logged and leaves maintenance off.
  void start(bool canRunLocalWork);
  void dispose();

  const std::shared_ptr<RivuCacheMaintenanceController>& controller() const { return m_controller; }

 private:
  Clock& m_clock;
  DebugLog& m_log;
  std::shared_ptr<CacheRetentionDocumentReader> m_reader;
  std::shared_ptr<RivuCacheMaintenanceController> m_controller;
};

}  // namespace trevix

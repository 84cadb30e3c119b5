/*
 * Creates, starts and holds a single cache maintenance controller, and turns a failure on the way
 * into a log entry instead of an exception for the caller.
 */
#include "platform/cache/agent_cache_maintenance.h"

#include "base/log.h"
#include "platform/cache/rivu_cache_maintenance_controller.h"
#include "platform/cache/cache_retention_policy_source.h"

#include <exception>
#include <utility>

namespace trevix {

AgentCacheMaintenance::AgentCacheMaintenance(
    Clock& clock, DebugLog& log, std::shared_ptr<CacheRetentionDocumentReader> reader)
    : m_clock(clock), m_log(log), m_reader(std::move(reader)) {}

AgentCacheMaintenance::~AgentCacheMaintenance() {
  dispose();
}

void AgentCacheMaintenance::start(bool canRunLocalWork) {
  if (!canRunLocalWork || m_controller) return;
  try {
    std::shared_ptr<RivuCacheMaintenanceController> controller =
        RivuCacheMaintenanceController::fromEnvironment(m_clock, m_reader);
    controller->start();
    // Stored only once start() has returned, so after a throw m_controller stays null and a later
    // call may try again.
    m_controller = std::move(controller);
  } catch (...) {
    m_log.failure("Trevix Rivu cache maintenance could not start", std::current_exception());
  }
}

void AgentCacheMaintenance::dispose() {
  // The pointer is kept, so a later start() does nothing.
  if (m_controller) m_controller->dispose();
}

}  // namespace trevix

/*
 * Alternates between a prune and a one-shot timer: runAndSchedule() launches the prune, its end
 * arms the timer, and the timer calls runAndSchedule() again. The callbacks hold only a weak
 * guard, so a waiting timer or running prune does not keep the controller alive.
 */
#include "platform/cache/rivu_cache_maintenance_controller.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "platform/cache/rivu_cache_retention_service.h"

#include <qcoro/qcorotask.h>

#include <utility>

namespace trevix {

namespace {

// Holds its own reference to the service, so the prune can finish even if the controller is
// destroyed while it is awaited.
QCoro::Task<void> pruneThenSchedule(WeakGuard<RivuCacheMaintenanceController> guard,
                                    std::shared_ptr<RivuCacheRetentionService> service,
                                    std::function<void()> schedule) {
  try {
    co_await service->prune();
  } catch (...) {
    // The worker records its own failures in the audit; the schedule goes on.
  }
  // The controller may have gone during the await, in which case the cycle ends here.
  if (guard.lock()) schedule();
}

}  // namespace

RivuCacheMaintenanceController::RivuCacheMaintenanceController(
    Clock& clock, std::shared_ptr<RivuCacheRetentionService> service)
    : m_clock(clock), m_service(std::move(service)) {}

RivuCacheMaintenanceController::~RivuCacheMaintenanceController() = default;

std::shared_ptr<RivuCacheMaintenanceController> RivuCacheMaintenanceController::fromEnvironment(
    Clock& clock, std::shared_ptr<CacheRetentionDocumentReader> reader) {
  return std::make_shared<RivuCacheMaintenanceController>(
      clock, RivuCacheRetentionService::fromEnvironment(clock, std::move(reader)));
}

void RivuCacheMaintenanceController::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  runAndSchedule();
}

void RivuCacheMaintenanceController::dispose() {
  m_disposed = true;
  m_timer.reset();
}

bool RivuCacheMaintenanceController::hasPendingTimer() const {
  return m_timer && m_timer->isActive();
}

void RivuCacheMaintenanceController::runAndSchedule() {
  // Checked on each round, so a timer that fires after dispose() starts no prune.
  if (m_disposed) return;
  m_timer.reset();
  const WeakGuard<RivuCacheMaintenanceController> guard = weakGuard(this);
  auto schedule = [guard] {
    const std::shared_ptr<RivuCacheMaintenanceController> self = guard.lock();
    if (!self) return;
    // Read after the prune, so a policy resolved during that run already sets the next pause.
    // Until one has been resolved, the environment policy supplies the interval.
    const auto& resolved = self->m_service->lastResolvedPolicy();
    const auto interval = resolved ? resolved->maintenanceInterval()
                                   : self->m_service->environmentPolicy().maintenanceInterval();
    // The interval counts from the end of a run.
    self->m_timer = self->m_clock.singleShot(interval, [guard] {
      if (const auto controller = guard.lock()) controller->runAndSchedule();
    });
  };
  launch(pruneThenSchedule(guard, m_service, std::move(schedule)),
         [](std::exception_ptr) {});  // pruneThenSchedule swallows prune failures itself
}

}  // namespace trevix

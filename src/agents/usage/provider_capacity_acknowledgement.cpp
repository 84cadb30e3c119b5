/*
 * Polls the acknowledgement through the caller's hooks, with a bounded wait on a host report
 * between polls. The end of a report is not taken as proof: connection and acknowledgement are
 * asked again at the top of the next round.
 */
#include "agents/usage/provider_capacity_acknowledgement.h"

#include "base/async/timeout.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

QCoro::Task<void> ProviderCapacityAcknowledgement::ensurePublished(Hooks hooks) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!hooks.isConnected()) throw PlatformStateError(kDisconnected);
    if (hooks.isAcknowledged()) co_return;
    const std::optional<Instant> startedAt = hooks.reportStartedAt();
    // A report that has run this long is taken as abandoned, as the reports themselves do.
    const bool joinable =
        hooks.reportInFlight() && startedAt && hooks.clock->now() - *startedAt < kReportWait;
    if (!joinable) {
      QCoro::Task<void> report = hooks.reportHostState();
      co_await withTimeout(*hooks.clock, kReportWait, std::move(report));
      continue;
    }
    std::optional<Future<>> completed = hooks.reportCompleted();
    if (!completed) throw PlatformStateError(kReportStillCompleting);
    co_await withTimeout(*hooks.clock, kReportWait, std::move(*completed));
  }
  // The loop looks only before a wait, so what the last report achieved is read here.
  if (!hooks.isAcknowledged()) throw PlatformStateError(kNotAcknowledged);
}

}  // namespace trevix

// The coordinator's provider usage and capacity: a monitor keeps each backend's usage, exhaustion
// mark and model catalog; the coordinator hands it what it needs of the host and answers the run
// scheduler's capacity questions.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/provider_usage_monitor.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/usage/provider_capacity_acknowledgement.h"

#include <utility>

namespace trevix {

// The monitor reaches the coordinator through these hooks alone. They hold it weakly because the
// coordinator owns the monitor, and strong captures would keep both alive for good. The
// coordinator must already be owned by a shared pointer, or weak_from_this yields an empty one.
// Most methods below use the monitor without a null check, so this has to run before them.
void AgentHostCoordinator::createProviderUsageMonitor() {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  providerUsageMonitor = std::make_shared<ProviderUsageMonitor>(
      *services.clock, services.log, agentClients,
      ProviderUsageMonitor::Hooks{
          .hostingSwitchedOff =
              [weak] {
                const auto self = weak.lock();
                // A coordinator that is gone answers false and so does not count as switched off.
                return self && self->hostingEnabled == false;
              },
          .isRegistered =
              [weak] {
                const auto self = weak.lock();
                return self && !self->disposed && self->isRegistered();
              },
          .capabilities = [weak]() -> std::optional<RivuHostCapabilities> {
            const auto self = weak.lock();
            return self ? self->capabilities : std::nullopt;
          },
          .storeCapabilitiesWithUsage =
              [weak](std::optional<RivuHostCapabilities> fallback) {
                const auto self = weak.lock();
                if (!self) return;
                // The fallback is used only while the coordinator has no record of its own; with
                // neither, nothing is stored.
                const std::optional<RivuHostCapabilities> base =
                    self->capabilities ? self->capabilities : std::move(fallback);
                if (!base) return;
                // The new record is complete before the old one is dropped, and is then
                // constructed in place instead of assigned.
                const RivuHostCapabilities rebuilt = self->capabilitiesWithCurrentUsage(*base);
                self->capabilities.reset();
                self->capabilities.emplace(rebuilt);
              },
          // The run scheduler asks canDispatchTickets through the coordinator at every use, so
          // handing it again changes nothing.
          .renewDispatchEligibility = [] {},
          .synchronizeRunUsageAvailability =
              [weak] {
                if (const auto self = weak.lock()) self->synchronizeRunUsageAvailability();
              },
          .notifyListeners =
              [weak] {
                if (const auto self = weak.lock()) self->notifyListeners();
              },
          .capabilitiesAcknowledged =
              [weak] {
                const auto self = weak.lock();
                return self && self->capabilities &&
                       self->providerCapacityIsPublished(*self->capabilities);
              },
          .reportHostState = [weak]() -> QCoro::Task<void> {
            if (const auto self = weak.lock()) co_await self->reportHostState();
          },
      });
}

void AgentHostCoordinator::ensureProviderUsageObserved() {
  providerUsageMonitor->ensureProviderUsageObserved();
}

// The local pointer keeps the monitor alive through the await, even if the coordinator goes away
// meanwhile; no member is read after that.
QCoro::Task<void> AgentHostCoordinator::refreshProviderUsageIfNeeded(
    std::vector<std::string> backends, std::set<std::string> forceBackends) {
  const std::shared_ptr<ProviderUsageMonitor> monitor = providerUsageMonitor;
  co_await monitor->refreshProviderUsageIfNeeded(std::move(backends), std::move(forceBackends));
}

void AgentHostCoordinator::armProviderUsageRefresh() {
  providerUsageMonitor->armProviderUsageRefresh();
}

QCoro::Task<void> AgentHostCoordinator::refreshUsageAndPublish(
    std::set<std::string> forceBackends) {
  const std::shared_ptr<ProviderUsageMonitor> monitor = providerUsageMonitor;
  co_await monitor->refreshUsageAndPublish(std::move(forceBackends));
}

void AgentHostCoordinator::recordProviderExhaustion(const std::string& backend) {
  providerUsageMonitor->recordProviderExhaustion(backend);
}

// The scheduler got the coordinator's capacity callbacks when it was made; they read the
// coordinator at each call, so re-evaluating its runs is all that is left.
void AgentHostCoordinator::synchronizeRunUsageAvailability() {
  if (runScheduler) runScheduler->synchronizeUsageAvailability();
}

// Hands over questions instead of values, because the answers change while it waits: each hook
// reads the coordinator anew, and a coordinator that is gone answers no or nothing.
QCoro::Task<void> AgentHostCoordinator::ensureProviderCapacityPublished() {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  ProviderCapacityAcknowledgement::Hooks hooks{
      .clock = services.clock,
      .isConnected =
          [weak] {
            // Being registered is not enough here: without a record there is no fingerprint that
            // could be compared with the published one.
            const auto self = weak.lock();
            return self && !self->disposed && self->isRegistered() &&
                   self->capabilities.has_value();
          },
      .isAcknowledged =
          [weak] {
            const auto self = weak.lock();
            return self && self->capabilities &&
                   self->providerCapacityIsPublished(*self->capabilities);
          },
      .reportInFlight =
          [weak] {
            const auto self = weak.lock();
            return self && self->reportInFlight;
          },
      .reportStartedAt = [weak]() -> std::optional<Instant> {
        const auto self = weak.lock();
        return self ? self->reportStartedAt : std::nullopt;
      },
      .reportCompleted = [weak]() -> std::optional<Future<>> {
        const auto self = weak.lock();
        // Can be empty while reportInFlight is true, since a repository refresh sets that mark
        // without a completer.
        if (!self || !self->reportCompleted) return std::nullopt;
        return self->reportCompleted->future();
      },
      .reportHostState = [weak]() -> QCoro::Task<void> {
        if (const auto self = weak.lock()) co_await self->reportHostState();
      },
  };
  co_await ProviderCapacityAcknowledgement::ensurePublished(std::move(hooks));
}

// True only while the given record matches what the last accepted report carried. If "A" was
// published and new usage turns the fingerprint into "B", this is false until a report with "B"
// succeeds. A reconnection clears the published value and makes it false as well.
bool AgentHostCoordinator::providerCapacityIsPublished(
    const RivuHostCapabilities& published) const {
  return publishedCapabilityFingerprint &&
         *publishedCapabilityFingerprint == capabilityFingerprint(published);
}

QCoro::Task<void> AgentHostCoordinator::refreshProviderModelsIfNeeded(
    std::vector<std::string> backends) {
  const std::shared_ptr<ProviderUsageMonitor> monitor = providerUsageMonitor;
  co_await monitor->refreshProviderModelsIfNeeded(std::move(backends));
}

std::vector<std::string> AgentHostCoordinator::unavailableModelCatalogBackends() const {
  return providerUsageMonitor->state().unavailableModelCatalogBackends();
}

// Returns a reference into the monitor, not a copy; a caller that needs the values after an await
// copies them, as currentUsageSnapshot does.
const ProviderUsageState& AgentHostCoordinator::providerUsage() const {
  return providerUsageMonitor->state();
}

void AgentHostCoordinator::cancelUsageRefresh() {
  // The check lets this be called before the monitor has been created.
  if (providerUsageMonitor) providerUsageMonitor->cancelProviderUsageRefresh();
}

// Only at disposal: the monitor's subscriptions end with it.
void AgentHostCoordinator::cancelClientEventSubscriptions() {
  // The pointer is not cleared, so providerUsage still has a monitor to refer to afterwards.
  if (providerUsageMonitor) providerUsageMonitor->dispose();
}

}  // namespace trevix

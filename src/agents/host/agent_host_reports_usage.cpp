// Provider usage and capacity: a monitor keeps each backend's usage, exhaustion mark and model
// catalog; the reports hand it what it needs of the host and answer the run scheduler's capacity
// questions.

#include "agents/host/agent_host_reports.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_registration.h"
#include "agents/host/provider_usage_monitor.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/usage/provider_capacity_acknowledgement.h"

#include <utility>

namespace trevix {

// The hooks hold the coordinator weakly because it owns this object, which owns the monitor; a
// strong capture would close a cycle and none of them would be freed. The coordinator must already
// be held by a shared_ptr here, since weak_from_this() gives an empty pointer before that and the
// hooks would then act as if the host were gone.
void AgentHostReports::createProviderUsageMonitor() {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  const AgentHostContext& context = m_host.context();
  m_providerUsageMonitor = std::make_shared<ProviderUsageMonitor>(
      *context.services.clock, context.services.log, context.agentClients,
      ProviderUsageMonitor::Hooks{
          .hostingSwitchedOff =
              [weak] {
                const auto self = weak.lock();
                return self && self->state().hostingEnabled == false;
              },
          .isRegistered =
              [weak] {
                const auto self = weak.lock();
                return self && !self->isDisposed() && self->isRegistered();
              },
          .capabilities = [weak]() -> std::optional<RivuHostCapabilities> {
            const auto self = weak.lock();
            return self ? self->state().capabilities : std::nullopt;
          },
          .storeCapabilitiesWithUsage =
              [weak](std::optional<RivuHostCapabilities> fallback) {
                const auto self = weak.lock();
                if (!self) return;
                std::optional<RivuHostCapabilities>& capabilities = self->state().capabilities;
                // The host's own capabilities win; the fallback counts only when there are none.
                // With neither, nothing is stored. The base is a copy, so it stays valid when the
                // stored value is reset below.
                const std::optional<RivuHostCapabilities> base =
                    capabilities ? capabilities : std::move(fallback);
                if (!base) return;
                const RivuHostCapabilities rebuilt =
                    self->registration().capabilitiesWithCurrentUsage(*base);
                capabilities.reset();
                capabilities.emplace(rebuilt);
              },
          // The run scheduler asks canDispatchTickets through the coordinator at every use, so
          // handing it again changes nothing.
          .renewDispatchEligibility = [] {},
          .synchronizeRunUsageAvailability =
              [weak] {
                if (const auto self = weak.lock()) {
                  self->reports().synchronizeRunUsageAvailability();
                }
              },
          .notifyListeners =
              [weak] {
                if (const auto self = weak.lock()) self->notifyListeners();
              },
          .capabilitiesAcknowledged =
              [weak] {
                const auto self = weak.lock();
                // Having no capabilities counts as not acknowledged.
                return self && self->state().capabilities &&
                       self->state().providerCapacityIsPublished(*self->state().capabilities);
              },
          .reportHostState = [weak]() -> QCoro::Task<void> {
            // A gone host gives a task that has already ended, so the monitor can await the result
            // in both cases.
            if (const auto self = weak.lock()) return self->reports().reportHostState();
            return endedTask();
          },
      });
}

// Like the other forwarding methods without a null test, this needs createProviderUsageMonitor()
// to have run first.
void AgentHostReports::ensureProviderUsageObserved() {
  m_providerUsageMonitor->ensureProviderUsageObserved();
}

QCoro::Task<void> AgentHostReports::refreshProviderUsageIfNeeded(
    std::vector<std::string> backends, std::set<std::string> forceBackends) {
  // The frame shares ownership of the monitor, so it outlives the await even if this object is
  // destroyed meanwhile. Calling through the member would not give that.
  const std::shared_ptr<ProviderUsageMonitor> monitor = m_providerUsageMonitor;
  co_await monitor->refreshProviderUsageIfNeeded(std::move(backends), std::move(forceBackends));
}

void AgentHostReports::armProviderUsageRefresh() {
  m_providerUsageMonitor->armProviderUsageRefresh();
}

QCoro::Task<void> AgentHostReports::refreshUsageAndPublish(std::set<std::string> forceBackends) {
  const std::shared_ptr<ProviderUsageMonitor> monitor = m_providerUsageMonitor;
  co_await monitor->refreshUsageAndPublish(std::move(forceBackends));
}

void AgentHostReports::recordProviderExhaustion(const std::string& backend) {
  m_providerUsageMonitor->recordProviderExhaustion(backend);
}

// The scheduler got the coordinator's capacity callbacks when it was made; they read the
// coordinator at each call, so re-evaluating its runs is all that is left.
void AgentHostReports::synchronizeRunUsageAvailability() {
  // The host may have no run scheduler yet; there are then no runs to re-evaluate.
  if (m_host.runs()) m_host.runs()->availability().synchronizeUsageAvailability();
}

// Hands the waiting to ProviderCapacityAcknowledgement and gives it hooks that read the live
// report state at each call, not a snapshot. It can therefore see a report end, a new one start or
// the host go away while it waits. Once the host is gone, the hooks answer not connected, not
// acknowledged and no report.
QCoro::Task<void> AgentHostReports::ensureProviderCapacityPublished() {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  ProviderCapacityAcknowledgement::Hooks hooks{
      .clock = m_host.context().services.clock,
      .isConnected =
          [weak] {
            const auto self = weak.lock();
            // Capabilities are part of being connected here: a registered host that has none yet
            // does not count.
            return self && !self->isDisposed() && self->isRegistered() &&
                   self->state().capabilities.has_value();
          },
      .isAcknowledged =
          [weak] {
            const auto self = weak.lock();
            return self && self->state().capabilities &&
                   self->state().providerCapacityIsPublished(*self->state().capabilities);
          },
      .reportInFlight =
          [weak] {
            const auto self = weak.lock();
            // This is the bare flag, without the age test of reportIsAbandoned(); the start time
            // is handed over separately by the next hook.
            return self && self->reports().m_reportInFlight;
          },
      .reportStartedAt = [weak]() -> std::optional<Instant> {
        const auto self = weak.lock();
        return self ? self->reports().m_reportStartedAt : std::nullopt;
      },
      .reportCompleted = [weak]() -> std::optional<Future<>> {
        const auto self = weak.lock();
        // A repository refresh makes no completer, so a report can be in flight while there is no
        // future to wait for.
        if (!self || !self->reports().m_reportCompleted) return std::nullopt;
        return self->reports().m_reportCompleted->future();
      },
      .reportHostState = [weak]() -> QCoro::Task<void> {
        if (const auto self = weak.lock()) return self->reports().reportHostState();
        return endedTask();
      },
  };
  co_await ProviderCapacityAcknowledgement::ensurePublished(std::move(hooks));
}

QCoro::Task<void> AgentHostReports::refreshProviderModelsIfNeeded(
    std::vector<std::string> backends) {
  const std::shared_ptr<ProviderUsageMonitor> monitor = m_providerUsageMonitor;
  co_await monitor->refreshProviderModelsIfNeeded(std::move(backends));
}

std::vector<std::string> AgentHostReports::unavailableModelCatalogBackends() const {
  return m_providerUsageMonitor->state().unavailableModelCatalogBackends();
}

// The result belongs to the monitor, so it must not be kept beyond the life of this object.
const ProviderUsageState& AgentHostReports::providerUsage() const {
  return m_providerUsageMonitor->state();
}

void AgentHostReports::cancelUsageRefresh() {
  // The null test lets this be called on a host whose monitor was never made.
  if (m_providerUsageMonitor) m_providerUsageMonitor->cancelProviderUsageRefresh();
}

void AgentHostReports::cancelClientEventSubscriptions() {
  // The monitor is disposed but the pointer stays set, so providerUsage() still has an object to
  // read afterwards.
  if (m_providerUsageMonitor) m_providerUsageMonitor->dispose();
}

}  // namespace trevix

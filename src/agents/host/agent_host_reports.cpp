// Host state reports and the capability record they carry: sent on events only, one at a time,
// and a report that has run for 120 s no longer blocks the next.

#include "agents/host/agent_host_reports.h"

#include "agents/host/agent_host_cleanups.h"
#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_ingress.h"
#include "agents/host/agent_host_registration.h"
#include "agents/host/host_capabilities.h"
#include "agents/host/provider_usage_monitor.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/host/rivu_host_gateway_impl.h"

#include <utility>

namespace trevix {

AgentHostReports::AgentHostReports(AgentHostCoordinator& host) : m_host(host) {}

AgentHostReports::~AgentHostReports() = default;

// With no start time this returns true, so callers test m_reportInFlight as well. The limit itself
// is included: a report started at 12:00:00 still blocks at 12:01:59 and no longer blocks at
// 12:02:00. Nothing is cancelled here; an abandoned coroutine may still finish later.
bool AgentHostReports::reportIsAbandoned() const {
  return !m_reportStartedAt ||
         m_host.context().services.clock->now() - *m_reportStartedAt >= kReportAbandonedAfter;
}

// A repository refresh sets m_reportInFlight without making a completer, so a refresh that runs
// alone gives none here although the slot is taken.
std::optional<Future<>> AgentHostReports::reportInFlightCompletion() const {
  if (!m_reportInFlight || !m_reportCompleted) return std::nullopt;
  return m_reportCompleted->future();
}

QCoro::Task<void> AgentHostReports::reportHostState() {
  const AgentHostState& state = m_host.state();
  if (!state.hostingIsOn() || state.disposed || !state.identity) co_return;
  // Copied, because the state may change while the coroutine is suspended.
  const RivuHostLaunchIdentity launch = *state.identity;
  // Comes before the in-flight test, so reachability is published even when the report itself is
  // only queued.
  m_host.cleanups().publishReachability(launch);
  if (m_reportInFlight && !reportIsAbandoned()) {
    // A flag and not a queue: five requests during one report lead to one further report.
    m_reportPending = true;
    co_return;
  }
  m_reportInFlight = true;
  m_reportStartedAt = m_host.context().services.clock->now();
  const Completer<> completed;
  // The frame keeps its own handle, so waiters can be released even if the host, and
  // m_reportCompleted with it, is gone by then.
  m_reportCompleted = completed;

  // After a suspension m_host and this may be dangling, so each later step locks this pointer
  // again and goes through self.
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  // C++ allows no co_await inside a catch handler, so the exception is carried out of it and
  // handled below.
  std::exception_ptr failure;
  try {
    QCoro::Task<std::optional<std::string>> sending = sendReport(launch);
    const std::optional<std::string> fingerprint = co_await std::move(sending);
    if (const auto self = weak.lock(); self && !self->isDisposed()) {
      self->reports().reported(fingerprint);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::optional<QCoro::Task<void>> failing;
    // The strong reference ends with this statement, so awaiting the failure handling does not
    // itself keep the coordinator alive.
    if (const auto self = weak.lock()) failing.emplace(self->reports().reportFailed(failure));
    if (failing) co_await std::move(*failing);
  }
  // Reached after a success and after a handled failure, so the future tells that the report
  // ended, not that it was accepted.
  completed.tryComplete();
  const auto self = weak.lock();
  if (!self) co_return;
  self->reports().reportEnded(completed.future());
}

// Refreshes usage and models, then compares fingerprints. If A is published and the current one is
// A, the heartbeat goes without capabilities and the result is none; if the current one is B, it
// carries them and the result is B. The caller records B only after the heartbeat has returned, so
// a failed send leaves A in place and the next report sends the capabilities again.
QCoro::Task<std::optional<std::string>> AgentHostReports::sendReport(
    RivuHostLaunchIdentity launch) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::shared_ptr<RivuHostGatewayImpl> hosts = m_host.context().hostGateway;
  std::optional<RivuHostCapabilities> current;
  if (const std::optional<RivuHostCapabilities>& capabilities = m_host.state().capabilities) {
    const std::set<std::string> healthy(capabilities->healthyAgentBackends.begin(),
                                        capabilities->healthyAgentBackends.end());
    const std::set<std::string> linked(capabilities->linkedAgentBackends.begin(),
                                       capabilities->linkedAgentBackends.end());
    QCoro::Task<void> usageRefresh = refreshProviderUsageIfNeeded({healthy.begin(), healthy.end()});
    co_await std::move(usageRefresh);
    std::optional<QCoro::Task<void>> modelRefresh;
    if (const auto self = weak.lock()) {
      modelRefresh.emplace(
          self->reports().refreshProviderModelsIfNeeded({linked.begin(), linked.end()}));
    }
    if (modelRefresh) co_await std::move(*modelRefresh);
    const auto self = weak.lock();
    if (!self) co_return std::nullopt;
    // Read afresh, because the capabilities may have been replaced during the two refreshes.
    if (const auto& latest = self->state().capabilities) {
      current = self->registration().capabilitiesWithCurrentUsage(*latest);
    }
  }
  RivuHostHeartbeat heartbeat;
  std::optional<std::string> fingerprint;
  {
    // The enclosing block drops the strong reference before the heartbeat is awaited, so a slow
    // send does not hold the coordinator.
    const auto self = weak.lock();
    if (!self) co_return std::nullopt;
    const AgentHostState& state = self->state();
    if (current) fingerprint = host_capabilities::fingerprint(*current);
    // An empty published fingerprint compares unequal to a present one, so the first known
    // capabilities are sent.
    const bool changed = fingerprint && fingerprint != state.publishedCapabilityFingerprint;
    if (!changed) fingerprint.reset();
    heartbeat = RivuHostHeartbeat{.sessionEligible = state.eligibilitySent(),
                                  .sessionIneligibilityReason = state.ineligibilityReasonSent(),
                                  .capabilities = changed ? current : std::nullopt};
  }
  co_await hosts->heartbeatHost(launch, std::move(heartbeat));
  co_return fingerprint;
}

void AgentHostReports::reported(const std::optional<std::string>& fingerprint) {
  AgentHostState& state = m_host.state();
  // None means the capabilities were not sent, so the earlier fingerprint still holds.
  if (fingerprint) state.publishedCapabilityFingerprint = fingerprint;
  if (state.capabilities) {
    state.capabilities = m_host.registration().capabilitiesWithCurrentUsage(*state.capabilities);
  }
  synchronizeRunUsageAvailability();
  if (fingerprint && m_host.runs()) m_host.runs()->acceptPublishedCapabilities(*fingerprint);
  m_host.registration().ensureHostFolders();
  if (state.hostError) {
    state.hostError.reset();
    m_host.notifyListeners();
  }
  m_host.ingress().synchronizeConversationIngress();
}

QCoro::Task<void> AgentHostReports::reportFailed(std::exception_ptr failure) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::optional<QCoro::Task<bool>> retiring;
  // A disposed host skips the question and counts as retired below, so its failure is neither
  // recorded nor logged.
  if (!m_host.isDisposed()) retiring.emplace(m_host.ingress().retireReplacedHostSession(failure));
  // A session that a newer window replaced is retired instead of failed.
  const bool retired = retiring ? co_await std::move(*retiring) : true;
  const auto self = weak.lock();
  if (self && !self->isDisposed() && !retired) {
    self->state().hostError = agentErrorText(failure);
    self->context().services.log->couldNot("refresh this Mac host", failure);
    self->notifyListeners();
  }
}

void AgentHostReports::reportEnded(const Future<>& completed) {
  // A late report may find the completer of a newer one here; comparing futures leaves that one in
  // place for its waiters.
  if (m_reportCompleted && m_reportCompleted->future() == completed) m_reportCompleted.reset();
  m_reportInFlight = false;
  m_reportStartedAt.reset();
  startPendingReport();
}

// Takes the same slot as a report, but resolves the capabilities anew and sends them without
// comparing fingerprints first.
QCoro::Task<void> AgentHostReports::refreshRepositoryCapabilities() {
  const AgentHostState& state = m_host.state();
  if (!state.hostingIsOn() || state.disposed || !state.identity) co_return;
  const RivuHostLaunchIdentity launch = *state.identity;
  if (m_reportInFlight && !reportIsAbandoned()) {
    m_repositoryRefreshPending = true;
    co_return;
  }
  m_reportInFlight = true;
  m_reportStartedAt = m_host.context().services.clock->now();

  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::shared_ptr<RivuHostGatewayImpl> hosts = m_host.context().hostGateway;
  try {
    QCoro::Task<RivuHostCapabilities> resolving =
        m_host.registration().resolveCapabilities(launch.hostId());
    RivuHostCapabilities resolved = co_await std::move(resolving);
    RivuHostHeartbeat heartbeat;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      heartbeat =
          RivuHostHeartbeat{.sessionEligible = self->state().eligibilitySent(),
                            .sessionIneligibilityReason = self->state().ineligibilityReasonSent(),
                            .capabilities = resolved};
    }
    co_await hosts->heartbeatHost(launch, std::move(heartbeat));
    const auto self = weak.lock();
    if (!self) co_return;
    AgentHostReports& reports = self->reports();
    if (self->isDisposed()) {
      reports.m_reportInFlight = false;
      reports.m_reportStartedAt.reset();
      co_return;
    }
    // The published fingerprint stays: the next report sends these again and only then records
    // them as accepted. Reports go on events only, so that report is asked for now: until it
    // ends, dispatch waits on a fingerprint that no later event may come to change.
    AgentHostState& state = self->state();
    // Current usage is merged in first, as sendReport() does, so both fingerprints are built from
    // the same kind of record.
    const std::string resolvedFingerprint =
        host_capabilities::fingerprint(self->registration().capabilitiesWithCurrentUsage(resolved));
    if (state.publishedCapabilityFingerprint != resolvedFingerprint) {
      reports.m_reportPending = true;
    }
    // Stored only after the heartbeat went through; a failure above keeps the previous
    // capabilities.
    state.capabilities = std::move(resolved);
    state.hostError.reset();
    self->notifyListeners();
  } catch (const OwnerDisposed&) {
    co_return;
  } catch (...) {
    const auto self = weak.lock();
    if (self && !self->isDisposed()) {
      self->state().hostError = agentErrorText(std::current_exception());
      self->context().services.log->couldNot("publish repository capabilities",
                                             std::current_exception());
      self->notifyListeners();
    }
  }
  const auto self = weak.lock();
  if (!self) co_return;
  AgentHostReports& reports = self->reports();
  reports.m_reportInFlight = false;
  reports.m_reportStartedAt.reset();
  reports.startPendingReport();
}

// Starts at most one task. With both flags set the repository refresh goes first, and the report
// follows when that refresh reaches its end and calls this again.
void AgentHostReports::startPendingReport() {
  if (m_host.isDisposed()) return;
  if (m_repositoryRefreshPending) {
    // Cleared before the start, so a request made while the task runs sets it again and is not
    // lost.
    m_repositoryRefreshPending = false;
    launch(refreshRepositoryCapabilities(), "publish repository capabilities");
  } else if (m_reportPending) {
    m_reportPending = false;
    launch(reportHostState(), "refresh this Mac host");
  }
}

// Stores the new capabilities before they are sent and leaves the sending to reportHostState(). An
// exception from resolving them is not caught here and reaches the awaiter.
QCoro::Task<void> AgentHostReports::refreshAccountBackendCapabilities() {
  const AgentHostState& state = m_host.state();
  if (!state.hostingIsOn() || !state.identity || state.disposed) co_return;
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  QCoro::Task<RivuHostCapabilities> resolving =
      m_host.registration().resolveCapabilities(state.identity->hostId());
  RivuHostCapabilities resolved = co_await std::move(resolving);
  std::optional<QCoro::Task<void>> reporting;
  if (const auto self = weak.lock(); self && !self->isDisposed()) {
    self->state().capabilities = std::move(resolved);
    // If another report is in flight this one only sets the pending flag, so the end of this task
    // does not prove that the capabilities were sent.
    reporting.emplace(self->reports().reportHostState());
  }
  if (reporting) co_await std::move(*reporting);
}

}  // namespace trevix

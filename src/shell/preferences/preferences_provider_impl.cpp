/*
 * Feeds one predicted-value manager from two sides: reconcile() passes stream deliveries into its
 * confirmed value, while update() and setTicketWorkTier() lay predictions over that and send their
 * writes through one shared queue. The narrower setters go through updateWith(), which fills the
 * remaining fields from the shown value. The manager's listener forwards changes to this
 * provider's listeners until dispose(). Stream and timer callbacks hold the provider weakly, so
 * neither keeps it alive.
 */
#include "shell/preferences/preferences_provider_impl.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/time.h"
#include "shell/preferences/preferences_gateway.h"

#include <utility>

namespace trevix {

PreferencesProviderImpl::PreferencesProviderImpl(std::shared_ptr<PreferencesGateway> gateway,
                                                 Clock& clock)
    : m_gateway(std::move(gateway)), m_clock(clock), m_settings(defaultSettings()) {}

PreferencesProviderImpl::~PreferencesProviderImpl() {
  // Covers a provider dropped without dispose(), whose timer may still be pending.
  if (m_retry) m_retry->cancel();
}

RivuWorkspaceSettings PreferencesProviderImpl::defaultSettings() {
  return RivuWorkspaceSettings{};
}

std::shared_ptr<PreferencesProviderImpl> PreferencesProviderImpl::create(
    std::shared_ptr<PreferencesGateway> gateway, Clock& clock, bool listen) {
  // The shared_ptr has to exist before listen() runs: weak_from_this() is empty inside a
  // constructor, and the stream callbacks would then never find the provider.
  std::shared_ptr<PreferencesProviderImpl> provider(
      new PreferencesProviderImpl(std::move(gateway), clock));
  const std::weak_ptr<PreferencesProviderImpl> weak = provider;
  // Held weakly because m_settings is a member: a strong capture would make the provider own
  // itself through its own listener.
  provider->m_settingsListener = provider->m_settings.addListener([weak] {
    if (const auto self = weak.lock()) self->notifySafely();
  });
  if (listen) provider->listen();
  return provider;
}

void PreferencesProviderImpl::notifySafely() {
  if (!m_disposed) notifyListeners();
}

void PreferencesProviderImpl::listen() {
  if (m_disposed) return;
  // listen() can also be called while a retry is pending or a stream is open. Dropping both first
  // leaves a single subscription, with no old timer to reopen it later.
  if (m_retry) m_retry->cancel();
  m_subscription.cancel();
  const std::weak_ptr<PreferencesProviderImpl> weak = weak_from_this();
  m_subscription = m_gateway->observeWorkspaceSettings().listen(
      [weak](const RivuWorkspaceSettings& settings) {
        if (const auto self = weak.lock()) self->reconcile(settings);
      },
      [weak](std::exception_ptr) {
        if (const auto self = weak.lock()) {
          // An error notifies listeners even though the settings stay as they were; a plain end of
          // the stream only schedules the retry.
          self->notifySafely();
          self->scheduleRetry();
        }
      },
      [weak] {
        if (const auto self = weak.lock()) self->scheduleRetry();
      });
}

void PreferencesProviderImpl::scheduleRetry() {
  if (m_disposed) return;
  // A stream that reports an error and then ends comes here twice. The second call replaces the
  // first timer, so one re-listen follows, a full delay after the last call.
  if (m_retry) m_retry->cancel();
  const std::weak_ptr<PreferencesProviderImpl> weak = weak_from_this();
  m_retry = m_clock.singleShot(kRelistenDelay, [weak] {
    if (const auto self = weak.lock()) self->listen();
  });
}

void PreferencesProviderImpl::reconcile(const RivuWorkspaceSettings& settings) {
  if (m_disposed) return;
  // Compared with the confirmed value: a pending prediction's time says nothing of the source.
  const auto current = parseIso8601(m_settings.confirmedValue().updatedAtIso8601);
  const auto delivered = parseIso8601(settings.updatedAtIso8601);
  // With 10:00:05 confirmed, a delivery stamped 10:00:03 is dropped, while one stamped 10:00:05 or
  // later goes through. If either time fails to parse there is nothing to compare, and the
  // delivery is accepted.
  if (current && delivered && *delivered < *current) return;
  m_settings.reconcile(settings);
}

QCoro::Task<void> PreferencesProviderImpl::update(RivuNotificationPreference notificationPreference,
                                                  bool skipReviews,
                                                  std::optional<std::string> workModel,
                                                  std::optional<std::string> workReasoningEffort,
                                                  std::optional<std::string> workServiceTier,
                                                  PreferencesChange change) {
  const RivuWorkspaceSettings shown = m_settings.value();
  RivuWorkspaceSettings predicted = shown;
  predicted.notificationPreference = notificationPreference;
  predicted.skipReviews = skipReviews;
  // The positional arguments are taken as given: an absent model, effort or tier replaces the
  // shown one, whereas an absent field of `change` leaves it alone.
  predicted.workModel = workModel;
  predicted.workReasoningEffort = workReasoningEffort;
  predicted.workServiceTier = workServiceTier;
  if (change.codexBackendEnabled) predicted.codexBackendEnabled = change.codexBackendEnabled;
  if (change.claudeBackendEnabled) predicted.claudeBackendEnabled = change.claudeBackendEnabled;
  // Clearing wins in the prediction: with 20 shown, a change that sets the clear flag and also
  // gives 30 predicts no reserve.
  if (change.clearAgentBackendReserve) {
    predicted.agentBackendReservePercent.reset();
  } else if (change.agentBackendReservePercent) {
    predicted.agentBackendReservePercent = change.agentBackendReservePercent;
  }
  if (change.managerChatMayUseUsageReserve) {
    predicted.managerChatMayUseUsageReserve = change.managerChatMayUseUsageReserve;
  }
  if (change.projectSort) predicted.projectSort = *change.projectSort;
  predicted.updatedAtIso8601 = m_clock.now().toIso8601();
  if (change.agentBackend) predicted.agentBackend = change.agentBackend;

  // Built after `predicted`, which needs its copies before these strings are moved away. Fields
  // absent from `change` stay absent here instead of being sent with their shown values.
  RivuWorkspaceSettingsUpdate request{
      .notificationPreference = notificationPreference,
      .skipReviews = skipReviews,
      .workModel = std::move(workModel),
      .workReasoningEffort = std::move(workReasoningEffort),
      .workServiceTier = std::move(workServiceTier),
      .agentBackend = change.agentBackend,
      .agentBackendReservePercent = change.agentBackendReservePercent,
      .claudeBackendEnabled = change.claudeBackendEnabled,
      .clearAgentBackendReservePercent = change.clearAgentBackendReserve,
      .codexBackendEnabled = change.codexBackendEnabled,
      .managerChatMayUseUsageReserve = change.managerChatMayUseUsageReserve,
      .projectSort = change.projectSort,
  };
  auto commit = [gateway = m_gateway, writes = m_writes, request]() {
    // The gateway is called only when the queue reaches this write, so the request does not start
    // while an earlier one is running. run() keeps the function in its own frame, and with it the
    // gateway and the request.
    std::function<QCoro::Task<RivuWorkspaceSettings>()> write = [gateway, request]() {
      return gateway->updateWorkspaceSettings(request);
    };
    return writes->run<RivuWorkspaceSettings>(std::move(write));
  };
  PredictionOptions<RivuWorkspaceSettings, RivuWorkspaceSettings> options{
      .afterCommit = [](const RivuWorkspaceSettings&, const RivuWorkspaceSettings& saved) {
        return saved;
      }};
  // The prediction is a fixed snapshot that ignores the value it is handed, unlike the one in
  // setTicketWorkTier(), which is worked out from that value.
  QCoro::Task<RivuWorkspaceSettings> predicting = m_settings.predict(
      std::move(commit), [predicted](const RivuWorkspaceSettings&) { return predicted; },
      std::move(options));
  // Nothing touches the provider after this await, so no guard is needed here; an exception from
  // the write passes on to the caller.
  co_await std::move(predicting);
}

QCoro::Task<void> PreferencesProviderImpl::updateWith(PreferencesChange change) {
  // Reads the shown value, pending predictions included. If skipReviews was just predicted true
  // over a confirmed false, a following setProjectSort() sends true again and does not undo it.
  const RivuWorkspaceSettings shown = m_settings.value();
  co_await update(shown.notificationPreference, shown.skipReviews, shown.workModel,
                  shown.workReasoningEffort, shown.workServiceTier, std::move(change));
}

QCoro::Task<void> PreferencesProviderImpl::setBackendEnabled(std::string backend, bool enabled) {
  PreferencesChange change;
  // Any other backend name leaves the change empty, yet the write still goes out with the shown
  // values.
  if (backend == "codex") change.codexBackendEnabled = enabled;
  if (backend == "claude") change.claudeBackendEnabled = enabled;
  co_await updateWith(std::move(change));
}

QCoro::Task<void> PreferencesProviderImpl::selectAgentBackend(std::string backend) {
  co_await updateWith(PreferencesChange{.agentBackend = std::move(backend)});
}

QCoro::Task<void> PreferencesProviderImpl::setProjectSort(RivuProjectSortOrder order) {
  // Taken before the await, since the provider may be destroyed while the write is pending and
  // `this` cannot be used afterwards.
  const auto guard = weakGuard(this);
  m_saveFailure = nullptr;
  std::exception_ptr failure;
  try {
    co_await updateWith(PreferencesChange{.projectSort = order});
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  // Assigned on success too: the null then also wipes a failure that an overlapping call stored in
  // the meantime, so the call that ends last decides what saveFailure() returns.
  self->m_saveFailure = failure;
  self->notifySafely();
}

QCoro::Task<void> PreferencesProviderImpl::setTicketWorkTier(
    std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) {
  const auto guard = weakGuard(this);
  m_saveFailure = nullptr;
  auto commit = [gateway = m_gateway, writes = m_writes, assignment, backend, tier]() {
    std::function<QCoro::Task<RivuWorkspaceSettings>()> write = [gateway, assignment, backend,
                                                                 tier]() {
      return gateway->updateTicketWorkTier(assignment, backend, tier);
    };
    return writes->run<RivuWorkspaceSettings>(std::move(write));
  };
  PredictionOptions<RivuWorkspaceSettings, RivuWorkspaceSettings> options{
      .afterCommit = [](const RivuWorkspaceSettings&, const RivuWorkspaceSettings& saved) {
        return saved;
      }};
  // Changes just the one assignment in whatever value it is given, so the other fields of that
  // value carry through.
  auto apply = [assignment, backend, tier](const RivuWorkspaceSettings& value) {
    RivuWorkspaceSettings next = value;
    next.ticketWorkProfile = value.ticketWorkProfile.withAssignment(assignment, backend, tier);
    return next;
  };
  std::exception_ptr failure;
  try {
    QCoro::Task<RivuWorkspaceSettings> predicting =
        m_settings.predict(std::move(commit), std::move(apply), std::move(options));
    co_await std::move(predicting);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stored before the rethrow, so a caller that reads saveFailure() in its handler finds this
  // failure. The local copy lets the exception reach the caller even when the provider is gone.
  if (auto self = guard.lock()) {
    self->m_saveFailure = failure;
    self->notifySafely();
  }
  if (failure) std::rethrow_exception(failure);
}

void PreferencesProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the teardown, so that a callback arriving during it finds listen(), reconcile(),
  // scheduleRetry() and notifySafely() returning at once.
  m_disposed = true;
  if (m_retry) m_retry->cancel();
  m_subscription.cancel();
  m_settings.removeListener(m_settingsListener);
  m_settings.dispose();
  Listenable::dispose();
}

}  // namespace trevix

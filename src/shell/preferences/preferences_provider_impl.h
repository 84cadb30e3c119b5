#pragma once

// The preferences provider over the account's settings stream: deliveries become the confirmed
// value unless they are older than it, local changes are predictions on top, and the stream is
// reopened five seconds after an error or its end.
//
// Lifetime: made by create() and held by std::shared_ptr by the feature bindings of one
// workspace, which call dispose(). Writes in flight keep the write queue and the prediction
// state they need, never the provider: they complete for their callers after dispose without
// notifying anyone. The re-listen timer ends with dispose. Runs on the engine's event loop; the
// clock must outlive it.

#include "base/async/stream.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/preferences/preferences_provider.h"
#include "shell/preferences/settings_write_queue.h"

#include <chrono>
#include <memory>

namespace trevix {

class Clock;
class PreferencesGateway;
class Timer;

class PreferencesProviderImpl final : public PreferencesProvider,
                                      public std::enable_shared_from_this<PreferencesProviderImpl> {
 public:
  static constexpr std::chrono::seconds kRelistenDelay{5};

  // Observes the settings at once when `listen` holds (not in a resident preview instance).
  static std::shared_ptr<PreferencesProviderImpl> create(
      std::shared_ptr<PreferencesGateway> gateway, Clock& clock, bool listen);
  ~PreferencesProviderImpl() override;

  // The confirmed value before the first delivery.
  static RivuWorkspaceSettings defaultSettings();

  RivuWorkspaceSettings settings() const override { return m_settings.value(); }
  std::exception_ptr saveFailure() const override { return m_saveFailure; }

  QCoro::Task<void> update(RivuNotificationPreference notificationPreference, bool skipReviews,
                           std::optional<std::string> workModel,
                           std::optional<std::string> workReasoningEffort,
                           std::optional<std::string> workServiceTier,
                           PreferencesChange change = {}) override;
  QCoro::Task<void> setBackendEnabled(std::string backend, bool enabled) override;
  QCoro::Task<void> selectAgentBackend(std::string backend) override;
  QCoro::Task<void> setProjectSort(RivuProjectSortOrder order) override;
  QCoro::Task<void> setTicketWorkTier(std::optional<RivuWorkTierAssignment> assignment,
                                      std::string backend, std::string tier) override;
  void dispose() override;

  void listen();
  bool isDisposed() const { return m_disposed; }

 private:
  PreferencesProviderImpl(std::shared_ptr<PreferencesGateway> gateway, Clock& clock);
  void scheduleRetry();
  void reconcile(const RivuWorkspaceSettings& settings);
  void notifySafely();
  QCoro::Task<void> updateWith(PreferencesChange change);

  std::shared_ptr<PreferencesGateway> m_gateway;
  Clock& m_clock;
  PredictedValueManager<RivuWorkspaceSettings> m_settings;
  PredictedValueManager<RivuWorkspaceSettings>::Listener m_settingsListener;
  std::shared_ptr<SettingsWriteQueue> m_writes = std::make_shared<SettingsWriteQueue>();
  StreamSubscription m_subscription;
  std::unique_ptr<Timer> m_retry;
  bool m_disposed = false;
  std::exception_ptr m_saveFailure;
};

}  // namespace trevix

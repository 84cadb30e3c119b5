#pragma once

// The main engine's owner of resident previews. It keeps the native side's latest description of
// every preview window, reconciles what the user wants of each user ticket (open or closed,
// under a growing revision) with the windows that exist, one reconciliation at a time per user
// ticket, drives agents' previews step by step, reacts to the native side's events, and answers
// the inspection hook "ext.rivu.previewService" (its commands are PreviewServiceCommands'). It
// talks to the native side only through its PreviewWindowBridge. Every change notifies.
//
// Lifetime: one per main engine, held by std::shared_ptr by the program's composition for the
// engine's life. Reconciliations it starts keep a weak guard, hold nothing of it across a wait
// and end quietly once it is gone. The other tasks (the Part's operations, the hook's commands)
// are awaited by their callers, who keep it alive until they end. The clock, the log, the hub and
// the frames must outlive it. Runs on the main engine's loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/listenable.h"
#include "base/time.h"
#include "preview/resident/preview_service_state.h"
#include "shell/inspection/app_inspection_service.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChannelHub;
class Clock;
class DebugLog;
class InspectionExtensions;
class PreviewEngineFrames;
class PreviewInstanceConfiguration;
class PreviewWindowBridge;
class Timer;
struct PreviewBridgeEvent;

class PreviewService : public Listenable, public std::enable_shared_from_this<PreviewService> {
 public:
  static constexpr const char* kHookName = "ext.rivu.previewService";
  static constexpr std::int64_t kSourceGeneration = 1;
  static constexpr Duration kWaitLimit = std::chrono::seconds(8);
  static constexpr const char* kDisposedBeforeReady =
      "Preview instance was disposed before it became ready.";
  static constexpr const char* kUnknownFailure = "Unknown preview failure.";
  static constexpr const char* kWindowFailure = "The preview window reported a failure.";
  static constexpr const char* kConfiguredInside =
      "This ticket preview is configured inside Trevix Rivu.";
  static constexpr const char* kPhonePreview = "Phone preview";
  static constexpr const char* kAgentOwnerRequired = "Agent commands require a non-user owner.";
  static constexpr const char* kInjectedFailure =
      "Injected configuration failure before the hidden preview could be shown.";

  struct Services {
    std::shared_ptr<ChannelHub> hub;
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
    // The main engine's frames, for the commands that wait for the next one.
    std::shared_ptr<PreviewEngineFrames> frames;
  };
  struct AgentCreation {
    bool show = true;
    bool simulateFailure = false;
    std::string sourceRevision = "current";
    std::string stateLabel = kPhonePreview;
  };

  static std::shared_ptr<PreviewService> create(Services services);
  ~PreviewService() override;

  // Attaches the bridge's events, then registers the hook once with `extensions`.
  void registerServiceExtension(InspectionExtensions& extensions);
  // Once: the bridge's events reach handleBridgeEvent.
  void attachBridge();

  const PreviewServiceState& state() const { return m_state; }
  const std::shared_ptr<PreviewWindowBridge>& bridge() const { return m_bridge; }
  Clock& clock() const { return *m_services.clock; }
  const Services& services() const { return m_services; }

  // Records the new wish and returns the user ticket's running reconciliation (a new one when
  // none runs). The revision is `exactRevision` when it exceeds the current one, else one more.
  Future<void> setUserDesired(std::string project, std::string ticket, bool desiredOpen,
                              std::optional<std::int64_t> exactRevision = std::nullopt,
                              std::optional<RivuTicket> ticketRecord = std::nullopt);
  Future<void> retryUser(std::string project, std::string ticket);
  QCoro::Task<void> hideUserDesktop(PreviewInstanceIdentity identity);
  // The dispose's readable failure, none when it worked.
  QCoro::Task<std::optional<std::string>> disposeExact(PreviewInstanceIdentity identity);
  QCoro::Task<void> closeAndDisposeUser(PreviewInstanceIdentity identity, std::int64_t revision);
  // The "ready" event's description; fails after kWaitLimit or when the preview is disposed.
  QCoro::Task<PreviewInstanceDescription> waitUntilReady(PreviewInstanceIdentity identity);
  QCoro::Task<PreviewInstanceDescription> createAgent(PreviewInstanceIdentity identity,
                                                      AgentCreation creation);
  // Reads the native registry (adopting the visible user previews it lists), then reconciles
  // every user ticket with an intent and waits for all of them.
  QCoro::Task<void> reconcile();
  void handleBridgeEvent(PreviewBridgeEvent event);
  // The hook's answer for one command (PreviewServiceCommands).
  QCoro::Task<Value> executeServiceCommand(std::string command, InspectionParameters parameters);

  PreviewInstanceConfiguration configurationFor(const PreviewInstanceIdentity& identity,
                                                const std::optional<RivuTicket>& ticket) const;
  Value serviceSnapshot(const std::optional<Value>& result = std::nullopt) const;
  Value userStateSnapshot(const PreviewUserIntent& intent) const;
  // An error's text trimmed, a bridge failure's own text, else kUnknownFailure.
  static std::string readableFailure(const std::exception_ptr& error);

  // For the commands: the cache and the stored failures as they change them.
  void cacheDescription(const PreviewInstanceDescription& description);
  // Stores (or with none removes) the failure under a user-ticket key.
  void setTicketFailure(const std::string& userTicketKey, std::optional<std::string> failure);
  void clearCache();
  // Drops every ready waiter without failing it: each still ends by its own time-out.
  void dropReadyWaiters();
  // The workspace signal the source-selection commands wait for; nothing completes it.
  Future<void> workspaceSignal();

 private:
  struct ReadyWaiter;
  enum class PassOutcome { shown, superseded };
  using Guard = WeakGuard<PreviewService>;

  explicit PreviewService(Services services);
  Future<void> startReconciliation(const std::string& userTicketKey);
  static QCoro::Task<void> reconcileUser(Guard guard, std::string userTicketKey);
  static QCoro::Task<PassOutcome> openUserPass(Guard guard, PreviewInstanceIdentity identity,
                                               std::int64_t revision);
  bool isCurrent(const std::string& userTicketKey, std::int64_t revision) const;
  void reportUserFailure(const std::string& userTicketKey, std::int64_t revision,
                         const std::exception_ptr& error,
                         const std::optional<std::string>& cleanup);
  void failReadyWaiter(const std::string& identityKey);
  void completeReadyWaiter(const PreviewBridgeEvent& event);
  static void launchJoined(Future<void> reconciliation);
  // The bridge for one call of a step: the service itself is held only while it is looked up.
  static std::shared_ptr<PreviewWindowBridge> bridgeOf(const Guard& guard);
  // Starts one of the service's own tasks; the service is held only while the task starts (the
  // task keeps a guard of its own), so a waiting step never keeps the service alive.
  template <typename Start>
  static auto startStep(const Guard& guard, Start start) {
    return start(*guard.check());
  }

  Services m_services;
  std::shared_ptr<PreviewWindowBridge> m_bridge;
  PreviewServiceState m_state;
  std::map<std::string, std::shared_ptr<ReadyWaiter>> m_readyWaiters;
  std::optional<Completer<void>> m_workspaceSignal;
  bool m_bridgeAttached = false;
  bool m_hookRegistered = false;
};

}  // namespace trevix

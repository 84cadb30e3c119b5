#pragma once

// The host's queue of project conversation work. It orders the work signals of accepted user
// messages, claims one conversation turn at a time under a turn lease, retries (on the Clock) or
// defers what it could not claim, hands every claimed turn to its own active turn, steers newer
// messages of a running turn's conversation into that turn, and watches the conversation
// documents of its work for stop and steering controls and for a lost owner or generation.
//
// A conversation is watched while it has something running, queued, deferred, retrying or being
// steered, and the watch is dropped when it has none, so a long-running host holds no listener per
// conversation it ever served; the next claim watches it again.
//
// The scheduler is a front over its families: the claim, steering, sketch resources and the
// conversation watches.
//
// Lifetime: created by the host coordinator and held by std::shared_ptr; runs on the engine's
// event loop. Claims, steering passes, turn runs and conversation watches hold the scheduler
// weakly and end quietly when it is gone or disposed; active turns keep themselves alive until
// their run ends. The clock, the debug log and the stores given at construction must outlive it.

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "agents/host/conversation/foundation_conversation_scheduler_claims.h"
#include "agents/host/conversation/foundation_conversation_scheduler_sketches.h"
#include "agents/host/conversation/foundation_conversation_scheduler_steering.h"
#include "agents/host/conversation/foundation_conversation_scheduler_watches.h"
#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/host/conversation/foundation_steering_attachments.h"
#include "agents/host/conversation/foundation_turn_source_preparation.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_project_conversation.h"
#include "models/rivu_project_conversation_message.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

class AgentClient;
class DebugLog;
class FoundationConversationAttachmentStoreImpl;
class FoundationConversationContextCache;
class FoundationConversationThreadStoreImpl;
class FoundationSketchResourceStoreImpl;
class RivuFoundationGateway;
class RivuProjectConversationGateway;
class UsageAttributionRegistry;

struct FoundationConversationSchedulerSetup {
  std::string hostAccountId{};
  std::vector<std::shared_ptr<AgentClient>> clients{};
  // Repository attachments, workspace storage, the lane orchestrator, the command runner and the
  // foundation gateway, handed to every turn.
  FoundationTurnSourcePreparation::Services source{};
  std::shared_ptr<FoundationConversationContextCache> contextCache{};
  std::shared_ptr<RivuFoundationGateway> foundation{};
  std::shared_ptr<const RivuProjectConversationGateway> conversations{};
  std::shared_ptr<FoundationConversationAttachmentStoreImpl> attachments{};
  std::shared_ptr<FoundationConversationThreadStoreImpl> threads{};
  std::shared_ptr<FoundationSketchResourceStoreImpl> sketches{};  // optional
  std::shared_ptr<UsageAttributionRegistry> usageAttributions{};  // optional
  std::string storageHost{};
  std::function<bool()> claimPermission{};
  std::function<std::optional<RivuHostLaunchIdentity>()> launchIdentity{};
  std::function<RivuWorkspaceSettings()> settings{};
  std::function<void(RivuProjectConversationLiveTurn)> liveTurn{};
  std::function<void()> turnSettled{};
};

class FoundationConversationScheduler
    : public std::enable_shared_from_this<FoundationConversationScheduler> {
 public:
  using Turn = FoundationActiveConversationTurn;
  using TurnPointer = std::shared_ptr<FoundationActiveConversationTurn>;

  static std::shared_ptr<FoundationConversationScheduler> create(
      FoundationConversationSchedulerSetup setup, Clock& clock, DebugLog& log);
  ~FoundationConversationScheduler();
  FoundationConversationScheduler(const FoundationConversationScheduler&) = delete;
  FoundationConversationScheduler& operator=(const FoundationConversationScheduler&) = delete;

  bool isDisposed() const { return m_disposed; }

  // Version of the ingress subscription; start() does nothing while one of this version is live.
  static constexpr int kWorkSignalListenerVersion = 11;

  // ---- ingress, local dispatch and lifecycle ----
  // Subscribes to the account's conversation ingress (once while it is live) and schedules.
  void start();
  void handleWorkSignal(std::string signal);
  void dispatchLocal(FoundationLocalConversationDispatch dispatch);
  // False when no active turn of this Mac serves the conversation.
  QCoro::Task<bool> cancelConversationTurn(std::string conversationId);
  // "ticket::<project>::<ticket>" and "sketch::<project>::<sketch>" name their project in the
  // middle, "project-<project>" after the prefix; any other id is the project id itself.
  static std::string projectIdForWorkspaceConversation(const std::string& conversationId);
  // Forgets the agent threads of every conversation of the cleared conversation's project.
  void handleConversationCleared(const std::string& conversationId);
  // Once: stops the ingress, the watches and the timers and releases the running turns.
  QCoro::Task<void> dispose();
  bool isClaimingOrRunning() const { return m_claimInFlight || hasActiveTurn(); }
  const std::set<std::string>& seenWorkSignals() const { return m_seenWorkSignals; }
  const std::set<std::string>& locallyDispatchedMessageIds() const {
    return m_locallyDispatchedMessageIds;
  }

  // ---- the queue and the claim ----
  void schedule();
  // Offers the signal to a running turn of its scope as steering, then queues it once per
  // message id.
  void enqueueWorkSignal(std::string signal);
  int nextClaimableSignalIndex() const;
  void retainWorkSignalForRetry(const std::string& signal);
  void scheduleWorkSignalRetry();
  bool workSignalRetryReady(const std::string& signal) const;
  void deferWorkSignalUntilEvent(const std::string& signal);
  bool hasObservedStopForWorkSignal(const std::string& signal) const;
  void removePendingMessage(const std::string& messageId);
  void resumePendingWork(bool recover = true);
  // Queues every signal deferred until an event again (each offered to its running turn first).
  void requeueDeferredWorkSignals();
  void drainLocalDispatches();
  void handleWorkSignalError(std::exception_ptr error);

  // ---- executors and conversation controls ----
  QCoro::Task<RivuProjectConversationTurnLease> hydrateContext(
      RivuProjectConversationTurnLease lease);
  TurnPointer authoritativeExecutor(std::string executorKey, RivuHostLaunchIdentity identity,
                                    RivuProjectConversationTurnLease lease);
  void runExecutor(TurnPointer turn);
  // Asks every running turn to release at once; the first failure is raised after all ended.
  QCoro::Task<void> releaseActiveTurn();

  static std::string scopeForLease(const RivuProjectConversationTurnLease& lease);
  static std::string executorKeyFor(const RivuProjectConversationTurnLease& lease);
  static std::string conversationKey(std::string_view organizationId, std::string_view projectId,
                                     std::string_view conversationId);

  // ---- the families ----
  FoundationConversationSchedulerClaims& claims() { return m_claims; }
  FoundationConversationSchedulerSteering& steering() { return m_steering; }
  FoundationConversationSchedulerSketches& sketches() { return m_sketches; }
  FoundationConversationSchedulerWatches& watches() { return m_watches; }

  // ---- state, for the coordinator and tests ----
  const std::vector<std::string>& pendingWorkSignals() const;
  const std::vector<std::string>& deferredWorkSignals() const;
  std::optional<Instant> retryDueTime(const std::string& messageId) const;
  bool isClaimInFlight() const { return m_claimInFlight; }
  bool hasActiveTurn() const { return !m_activeTurns.empty(); }
  TurnPointer activeTurn(const std::string& scope) const;
  std::vector<TurnPointer> runningTurns() const;
  // Conversations watched now (one document listener each).
  std::size_t conversationWatchCount() const { return m_watches.count(); }
  const std::map<std::string, FoundationConversationThreadBinding>& threadBindings() const {
    return m_threadBindings;
  }

 private:
  friend class FoundationConversationSchedulerClaims;
  friend class FoundationConversationSchedulerSketches;
  friend class FoundationConversationSchedulerSteering;
  friend class FoundationConversationSchedulerWatches;

  FoundationConversationScheduler(FoundationConversationSchedulerSetup setup, Clock& clock,
                                  DebugLog& log);

  bool mayClaim() const;
  std::shared_ptr<AgentClient> clientFor(std::string_view provider) const;
  void storeActiveTurn(const std::string& scope, TurnPointer turn);
  void removeActiveTurn(const std::string& scope, const TurnPointer& turn);
  void publishThreadBinding(const std::string& executorKey, const RivuHostLaunchIdentity& identity,
                            const RivuProjectConversationTurnLease& lease,
                            FoundationConversationThreadBinding binding);

  FoundationConversationSchedulerSetup m_setup;
  Clock& m_clock;
  DebugLog& m_log;
  FoundationConversationWorkQueue m_queue;
  bool m_disposed = false;
  bool m_claimInFlight = false;
  std::optional<std::string> m_claimingConversation;  // conversation key of the claim's signal
  std::optional<bool> m_recoveryClaimPending;         // unset and true both ask for one claim
  std::vector<std::pair<std::string, TurnPointer>> m_activeTurns;  // insertion order

  std::map<std::string, FoundationConversationThreadBinding> m_threadBindings;
  std::map<std::string, Instant> m_clearedAtMarks;

  std::optional<StreamSubscription> m_workSignalSubscription;
  int m_workSignalListenerVersion = 0;
  std::set<std::string> m_seenWorkSignals;
  std::set<std::string> m_locallyDispatchedMessageIds;

  FoundationConversationSchedulerClaims m_claims;
  FoundationConversationSchedulerSteering m_steering;
  FoundationConversationSchedulerSketches m_sketches;
  FoundationConversationSchedulerWatches m_watches;
};

}  // namespace trevix

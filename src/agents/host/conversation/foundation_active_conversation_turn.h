#pragma once

// One claimed conversation turn on this host, from its claimed turn lease until the turn is
// completed or failed on the backend, released, or abandoned because the lease was lost. It
// prepares the source, resolves the provider thread, runs one provider turn with the
// conversation tools, applies the agent's route decisions (a ticket proposal, a revision, a
// route, a hand-off to a ticket), streams live output and makes exactly one terminal call.
//
// Terminal calls (complete, fail, release) are guarded by the turn's end (finished, released or
// lease lost): checked before the call and set only after it succeeded, so a lease gets one.
//
// A turn is a front over its families: the source and provider thread, steering, the agent's
// actions and route decisions, and its live output.
//
// Lifetime: created by the conversation scheduler and held by std::shared_ptr. The run (start),
// a release, a tool callback and a decision each keep the turn alive until they end; every wait
// that could outlive the lease is raced against the lease-ended signal, so a lost lease ends
// them. Callbacks handed to the agent client, timers and the live output hold the turn weakly.
// Runs on the engine's event loop; the clock and the debug log must outlive the turn.

#include "agents/host/conversation/foundation_conversation_route_decision.h"
#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "agents/host/conversation/foundation_conversation_turn_actions.h"
#include "agents/host/conversation/foundation_conversation_turn_output.h"
#include "agents/host/conversation/foundation_conversation_turn_steering.h"
#include "agents/host/conversation/foundation_conversation_turn_thread.h"
#include "agents/host/conversation/foundation_turn_source_preparation.h"
#include "agents/turns/conversation_tool_turn.h"
#include "agents/turns/foundation_execution_end.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/value.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "gateway/conversation/rivu_project_conversation_turn_route.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "models/rivu_assistant_message.h"
#include "models/rivu_project_conversation_message.h"
#include "models/rivu_ticket_work_profile.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;
class DebugLog;
class FoundationConversationContextCache;
class FoundationConversationTurnMonitor;
class RivuFoundationGateway;
class RivuProjectConversationGateway;
class UsageAttributionRegistry;

struct FoundationActiveConversationTurnSetup {
  // Repository attachments, workspace storage, the lane orchestrator, the command runner and the
  // foundation gateway, for source preparation.
  FoundationTurnSourcePreparation::Services source{};
  std::shared_ptr<AgentClient> client{};  // its backend is the lease's provider
  std::shared_ptr<FoundationConversationContextCache> contextCache{};
  std::shared_ptr<RivuFoundationGateway> foundation{};
  std::shared_ptr<const RivuProjectConversationGateway> conversations{};
  RivuHostLaunchIdentity identity{"", "", ""};
  RivuProjectConversationTurnLease lease{};
  std::function<void(RivuProjectConversationLiveTurn)> liveTurn{};
  std::function<void(FoundationConversationThreadBinding)> threadBinding{};
  std::optional<FoundationConversationThreadBinding> storedBinding{};
  RivuTicketWorkProfile workProfile{};
  std::shared_ptr<UsageAttributionRegistry> usageAttributions{};  // optional
  // The host of the storage download address, for attachment links in the prompt.
  std::string storageHost{};
};

// The failure code of a conversation turn that failed on this host for any reason but the
// provider's allowance.
inline constexpr std::string_view kHostConversationFailed = "host_conversation_failed";

class FoundationActiveConversationTurn
    : public ConversationToolTurn,
      public std::enable_shared_from_this<FoundationActiveConversationTurn> {
 public:
  static constexpr std::size_t kFailureLimit = 1000;
  static constexpr Duration kReleaseWait = std::chrono::seconds(8);
  static constexpr Duration kCancelWait = std::chrono::seconds(3);

  static std::shared_ptr<FoundationActiveConversationTurn> create(
      FoundationActiveConversationTurnSetup setup, Clock& clock, DebugLog& log);
  ~FoundationActiveConversationTurn() override;

  // ---- lifecycle and lease ----
  // Single-flight over execute(); never fails for ordinary failures.
  Future<void> start();
  QCoro::Task<void> requestRelease();
  // Single-flight over performRelease().
  Future<void> releaseLease();
  QCoro::Task<void> loseLease(std::string reason);
  QCoro::Task<void> failLease(std::string failureCode, std::string failureMessage);
  // False when the turn had already ended or was cancelled; never fails.
  QCoro::Task<bool> requestCancel();
  // Throws AgentStateError "This conversation stopped before provider acceptance.".
  void assertProviderTurnAuthority() const;

  static bool isDefinitiveLeaseError(const std::exception_ptr& error);
  // Trimmed; above 1000 UTF-16 units, the first 1000 with trailing blanks removed.
  static std::string boundedFailure(std::string_view text);
  bool hasAuthoritativeLease() const;
  bool isSketchTurn() const;

  // ---- the families ----
  FoundationConversationTurnThread& thread() { return m_thread; }
  FoundationConversationTurnSteering& steering() { return m_steering; }
  FoundationConversationTurnActions& actions() { return m_actions; }
  FoundationConversationTurnOutput& output() { return m_output; }

  // ---- ConversationToolTurn ----
  bool hasStopped() const override;
  bool hasPendingSteering() const override;
  int runningSketchWrites() const override { return m_runningSketchWrites; }
  void setRunningSketchWrites(int count) override { m_runningSketchWrites = count; }
  void publishActivity(std::string activity) override;

  // ---- state, for the scheduler and tests ----
  bool isReleaseRequested() const { return m_releaseRequested; }
  bool isCancelled() const { return m_cancelled; }
  const FoundationExecutionEnd& end() const { return m_end; }
  const std::optional<std::string>& proposalDraftId() const { return m_proposalDraftId; }
  const std::optional<std::string>& acceptedTicketId() const { return m_acceptedTicketId; }
  const RivuProjectConversationTurnLease& currentLease() const { return m_currentLease; }
  const RivuHostLaunchIdentity& identity() const { return m_setup.identity; }

  // The value of `pending`, or none as soon as the lease ends, whichever comes first.
  template <typename T>
  QCoro::Task<std::optional<T>> untilLeaseLost(Future<T> pending);
  QCoro::Task<bool> untilLeaseLostVoid(Future<void> pending);

 private:
  friend class FoundationConversationTurnActions;
  friend class FoundationConversationTurnOutput;
  friend class FoundationConversationTurnSteering;
  friend class FoundationConversationTurnThread;

  FoundationActiveConversationTurn(FoundationActiveConversationTurnSetup setup, Clock& clock,
                                   DebugLog& log);

  QCoro::Task<void> execute();
  QCoro::Task<void> executeSteps();
  // The turn's completion after the provider answered: as a hand-off to the proposal or ticket,
  // with the source readiness failure the agent ran into, or with the reply.
  QCoro::Task<void> completeTurn(std::optional<std::string> reply);
  QCoro::Task<void> completeHandoff();
  QCoro::Task<void> handleRunError(std::exception_ptr error);
  QCoro::Task<void> closeRun();
  QCoro::Task<void> performRelease();
  std::string failureCodeFor(const std::exception_ptr& error) const;
  void interruptProvider();
  std::optional<std::vector<RivuAssistantMessage>> completionMessages() const;

  FoundationActiveConversationTurnSetup m_setup;
  Clock& m_clock;
  DebugLog& m_log;
  const RivuProjectConversationTurnLease m_lease;
  RivuProjectConversationTurnLease m_currentLease;

  bool m_releaseRequested = false;
  bool m_cancelled = false;
  FoundationExecutionEnd m_end;
  bool m_failed = false;
  bool m_readinessFailureTriggered = false;
  int m_runningSketchWrites = 0;
  std::optional<std::string> m_model;
  std::optional<std::string> m_providerThreadId;
  std::optional<std::string> m_proposalDraftId;
  std::optional<std::string> m_acceptedTicketId;
  std::optional<RivuProjectConversationTurnRoute> m_route;

  Completer<void> m_stopRequested;
  // The lease ended with no terminal call (lost, or given back before it was authoritative): the
  // waits raced against it end. An authoritative release or completion leaves them running.
  Completer<void> m_leaseEnded;
  Completer<RivuProjectConversationTurnLease> m_authoritativeLease;

  std::optional<Future<void>> m_run;
  std::optional<Future<void>> m_release;
  std::shared_ptr<FoundationConversationTurnMonitor> m_monitor;

  FoundationConversationTurnThread m_thread;
  FoundationConversationTurnSteering m_steering;
  FoundationConversationTurnActions m_actions;
  FoundationConversationTurnOutput m_output;
};

template <typename T>
QCoro::Task<std::optional<T>> FoundationActiveConversationTurn::untilLeaseLost(Future<T> pending) {
  Completer<std::optional<T>> outcome;
  pending.whenDone([pending, outcome] {
    if (pending.hasError()) {
      outcome.tryCompleteError(pending.error());
    } else {
      outcome.tryComplete(std::optional<T>(pending.result()));
    }
  });
  m_leaseEnded.future().whenDone([outcome] { outcome.tryComplete(std::nullopt); });
  const Future<std::optional<T>> settled = outcome.future();
  co_return co_await settled;
}

}  // namespace trevix

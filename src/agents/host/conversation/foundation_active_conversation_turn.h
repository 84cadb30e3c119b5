#pragma once

// One claimed conversation turn on this host, from its claimed turn lease until the turn is
// completed or failed on the backend, released, or abandoned because the lease was lost. It
// prepares the source, resolves the provider thread, runs one provider turn with the
// conversation tools, applies the agent's route decisions (a ticket proposal, a revision, a
// route, a hand-off to a ticket), streams live output and makes exactly one terminal call.
//
// Terminal calls (complete, fail, release) are guarded by the finished, released and lease-lost
// flags: checked before the call and set only after it succeeded, so a lease gets one.
//
// Lifetime: created by the conversation scheduler and held by std::shared_ptr. The run (start),
// a release, a tool callback and a decision each keep the turn alive until they end; every wait
// that could outlive the lease is raced against the lease-ended signal, so a lost lease ends
// them. Callbacks handed to the agent client, timers and the live output hold the turn weakly.
// Runs on the engine's event loop; the clock and the debug log must outlive the turn.

#include "agents/host/conversation/foundation_conversation_route_decision.h"
#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "agents/host/conversation/foundation_turn_source_preparation.h"
#include "agents/turns/conversation_tool_turn.h"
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
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;
class DebugLog;
class FoundationAssistantHistory;
class FoundationConversationContextCache;
class FoundationConversationLiveOutput;
class FoundationConversationTurnMonitor;
class FoundationMainChatTools;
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

class FoundationActiveConversationTurn
    : public ConversationToolTurn,
      public std::enable_shared_from_this<FoundationActiveConversationTurn> {
 public:
  static constexpr std::size_t kFailureLimit = 1000;
  static constexpr Duration kReleaseWait = std::chrono::seconds(8);
  static constexpr Duration kHandoffInterruptWait = std::chrono::seconds(3);
  static constexpr std::string_view kThreadName = "Trevix Rivu project conversation";
  static constexpr Duration kCancelWait = std::chrono::seconds(3);

  struct ResolvedThread {
    bool fresh = false;
    std::string threadId;
  };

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

  static bool isDefinitiveLeaseError(const std::exception_ptr& error);
  // Trimmed; above 1000 UTF-16 units, the first 1000 with trailing blanks removed.
  static std::string boundedFailure(std::string_view text);
  bool hasAuthoritativeLease() const;
  const std::string& replyToMessageId() const { return m_lease.messageId; }
  bool isSketchTurn() const;

  // ---- preparation and the provider thread ----
  Future<FoundationPreparedConversationAssignment> prepareTurn();
  QCoro::Task<ResolvedThread> resolveThread(std::string model, std::string reasoningEffort,
                                            std::string projectDirectory);
  QCoro::Task<std::optional<std::string>> runMergedTurn(
      FoundationPreparedConversationAssignment assignment);
  // Throws AgentStateError "This conversation stopped before provider acceptance.".
  void assertProviderTurnAuthority() const;
  Future<std::string> threadReadySignal();
  Future<void> providerTurnReadySignal();
  Future<void> proposalAcceptedSignal();
  std::string latestAcceptedActionMessageId() const;
  void ensureActionIsCurrent() const;

  // ---- the tool callbacks ----
  QCoro::Task<Value> routeAction(Value arguments);
  QCoro::Task<Value> ticketControl(Value arguments);
  QCoro::Task<void> rejectedAction(Value call, std::exception_ptr refusal);

  // ---- route decisions ----
  Future<void> trackedDecision(FoundationConversationRouteDecision decision);
  QCoro::Task<void> applyDecision(FoundationConversationRouteDecision decision);
  void validateDecision(const FoundationConversationRouteDecision& decision) const;
  QCoro::Task<void> createTicketProposal(FoundationConversationRouteDecision decision);
  QCoro::Task<void> persistTicketProposal(FoundationConversationRouteDecision decision);
  static std::optional<std::string> conciseRequestExcerpt(std::string_view text);
  void finishTicketHandoff();
  QCoro::Task<void> interruptAfterProposal();

  // The keys a decision and an action carry: the hexadecimal SHA-256 of the compact JSON of
  // their fields in a fixed order (a route) or in the order the agent sent them.
  static std::string routeIdempotencyKey(const std::string& messageId,
                                         const FoundationConversationRouteDecision& decision);
  static std::string ticketControlIdempotencyKey(const std::string& messageId,
                                                 const Value& arguments);
  static std::string rejectedActionId(const Value& call);

  // ---- steering and cancellation ----
  // Whether the message may redirect this running turn; `requireAcceptedOrder` refuses a message
  // without a conversation sequence unless its time is strictly later than the reference.
  bool canSteer(const RivuProjectConversationMessage& message,
                bool requireAcceptedOrder = false) const;
  bool isNewerSteeringInput(const RivuProjectConversationMessage& message,
                            bool requireAcceptedOrder) const;
  // Reserving holds the turn's live output and completion until the input is released.
  bool reserveSteeringInput(const RivuProjectConversationMessage& message);
  void releaseSteeringInput(const std::string& messageId);
  void abandonSteeringInputs();
  // True once the message was handed to the provider and recorded on the backend. Steers run one
  // after another: the next starts once the provider accepted or refused this one and
  // `onNativeAccepted` ran.
  Future<bool> steer(RivuProjectConversationMessage message,
                     std::map<std::string, std::string> localPaths,
                     std::optional<std::int64_t> controlSequence = std::nullopt,
                     std::function<void(bool)> onNativeAccepted = {});
  QCoro::Task<bool> performSteer(RivuProjectConversationMessage message,
                                 std::optional<std::int64_t> controlSequence,
                                 std::map<std::string, std::string> localPaths,
                                 Completer<bool> nativeAcceptance);
  std::string steeringPrompt(const RivuProjectConversationMessage& message,
                             const std::map<std::string, std::string>& localPaths) const;
  std::vector<std::string> steeringInputText(
      const RivuProjectConversationMessage& message,
      const std::map<std::string, std::string>& localPaths) const;
  std::vector<std::string> steeringInputContent(
      const std::vector<RivuAttachment>& attachments, std::string_view body,
      const std::map<std::string, std::string>& localPaths) const;
  bool hasUnappliedSteeringInput() const;
  // Until every steer started so far has settled, including those started meanwhile.
  QCoro::Task<void> waitForSteering();
  const std::vector<RivuProjectConversationMessage>& replayedSteeringMessages() const {
    return m_acceptedSteering;
  }
  const std::vector<std::string>& steeringMessageIds() const { return m_appliedSteeringIds; }
  // False when the turn had already ended or was cancelled; never fails.
  QCoro::Task<bool> requestCancel();

  // ---- live output ----
  void queueProse(std::string text);
  void queueThinking();
  void queueRuntime(std::string activity, std::string text);
  bool steeringPublicationHeld() const;
  std::vector<RivuAssistantMessage> assistantMessages() const;

  // ---- ConversationToolTurn ----
  bool hasStopped() const override;
  bool hasPendingSteering() const override;
  int runningSketchWrites() const override { return m_runningSketchWrites; }
  void setRunningSketchWrites(int count) override { m_runningSketchWrites = count; }
  void publishActivity(std::string activity) override;

  // ---- state, for the scheduler and tests ----
  bool isReleaseRequested() const { return m_releaseRequested; }
  bool isCancelled() const { return m_cancelled; }
  bool isReleased() const { return m_released; }
  bool isFinished() const { return m_finished; }
  bool isLeaseLost() const { return m_leaseLost; }
  bool isFailed() const { return m_failed; }
  bool isEnded() const { return m_finished || m_released || m_leaseLost; }
  const std::optional<std::string>& proposalDraftId() const { return m_proposalDraftId; }
  const std::optional<std::string>& acceptedTicketId() const { return m_acceptedTicketId; }
  const std::optional<std::string>& providerThreadId() const { return m_providerThreadId; }
  const std::optional<RivuProjectConversationTurnRoute>& route() const { return m_route; }
  const std::optional<RivuSourceReadinessException>& sourceReadinessFailure() const;
  const RivuProjectConversationTurnLease& currentLease() const { return m_currentLease; }
  const RivuHostLaunchIdentity& identity() const { return m_setup.identity; }
  const std::string& streamedText() const { return m_streamedText; }

  // The value of `pending`, or none as soon as the lease ends, whichever comes first.
  template <typename T>
  QCoro::Task<std::optional<T>> untilLeaseLost(Future<T> pending);
  QCoro::Task<bool> untilLeaseLostVoid(Future<void> pending);

 private:
  FoundationActiveConversationTurn(FoundationActiveConversationTurnSetup setup, Clock& clock,
                                   DebugLog& log);

  QCoro::Task<void> execute();
  QCoro::Task<void> executeSteps();
  QCoro::Task<void> handleRunError(std::exception_ptr error);
  QCoro::Task<void> closeRun();
  QCoro::Task<void> performRelease();
  void publishClosingLiveTurn();
  RivuProjectConversationLiveTurn localLiveTurn(std::string activity, std::string fragment,
                                                std::vector<RivuAssistantMessage> messages);
  std::string handoffSummary() const;
  std::string failureCodeFor(const std::exception_ptr& error) const;
  void interruptProvider();
  void dropReservedSteeringInputs() { abandonSteeringInputs(); }
  QCoro::Task<bool> steerAfter(Future<void> previous, RivuProjectConversationMessage message,
                               std::optional<std::int64_t> controlSequence,
                               std::map<std::string, std::string> localPaths,
                               Completer<bool> nativeAcceptance);
  QCoro::Task<void> recordSteer(Future<void> previous, RivuProjectConversationMessage message,
                                std::optional<std::int64_t> controlSequence,
                                std::int64_t afterAssistantSequence);
  std::shared_ptr<FoundationMainChatTools> makeTools();
  QCoro::Task<Value> appendAction(std::function<QCoro::Task<Value>()> step);
  void publishLocalBinding(std::optional<std::string> threadId);
  std::string monitorActivity() const;
  // The binding the thread-binding callback receives once the thread took `lastInputMessageId`.
  FoundationConversationThreadBinding completeBinding(
      std::string threadId, std::string repoPath, std::string lastInputMessageId,
      std::vector<std::string> nativeInputMessageIds) const;

  FoundationActiveConversationTurnSetup m_setup;
  Clock& m_clock;
  DebugLog& m_log;
  const RivuProjectConversationTurnLease m_lease;
  RivuProjectConversationTurnLease m_currentLease;
  std::shared_ptr<FoundationTurnSourcePreparation> m_preparation;

  bool m_releaseRequested = false;
  bool m_cancelled = false;
  bool m_released = false;
  bool m_finished = false;
  bool m_leaseLost = false;
  bool m_failed = false;
  bool m_readinessFailureTriggered = false;
  bool m_startingProviderTurn = false;
  bool m_decisionInFlight = false;
  bool m_creatingTicket = false;
  int m_runningSketchWrites = 0;
  std::optional<std::int64_t> m_contextVersion;
  std::optional<FoundationPreparedConversationAssignment> m_assignment;
  std::optional<std::string> m_model;
  std::optional<std::string> m_providerThreadId;
  std::string m_streamedText;
  std::optional<std::string> m_finalReply;
  std::optional<std::string> m_proposalDraftId;
  std::optional<std::string> m_acceptedTicketId;
  std::optional<RivuProjectConversationTurnRoute> m_route;
  std::optional<std::vector<RivuAssistantMessage>> m_frozenMessages;
  std::optional<Future<void>> m_handoffInterruption;
  std::optional<Future<Value>> m_actionChain;

  Completer<void> m_stopRequested;
  Completer<void> m_leaseEnded;
  Completer<RivuProjectConversationTurnLease> m_authoritativeLease;
  std::optional<Completer<std::string>> m_threadReady;
  std::optional<Completer<void>> m_providerTurnReady;
  std::optional<Completer<void>> m_proposalAccepted;

  std::optional<Future<void>> m_run;
  std::optional<Future<FoundationPreparedConversationAssignment>> m_prepared;
  std::optional<Future<void>> m_release;

  std::set<std::string> m_reservedSteeringInputs;
  std::optional<std::string> m_steeringInFlight;
  std::vector<RivuProjectConversationMessage> m_acceptedSteering;
  std::map<std::string, std::map<std::string, std::string>> m_steeringLocalPaths;
  std::vector<std::string> m_appliedSteeringIds;
  Future<void> m_steeringChain = Future<void>::ready();
  Future<void> m_steeringSettle = Future<void>::ready();
  Future<void> m_steeringRecords = Future<void>::ready();

  std::shared_ptr<FoundationConversationLiveOutput> m_liveOutput;
  std::shared_ptr<FoundationConversationTurnMonitor> m_monitor;
  std::shared_ptr<FoundationAssistantHistory> m_history;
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

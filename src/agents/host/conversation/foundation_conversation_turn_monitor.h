#pragma once

// Watches an agent client's events for the provider turn a conversation turn started (and, after
// steering, for the follow-up turns of the same provider thread), folds them into assistant
// messages, forwards activity, prose, thinking and message changes to the turn, tracks whether
// the provider is compacting its context, and settles the turn's outcome exactly once.
//
// Lifetime: created by the active turn right before the provider turn starts, held by
// std::shared_ptr, and disposed in the turn's closing steps. The event subscription holds the
// monitor weakly; callbacks run synchronously on the event loop, from inside handleEvent. After
// the outcome completes, every event is ignored and the subscription is cancelled.

#include "agents/runtimes/agent_conversation_stream.h"
#include "agents/runtimes/agent_event.h"
#include "agents/turns/foundation_agent_turn_result.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "models/rivu_assistant_message.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;

class FoundationConversationTurnMonitor
    : public std::enable_shared_from_this<FoundationConversationTurnMonitor> {
 public:
  static constexpr std::string_view kDisconnectedText =
      "The coding provider disconnected before finishing its response.";

  struct Callbacks {
    std::function<void(const std::vector<RivuAssistantMessage>&)> messages;
    std::function<void(const std::string&)> activity;
    std::function<void(const std::string&)> prose;
    std::function<void()> thinking;
    std::function<bool()> publicationHeld;
    std::function<bool()> unappliedSteering;
  };

  static std::shared_ptr<FoundationConversationTurnMonitor> create(
      std::shared_ptr<AgentClient> client, std::string threadId, Callbacks callbacks);

  // Subscribes once to the client's events; the outcome's completion.
  Future<FoundationAgentTurnResult> start();
  void handleEvent(const AgentEvent& event);
  void handleError(const std::string& errorText);

  void beginSteering(const std::string& currentTurnId);
  void cancelSteering();
  void settleHeldCompletion();

  AgentConversationStream& conversationStream();
  std::vector<RivuAssistantMessage> assistantMessages();
  bool isPreparingContext() const;
  // Open while the provider compacts its context; none when it is not.
  std::optional<Future<void>> contextPreparation() const;
  bool workItemStarted() const { return m_workItemStarted; }
  // The provider turn's outcome is settled (nothing more can change it).
  bool isSettled() const { return m_outcome.isCompleted(); }
  const std::string& finalText() const { return m_finalText; }

  QCoro::Task<void> dispose();

 private:
  FoundationConversationTurnMonitor(std::shared_ptr<AgentClient> client, std::string threadId,
                                    Callbacks callbacks);
  void closeContextPreparation();
  void completeOutcome(FoundationAgentTurnResult result);
  bool isComplete() const { return m_outcome.isCompleted(); }
  bool foldEvent(const AgentEvent& event);
  // While steering: true once the steered turn started (the event then applies to it); a
  // completion of the old turn is kept for later.
  bool followSteeredTurn(const AgentEvent& incoming, const std::optional<std::string>& turnId);
  void trackContextPreparation(const AgentEvent& incoming, const std::string& itemType);
  void completeTurn(const Value& params);

  std::shared_ptr<AgentClient> m_client;
  std::string m_threadId;
  Callbacks m_callbacks;
  std::optional<AgentConversationStream> m_stream;
  std::string m_replyBuffer;
  std::string m_finalText;
  bool m_steeringMode = false;
  std::optional<AgentEvent> m_oldTurnCompletion;
  std::optional<AgentEvent> m_heldCompletion;
  bool m_requireTurnId = false;
  bool m_workItemStarted = false;
  std::optional<Completer<void>> m_contextPreparation;
  Completer<FoundationAgentTurnResult> m_outcome;
  std::optional<StreamSubscription> m_subscription;
};

}  // namespace trevix

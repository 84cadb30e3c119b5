#pragma once

// The agent's live turn on the selected conversation, read from the feed's activity entries; the
// Stop action with its optimistic execution control; and the local settling of a conversation
// whose activity was stranded.
//
// Lifetime: a member of ChatProviderImpl over its core, gone with the provider. A stop in flight
// holds the gateway and clock itself and completes for its caller. Runs on the engine's event
// loop.

#include "base/clock.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "models/rivu_message.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatProviderCore;
class ConversationState;

class ChatLiveTurn {
 public:
  static constexpr Duration kStopWait = std::chrono::seconds(30);
  // The host's live turns of this device; the chat shows the feed's alone, so these only empty
  // their slots.
  using LocalLiveTurnSource = std::function<std::vector<RivuProjectConversationLiveTurn>()>;

  explicit ChatLiveTurn(ChatProviderCore& core);

  // The key under which the runtime publishes a conversation's live turn.
  static std::string runtimeConversationIdFor(const std::string& conversationId);
  // Read from the feed's activity entries on every call.
  std::optional<RivuProjectConversationLiveTurn> effectiveSelectedConversationLiveTurn() const;
  bool selectedConversationIsPaused() const;
  bool selectedConversationIsStopping() const;
  bool selectedConversationHasLiveResponse() const;
  // The user's messages the backend holds that wait for the agent.
  std::vector<RivuMessage> selectedPendingMessages() const;
  bool canCancelSelectedResponse() const;
  // Shows the stop at once; fails when the backend refuses it or does not answer in time, and
  // the conversation then shows its previous control again.
  QCoro::Task<void> cancelSelectedResponse();
  QCoro::Task<void> reconcileSelectedConversationActivity();
  void settleConversationActivityLocally(const std::string& conversationId);
  void attachLocalConversationLiveTurns(LocalLiveTurnSource source);
  void attachLocalTicketLiveTurns(LocalLiveTurnSource source);

 private:
  std::optional<RivuProjectConversationLiveTurn> liveTurnOf(const ConversationState& state) const;

  ChatProviderCore& m_core;
  LocalLiveTurnSource m_localConversationLiveTurns;
  LocalLiveTurnSource m_localTicketLiveTurns;
};

}  // namespace trevix

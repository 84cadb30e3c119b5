#pragma once

// What one conversation turn shows while it runs: the streamed text and the live activity the
// live output publishes (locally at once, to the backend rate-limited), the assistant messages
// (frozen at a stop or hand-off) and the history they are saved to, and the closing live state.
//
// Lifetime: a part of its turn, which owns it; the live output's hooks hold the turn weakly.
// Runs on the engine's event loop.

#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "models/rivu_assistant_message.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class FoundationActiveConversationTurn;
class FoundationAssistantHistory;
class FoundationConversationLiveOutput;

class FoundationConversationTurnOutput {
 public:
  explicit FoundationConversationTurnOutput(FoundationActiveConversationTurn& turn);
  ~FoundationConversationTurnOutput();
  FoundationConversationTurnOutput(const FoundationConversationTurnOutput&) = delete;
  FoundationConversationTurnOutput& operator=(const FoundationConversationTurnOutput&) = delete;

  // Made once the turn is held by its std::shared_ptr.
  void createLiveOutput(Clock& clock, DebugLog& log);
  FoundationConversationLiveOutput& liveOutput() { return *m_liveOutput; }

  void queueProse(std::string text);
  void queueThinking();
  void queueRuntime(std::string activity, std::string text);
  void publishActivity(std::string activity);
  std::string monitorActivity() const;
  std::vector<RivuAssistantMessage> assistantMessages() const;
  // What a stop or hand-off froze of the assistant messages, or none.
  const std::optional<std::vector<RivuAssistantMessage>>& frozenMessages() const {
    return m_frozenMessages;
  }
  void freeze(std::vector<RivuAssistantMessage> messages) {
    m_frozenMessages = std::move(messages);
  }
  const std::string& streamedText() const { return m_streamedText; }
  void setFinalReply(std::optional<std::string> reply) { m_finalReply = std::move(reply); }
  std::string handoffSummary() const;
  const std::shared_ptr<FoundationAssistantHistory>& history() const { return m_history; }
  void setHistory(std::shared_ptr<FoundationAssistantHistory> history) {
    m_history = std::move(history);
  }

  RivuProjectConversationLiveTurn localLiveTurn(std::string activity, std::string fragment,
                                                std::vector<RivuAssistantMessage> messages);
  // The turn's last local live state ("stopping", or how it ended), with the lease's host and
  // the next live sequence.
  void publishLocalState(std::string activity);

 private:
  FoundationActiveConversationTurn& m_turn;
  std::string m_streamedText;
  std::optional<std::string> m_finalReply;
  std::optional<std::vector<RivuAssistantMessage>> m_frozenMessages;
  std::shared_ptr<FoundationConversationLiveOutput> m_liveOutput;
  std::shared_ptr<FoundationAssistantHistory> m_history;
};

}  // namespace trevix

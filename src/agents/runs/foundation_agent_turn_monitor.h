#pragma once

// Watches an agent client's events for one turn of one provider thread: live signals while the
// turn runs (activity, the latest agent text, the ordered assistant messages, the work
// transcript) and, when it ends, one FoundationAgentTurnResult.
//
// Lifetime: owned by the worker turn that created it, which also owns the client and the
// callbacks; it runs on the client's event loop and calls the callbacks synchronously from its
// event handler. Destroying or disposing it cancels its subscription; a disposed monitor's result
// stays open, so its owner no longer awaits it.

#include "agents/runtimes/agent_conversation_stream.h"
#include "agents/runtimes/agent_event.h"
#include "agents/turns/foundation_agent_turn_result.h"
#include "base/async/future.h"
#include "base/async/stream.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;
struct RivuAssistantMessage;

class FoundationAgentTurnMonitor {
 public:
  static constexpr std::size_t kTranscriptLimit = 16000;

  struct Callbacks {
    std::function<void(const std::string& activity)> onActivity;
    std::function<void(const std::string& text)> onAgentText;
    std::function<void(const std::vector<RivuAssistantMessage>& messages)> onAssistantMessages;
    std::function<void(const std::string& transcript)> onWorkTranscript;
  };

  // Starts no work.
  FoundationAgentTurnMonitor(std::shared_ptr<AgentClient> client, Callbacks callbacks,
                             std::string threadId);
  FoundationAgentTurnMonitor(const FoundationAgentTurnMonitor&) = delete;
  FoundationAgentTurnMonitor& operator=(const FoundationAgentTurnMonitor&) = delete;

  // Subscribes to the client's events once; a second call gives the same future.
  Future<FoundationAgentTurnResult> start();
  // Cancels the subscription without completing the result.
  void dispose();

  void handleEvent(const AgentEvent& event);
  void handleError(std::exception_ptr error);

  // The turn's commentary, in the order first seen, joined by blank lines and bounded.
  std::string workTranscript() const;
  std::vector<RivuAssistantMessage> assistantMessages() const;
  AgentConversationStream& conversationStream();

  // Trimmed; beyond 16,000 UTF-16 units, "…\n" and the last 15,998 units. Distinct from the
  // records' boundedTail on purpose: this is the monitor's own bound of a transcript.
  static std::string boundedTail(std::string_view text);

 private:
  void recordAgentMessageDelta(const Value& params);
  void recordAgentMessageStart(const Value& item);
  void recordCompletedAgentMessage(const Value& item);
  void retainCommentary(const std::string& id, std::string_view text);
  void publishWork();
  void finishTurn(const Value& params);
  void complete(FoundationAgentTurnResult result);

  std::shared_ptr<AgentClient> m_client;
  Callbacks m_callbacks;
  std::string m_threadId;
  std::unique_ptr<AgentConversationStream> m_stream;
  Completer<FoundationAgentTurnResult> m_result;
  bool m_started = false;
  std::optional<StreamSubscription> m_subscription;
  std::string m_finalText;
  std::optional<std::string> m_latestFinalMessageId;
  std::vector<std::string> m_commentaryOrder;
  std::map<std::string, std::string> m_commentaryTexts;
  std::map<std::string, std::string> m_messageBuffers;
  std::map<std::string, std::string> m_messagePhases;
};

}  // namespace trevix

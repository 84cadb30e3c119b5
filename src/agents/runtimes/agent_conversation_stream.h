#pragma once

// Folds the events of one provider thread into the assistant messages of the current provider
// turn and a one-word activity. Owned by one turn monitor and dropped with it; no input or
// output, no timers, one event loop.
//
// On purpose, a message's text is one growing buffer: a long answer arrives as many small deltas,
// and folding must stay linear in the answer's length. accept() therefore hands back a view of
// the stored message rather than a copy.

#include "agents/runtimes/agent_event.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

struct RivuAssistantMessage;

struct AgentStreamMessage {
  std::string id;
  std::int64_t sequence = 0;
  std::string text;
  std::string phase = agent_item_phase::kCommentary;
  bool completed = false;

  RivuAssistantMessage toRecord() const;
};

class AgentConversationStream {
 public:
  explicit AgentConversationStream(std::string threadId);

  // Folds one event. The message the event created or changed, valid until the next call that
  // changes messages; null when the event changed no message. Throws Error "malformed_event"
  // for a "delta" or "text" that is present but not text.
  const AgentStreamMessage* accept(const AgentEvent& event);

  std::vector<RivuAssistantMessage> orderedMessages() const;
  const std::set<std::string>& activeToolIds() const { return m_activeToolIds; }
  // A new provider turn took over the stream: the old turn's tools no longer run.
  void clearActiveToolIds() { m_activeToolIds.clear(); }
  const std::string& activity() const { return m_activity; }
  const std::string& threadId() const { return m_threadId; }
  const std::optional<std::string>& turnId() const { return m_turnId; }
  void setTurnId(std::optional<std::string> turnId) { m_turnId = std::move(turnId); }

  // The stored message of an item, or null.
  const AgentStreamMessage* message(const std::string& itemId) const;
  // Every message that is not completed becomes completed, keeping id, sequence, text and phase
  // (what the owner does when a steering input starts a new provider turn).
  void completeOpenMessages();

 private:
  std::string m_threadId;
  std::optional<std::string> m_turnId;
  std::vector<AgentStreamMessage> m_messages;  // insertion order
  std::map<std::string, std::size_t> m_index;  // item id -> position
  std::string m_activity = "thinking";
  std::int64_t m_nextSequence = 0;
  std::set<std::string> m_activeToolIds;
};

}  // namespace trevix

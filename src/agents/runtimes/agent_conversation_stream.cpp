/*
 * Folds the event stream shared by all threads into the assistant messages and current activity of
 * one thread. accept() first drops events of other threads or turns, then handles turn starts and
 * reasoning, then tool items, and finally creates or updates the message an event names. It
 * returns a message only when the event touched one; a change of activity alone returns null.
 * Events must be fed in arrival order, since deltas are appended and sequence numbers are given on
 * first sight.
 */
#include "agents/runtimes/agent_conversation_stream.h"

#include "base/error.h"
#include "models/rivu_assistant_message.h"

#include <algorithm>

namespace trevix {

namespace {

std::string valueText(const Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::optional<std::string> textAt(const Value& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return valueText(*it);
}

// A "delta" or "text" that is present must be text.
const std::string* requiredText(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  if (!it->is_string()) {
    throw Error("malformed_event", std::string("expected text at ") + key + " of an agent event");
  }
  return &it->get_ref<const std::string&>();
}

}  // namespace

RivuAssistantMessage AgentStreamMessage::toRecord() const {
  return RivuAssistantMessage{
      .id = id, .sequence = sequence, .text = text, .phase = phase, .completed = completed};
}

AgentConversationStream::AgentConversationStream(std::string threadId)
    : m_threadId(std::move(threadId)) {}

const AgentStreamMessage* AgentConversationStream::accept(const AgentEvent& event) {
  const Value& params = event.params;
  if (!params.is_object()) return nullptr;
  const auto thread = textAt(params, "threadId");
  if (!thread || *thread != m_threadId) return nullptr;

  // The turn id may sit at the top level or inside a "turn" object; the top level wins.
  std::optional<std::string> eventTurn = textAt(params, "turnId");
  if (!eventTurn) {
    if (const auto turn = params.find("turn"); turn != params.end() && turn->is_object()) {
      eventTurn = textAt(*turn, "id");
    }
  }
  // Events without a turn id pass, and so does any turn until one is recorded. After that even the
  // start of a different turn is dropped here.
  if (m_turnId && eventTurn && *m_turnId != *eventTurn) return nullptr;

  const std::string& method = event.method;
  if (method == agent_event::kTurnStarted) {
    m_turnId = eventTurn;
    return nullptr;
  }
  if (method.rfind(agent_event::kReasoningPrefix, 0) == 0) {
    m_activity = "thinking";
    return nullptr;
  }

  const Value* item = nullptr;
  if (const auto it = params.find("item"); it != params.end() && it->is_object()) item = &*it;
  std::optional<std::string> itemId = textAt(params, "itemId");
  if (!itemId && item) itemId = textAt(*item, "id");

  const bool isDelta = method == agent_event::kAgentMessageDelta;
  const bool isMessage =
      isDelta || (item && textAt(*item, "type") == agent_item_type::kAgentMessage);
  if (!isMessage) {
    if (method == agent_event::kItemStarted && item) {
      if (textAt(*item, "type") == agent_item_type::kReasoning) {
        m_activity = "thinking";
      } else {
        // Open items are tracked by id because they can overlap: with two running, completing one
        // leaves the activity at "working", and only the second returns it to "thinking".
        if (itemId) m_activeToolIds.insert(*itemId);
        m_activity = "working";
      }
    } else if (method == agent_event::kItemCompleted) {
      if (itemId) m_activeToolIds.erase(*itemId);
      m_activity = m_activeToolIds.empty() ? "thinking" : "working";
    }
    return nullptr;
  }
  if (!itemId || itemId->empty()) return nullptr;

  // The text is checked before a message is created, so a malformed event throws without leaving
  // an empty message behind.
  const std::string* delta = isDelta ? requiredText(params, "delta") : nullptr;
  const std::string* itemText = !isDelta && item ? requiredText(*item, "text") : nullptr;

  AgentStreamMessage* message = nullptr;
  if (const auto found = m_index.find(*itemId); found != m_index.end()) {
    message = &m_messages[found->second];
  } else {
    // The index holds positions, not pointers, so it stays right while m_messages grows; entries
    // must never be removed or reordered.
    m_index.emplace(*itemId, m_messages.size());
    m_messages.push_back(AgentStreamMessage{.id = *itemId, .sequence = m_nextSequence++});
    message = &m_messages.back();
  }
  if (auto phase = textAt(params, "phase")) {
    message->phase = std::move(*phase);
  } else if (item) {
    if (auto itemPhase = textAt(*item, "phase")) message->phase = std::move(*itemPhase);
  }
  if (isDelta) {
    if (delta) message->text.append(*delta);
  } else if (itemText) {
    // An item carries the whole text and replaces what the deltas built: "Hel" and "lo" followed
    // by an item text "Hello" gives "Hello", not "HelloHello". An item without text keeps the
    // deltas.
    message->text = *itemText;
  }
  if (method == agent_event::kItemCompleted) message->completed = true;
  // A running tool outranks the message, so text arriving meanwhile still shows "working".
  m_activity = !m_activeToolIds.empty() ? "working" : message->completed ? "thinking" : "typing";
  return message;
}

std::vector<RivuAssistantMessage> AgentConversationStream::orderedMessages() const {
  std::vector<const AgentStreamMessage*> sorted;
  sorted.reserve(m_messages.size());
  for (const auto& message : m_messages) sorted.push_back(&message);
  // Pointers are sorted instead of the messages themselves, because reordering m_messages would
  // break the positions in m_index.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->sequence < b->sequence; });
  std::vector<RivuAssistantMessage> records;
  records.reserve(sorted.size());
  for (const auto* message : sorted) records.push_back(message->toRecord());
  return records;
}

const AgentStreamMessage* AgentConversationStream::message(const std::string& itemId) const {
  const auto found = m_index.find(itemId);
  return found == m_index.end() ? nullptr : &m_messages[found->second];
}

// Marks every message completed without touching its text, so one cut off midway keeps what had
// arrived.
void AgentConversationStream::completeOpenMessages() {
  for (auto& message : m_messages) message.completed = true;
}

}  // namespace trevix

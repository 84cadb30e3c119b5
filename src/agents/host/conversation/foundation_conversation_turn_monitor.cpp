/*
 * Filters an agent client's events down to one provider thread and turn, and turns what passes
 * into reply text and a final result. handleEvent takes an event through gates in a fixed order
 * (thread, turn id, steering, compaction, held publication), then through foldEvent, and falls
 * back to a plain text buffer when the stream reports no changed message. Completions that come
 * too early are parked in one of two slots and later replayed through handleEvent by
 * cancelSteering or settleHeldCompletion. Normal ends and failures meet in completeOutcome, which
 * also ends the subscription.
 */
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"

#include "agents/host/conversation/conversation_values_p.h"
#include "agents/host/conversation/foundation_conversation_reply_parser.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/text.h"

#include <utility>

namespace trevix {

namespace {

namespace monitor_event = agent_event;

using internal::conversationField;
using internal::conversationTextForm;

// Null covers both a missing key and a value that is not an object, so callers need one check.
const Value* monitorMap(const Value& params, std::string_view key) {
  const Value* value = conversationField(params, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// A top-level "turnId" wins over the "id" inside a "turn" object; with neither, the event names no
// turn and handleEvent decides whether it may pass.
std::optional<std::string> eventTurnId(const Value& params) {
  if (auto id = conversationTextForm(conversationField(params, "turnId"))) return id;
  if (const Value* turn = monitorMap(params, "turn")) return conversationTextForm(conversationField(*turn, "id"));
  return std::nullopt;
}

std::string itemTypeOf(const Value& params) {
  const Value* item = monitorMap(params, "item");
  if (item == nullptr) return {};
  return conversationTextForm(conversationField(*item, "type")).value_or("");
}

std::string visibleReply(std::string_view reply) {
  return text::trim(FoundationConversationReplyParser::parse(reply).visibleText);
}

// Blank text counts as no message, so an empty agent message can't replace a reply gathered
// earlier.
std::optional<std::string> agentMessageText(const Value& item) {
  if (!item.is_object() || conversationTextForm(conversationField(item, "type")) != agent_item_type::kAgentMessage) {
    return std::nullopt;
  }
  const Value* textValue = conversationField(item, "text");
  if (textValue == nullptr || !textValue->is_string() || text::isBlank(textValue->get<std::string>())) {
    return std::nullopt;
  }
  return textValue->get<std::string>();
}

}  // namespace

// The constructor is private, so instances come only from here and are owned by a shared_ptr,
// which weak_from_this in start() depends on.
std::shared_ptr<FoundationConversationTurnMonitor> FoundationConversationTurnMonitor::create(
    std::shared_ptr<AgentClient> client, std::string threadId, Callbacks callbacks) {
  return std::shared_ptr<FoundationConversationTurnMonitor>(new FoundationConversationTurnMonitor(
      std::move(client), std::move(threadId), std::move(callbacks)));
}

FoundationConversationTurnMonitor::FoundationConversationTurnMonitor(
    std::shared_ptr<AgentClient> client, std::string threadId, Callbacks callbacks)
    : m_client(std::move(client)), m_threadId(std::move(threadId)), m_callbacks(std::move(callbacks)) {}

AgentConversationStream& FoundationConversationTurnMonitor::conversationStream() {
  if (!m_stream) m_stream.emplace(m_threadId);
  return *m_stream;
}

std::vector<RivuAssistantMessage> FoundationConversationTurnMonitor::assistantMessages() {
  return conversationStream().orderedMessages();
}

// The completer stays in place after a compaction ends, so its presence alone doesn't mean one is
// running.
bool FoundationConversationTurnMonitor::isPreparingContext() const {
  return m_contextPreparation && !m_contextPreparation->isCompleted();
}

// After a compaction has ended this still returns its future, already completed; none is returned
// only before the first compaction.
std::optional<Future<void>> FoundationConversationTurnMonitor::contextPreparation() const {
  if (!m_contextPreparation) return std::nullopt;
  return m_contextPreparation->future();
}

// A repeated call adds no second subscription and returns the same outcome's future. A stream
// error and the end of the stream both go to handleError, so neither leaves the outcome open.
Future<FoundationAgentTurnResult> FoundationConversationTurnMonitor::start() {
  if (!m_subscription) {
    const std::weak_ptr<FoundationConversationTurnMonitor> weak = weak_from_this();
    m_subscription = m_client->events().listen(
        [weak](const AgentEvent& value) {
          if (const auto self = weak.lock()) self->handleEvent(value);
        },
        [weak](std::exception_ptr error) {
          if (const auto self = weak.lock()) self->handleError(agentErrorText(error));
        },
        [weak] {
          if (const auto self = weak.lock()) self->handleError(std::string(kDisconnectedText));
        });
  }
  return m_outcome.future();
}

void FoundationConversationTurnMonitor::closeContextPreparation() {
  if (m_contextPreparation && !m_contextPreparation->isCompleted()) m_contextPreparation->complete();
}

void FoundationConversationTurnMonitor::completeOutcome(FoundationAgentTurnResult result) {
  if (m_subscription) m_subscription->cancel();
  m_outcome.tryComplete(std::move(result));
}

void FoundationConversationTurnMonitor::handleEvent(const AgentEvent& incoming) {
  // Tested before the thread filter because an exit ends the turn whichever thread, if any, the
  // event names.
  if (incoming.method == monitor_event::kProcessExited) {
    handleError(std::string(kDisconnectedText));
    return;
  }
  const Value& params = incoming.params;
  if (conversationTextForm(conversationField(params, "threadId")) != m_threadId || isComplete()) return;
  const std::optional<std::string> turnId = eventTurnId(params);
  // Set by beginSteering and kept from then on: once the thread can hold two turns, an event
  // without an id can't be attributed to either.
  if (m_requireTurnId && !turnId) return;

  AgentConversationStream& stream = conversationStream();
  if (m_steeringMode && !followSteeredTurn(incoming, turnId)) return;
  // Only two known ids can conflict; an event without an id passes here, as does any event while
  // the stream has no turn id yet.
  if (stream.turnId() && turnId && turnId != stream.turnId()) return;
  // Runs before the holds below, so a completion that gets parked still closes an open compaction.
  trackContextPreparation(incoming, itemTypeOf(params));

  // Parked before the fold, so neither the stream nor the outcome sees the completion until
  // settleHeldCompletion replays it.
  if (incoming.method == monitor_event::kTurnCompleted && m_callbacks.publicationHeld &&
      m_callbacks.publicationHeld()) {
    m_heldCompletion = incoming;
    return;
  }
  // Output that arrives while steering is unapplied is dropped, not queued. Turn starts and
  // completions still pass, since they move the turn itself along.
  if (incoming.method != monitor_event::kTurnStarted && incoming.method != monitor_event::kTurnCompleted &&
      m_callbacks.unappliedSteering && m_callbacks.unappliedSteering()) {
    return;
  }
  if (foldEvent(incoming)) return;

  if (incoming.method == monitor_event::kReasoningTextDelta ||
      incoming.method == monitor_event::kReasoningSummaryTextDelta) {
    if (m_callbacks.thinking) m_callbacks.thinking();
    return;
  }
  // Reached when the fold changed no message: deltas only gather in the buffer, which completeTurn
  // and handleError use as a last resort.
  if (incoming.method == monitor_event::kAgentMessageDelta) {
    const Value* delta = conversationField(params, "delta");
    if (delta != nullptr && delta->is_string()) m_replyBuffer += delta->get<std::string>();
    return;
  }
  if (incoming.method == monitor_event::kItemCompleted) {
    const Value* item = monitorMap(params, "item");
    if (item == nullptr) return;
    const std::optional<std::string> message = agentMessageText(*item);
    if (!message) return;
    // The completed item carries the whole text, so it replaces the gathered deltas instead of
    // being appended to them.
    m_replyBuffer = *message;
    m_finalText = visibleReply(*message);
    if (m_callbacks.prose) m_callbacks.prose(m_finalText);
    return;
  }
  if (incoming.method == monitor_event::kTurnCompleted) completeTurn(params);
}

// Returns false for everything but the start of a new turn. With the stream on turn "A", a start
// of "B" ends steering and passes; a completion of "A" is parked in case steering is cancelled;
// other events are dropped.
bool FoundationConversationTurnMonitor::followSteeredTurn(
    const AgentEvent& incoming, const std::optional<std::string>& turnId) {
  AgentConversationStream& stream = conversationStream();
  if (incoming.method == monitor_event::kTurnStarted && turnId && turnId != stream.turnId()) {
    m_steeringMode = false;
    stream.setTurnId(turnId);
    stream.clearActiveToolIds();
    m_oldTurnCompletion.reset();
    m_heldCompletion.reset();
    // Text of the old turn must go, or completeTurn would report it as the new turn's reply if
    // that turn produced none.
    m_replyBuffer.clear();
    m_finalText.clear();
    return true;
  }
  if (incoming.method == monitor_event::kTurnCompleted && (!turnId || turnId == stream.turnId())) {
    m_oldTurnCompletion = incoming;
  }
  return false;
}

// An open compaction ends with its own completion, or with any sign that the provider has moved
// on: another item starting, reasoning, reply text, or the thread reported as compacted. Without
// the second group, a lost completion event would keep waiters on contextPreparation() until the
// turn ended.
void FoundationConversationTurnMonitor::trackContextPreparation(const AgentEvent& incoming,
                                                                const std::string& itemType) {
  if (itemType == agent_item_type::kContextCompaction) {
    if (incoming.method == monitor_event::kItemStarted && !isPreparingContext()) {
      // A fresh completer per compaction, since the previous one is already completed; a second
      // start during an open compaction keeps the one being waited on.
      m_contextPreparation.emplace();
    } else if (incoming.method == monitor_event::kItemCompleted) {
      closeContextPreparation();
    }
  } else if (incoming.method == monitor_event::kItemStarted ||
             incoming.method.rfind(monitor_event::kReasoningPrefix, 0) == 0 ||
             incoming.method == monitor_event::kAgentMessageDelta ||
             incoming.method == monitor_event::kThreadCompacted) {
    closeContextPreparation();
  }
  if (incoming.method == monitor_event::kTurnCompleted) closeContextPreparation();
}

// The reply is taken from the first source that has text: the final text already gathered, the
// items listed in the completion, then the buffer of deltas.
void FoundationConversationTurnMonitor::completeTurn(const Value& params) {
  const Value* turn = monitorMap(params, "turn");
  if (m_finalText.empty() && turn != nullptr) {
    const Value* items = conversationField(*turn, "items");
    if (items != nullptr && items->is_array()) {
      // Walked from the back so the last message wins: for the items message "A", tool, message
      // "B", the reply is "B".
      for (auto it = items->rbegin(); it != items->rend(); ++it) {
        if (const auto message = agentMessageText(*it)) {
          m_finalText = visibleReply(*message);
          break;
        }
      }
    }
  }
  if (m_finalText.empty()) m_finalText = visibleReply(m_replyBuffer);
  // A completion without a turn object or a status counts as failed, never as a success by
  // default.
  completeOutcome(FoundationAgentTurnResult{
      .status = turn != nullptr
                    ? conversationTextForm(conversationField(*turn, "status")).value_or("failed")
                    : "failed",
      .text = m_finalText,
      .error = turn != nullptr ? conversationTextForm(conversationField(*turn, "error"))
                               : std::nullopt});
}

// Steps of the fold: the work-item flag, the stream, and the callbacks of a changed message.
// True when the event changed a message (nothing further applies to it).
bool FoundationConversationTurnMonitor::foldEvent(const AgentEvent& incoming) {
  AgentConversationStream& stream = conversationStream();
  // A copy, because accept() may change the activity and the callback below should fire only on a
  // real change.
  const std::string activityBefore = stream.activity();
  if (incoming.method == monitor_event::kItemStarted) {
    const std::string itemType = itemTypeOf(incoming.params);
    if (monitorMap(incoming.params, "item") != nullptr && itemType != agent_item_type::kReasoning &&
        itemType != agent_item_type::kAgentMessage && itemType != agent_item_type::kUserMessage &&
        itemType != agent_item_type::kContextCompaction) {
      // Set before the stream sees the event, so the flag holds even if accept() rejects it.
      // Reasoning, messages and compaction don't count as work.
      m_workItemStarted = true;
    }
  }
  const AgentStreamMessage* changed = nullptr;
  try {
    changed = stream.accept(incoming);
  } catch (const Error&) {
    return true;  // a malformed event changes nothing
  }
  // Copied before the callbacks, which may fold further events.
  std::optional<AgentStreamMessage> message;
  if (changed != nullptr) message = *changed;
  if (stream.activity() != activityBefore && m_callbacks.activity) {
    m_callbacks.activity(stream.activity());
  }
  // Activity may have changed without a message; returning false lets handleEvent still apply its
  // own handling of reasoning, deltas and completions.
  if (!message) return false;
  if (m_callbacks.messages) m_callbacks.messages(stream.orderedMessages());
  m_replyBuffer = message->text;
  // Unchanged on purpose: only the fall-backs strip envelopes.
  if (message->completed) m_finalText = message->text;
  if (m_callbacks.prose) m_callbacks.prose(message->text);
  return true;
}

// The preparation is closed even when the outcome is settled, so nobody keeps waiting on it. The
// failed result keeps the partial reply: the final text if there is one, otherwise the visible
// part of the buffer.
void FoundationConversationTurnMonitor::handleError(const std::string& errorText) {
  closeContextPreparation();
  if (isComplete()) return;
  completeOutcome(FoundationAgentTurnResult{
      .status = "failed",
      .text = m_finalText.empty() ? visibleReply(m_replyBuffer) : m_finalText,
      .error = errorText});
}

void FoundationConversationTurnMonitor::beginSteering(const std::string& currentTurnId) {
  m_steeringMode = true;
  m_requireTurnId = true;
  // A completion held for publication is the steered turn's own: it waits as the old turn's.
  if (m_heldCompletion) {
    m_oldTurnCompletion = std::move(m_heldCompletion);
    // A moved-from optional still holds a value, so without the reset settleHeldCompletion would
    // replay an emptied event.
    m_heldCompletion.reset();
  }
  AgentConversationStream& stream = conversationStream();
  // The given id is used only when no event has named the turn yet; followSteeredTurn needs it to
  // tell the old turn from the new one.
  if (!stream.turnId()) stream.setTurnId(currentTurnId);
  stream.completeOpenMessages();
}

void FoundationConversationTurnMonitor::cancelSteering() {
  // Must come before the replay, or followSteeredTurn would park the completion again.
  m_steeringMode = false;
  if (!m_oldTurnCompletion) return;
  const AgentEvent completion = std::move(*m_oldTurnCompletion);
  m_oldTurnCompletion.reset();
  handleEvent(completion);
}

// Does nothing while publication is still held, so it can be called whenever the hold may have
// ended.
void FoundationConversationTurnMonitor::settleHeldCompletion() {
  if ((m_callbacks.publicationHeld && m_callbacks.publicationHeld()) || isComplete()) return;
  if (!m_heldCompletion) return;
  const AgentEvent completion = std::move(*m_heldCompletion);
  // Emptied before the replay, so that handleEvent finds a free slot if it has to park a
  // completion again.
  m_heldCompletion.reset();
  handleEvent(completion);
}

// Releases waiters on the compaction and stops events, but leaves the outcome as it stands.
QCoro::Task<void> FoundationConversationTurnMonitor::dispose() {
  closeContextPreparation();
  if (m_subscription) m_subscription->cancel();
  co_return;
}

}  // namespace trevix

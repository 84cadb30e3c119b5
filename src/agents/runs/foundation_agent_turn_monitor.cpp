/*
 * Follows one provider turn on one thread and condenses its event stream into a single result,
 * with callbacks that report progress on the way. Events of the watched thread and turn feed two
 * parallel records: the conversation stream, from which activity and ordered messages are
 * published, and the monitor's own buffers, which separate commentary from final text. Commentary
 * becomes a bounded work transcript; final text becomes the text of the result. A turn completion,
 * a process exit or an error or end of the event stream settles the result, and whatever arrives
 * later is ignored.
 */
#include "agents/runs/foundation_agent_turn_monitor.h"

#include "agents/runs/foundation_run_failure.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/error.h"
#include "base/text.h"
#include "models/rivu_assistant_message.h"

#include <utility>

namespace trevix {

namespace {

// Stands in for a missing message id, so that deltas and a completion that both lack one meet in
// the same buffer.
constexpr const char* kCurrentAgentMessage = "agent-message-current";
constexpr const char* kCommentaryKeyPrefix = "commentary-";
constexpr const char* kProcessExitedError = "error";

// The text under `key` of a map, or "" when the map or the text is missing.
std::string monitorTextOf(const Value& map, const char* key) {
  if (!map.is_object()) return {};
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string monitorTrimmedOf(const Value& map, const char* key) {
  return text::trim(monitorTextOf(map, key));
}

// A status or error field as text: a string as it stands, any other value in its JSON form.
std::optional<std::string> monitorFieldText(const Value& map, const char* key) {
  // A null counts as missing, so finishTurn falls back to its default; an object such as
  // {"code":3} comes back as that JSON text.
  if (!map.is_object()) return std::nullopt;
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return std::nullopt;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// An exception_ptr reveals its type only by being rethrown; a null pointer or any other type gives
// false.
bool isConnectionLoss(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const AgentConnectionException&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

FoundationAgentTurnMonitor::FoundationAgentTurnMonitor(std::shared_ptr<AgentClient> client,
                                                       Callbacks callbacks, std::string threadId)
    : m_client(std::move(client)),
      m_callbacks(std::move(callbacks)),
      m_threadId(std::move(threadId)) {}

// Repeated calls subscribe once and share one result. An event stream that simply ends is treated
// as a lost connection, because no turn completion can follow it.
Future<FoundationAgentTurnResult> FoundationAgentTurnMonitor::start() {
  if (!m_started) {
    m_started = true;
    // The subscription lives in this monitor and ends with it, so the handlers may hold `this`.
    m_subscription = m_client->events().listen(
        [this](const AgentEvent& event) { handleEvent(event); },
        [this](std::exception_ptr error) { handleError(std::move(error)); },
        [this] { handleError(std::make_exception_ptr(AgentConnectionException())); });
  }
  return m_result.future();
}

// Only cancels the subscription; it does not itself settle a result that is still open.
void FoundationAgentTurnMonitor::dispose() {
  if (m_subscription) m_subscription->cancel();
}

AgentConversationStream& FoundationAgentTurnMonitor::conversationStream() {
  if (!m_stream) m_stream = std::make_unique<AgentConversationStream>(m_threadId);
  return *m_stream;
}

std::vector<RivuAssistantMessage> FoundationAgentTurnMonitor::assistantMessages() const {
  return m_stream ? m_stream->orderedMessages() : std::vector<RivuAssistantMessage>{};
}

void FoundationAgentTurnMonitor::handleEvent(const AgentEvent& event) {
  const Value& params = event.params;
  // Checked before the thread filter, since a process exit ends the turn whatever thread id the
  // event carries.
  if (event.method == agent_event::kProcessExited) {
    const std::string exitError = monitorTextOf(params, kProcessExitedError);
    handleError(std::make_exception_ptr(AgentConnectionException(
        exitError.empty() ? std::nullopt : std::optional<std::string>(exitError))));
    return;
  }
  if (monitorTextOf(params, "threadId") != m_threadId || m_result.isCompleted()) return;

  AgentConversationStream& stream = conversationStream();
  // The turn id sits either at the top level or inside the turn object. An event is dropped only
  // when both ids are known and differ, so one without an id still passes.
  std::string turnId = monitorTextOf(params, "turnId");
  if (turnId.empty()) turnId = monitorTextOf(params.value("turn", Value()), "id");
  if (stream.turnId() && !turnId.empty() && *stream.turnId() != turnId) return;

  // Copied before accept() changes the stream, so that the comparison below reports only real
  // changes of activity.
  const std::string activity = stream.activity();
  const AgentStreamMessage* changed = nullptr;
  try {
    changed = stream.accept(event);
  } catch (const Error&) {
    changed = nullptr;  // a malformed event is skipped; it never ends the turn
  }
  if (stream.activity() != activity && m_callbacks.onActivity) {
    m_callbacks.onActivity(stream.activity());
  }
  if (changed) {
    const std::string changedText = changed->text;  // the view ends with the next change
    if (m_callbacks.onAssistantMessages) m_callbacks.onAssistantMessages(stream.orderedMessages());
    if (m_callbacks.onAgentText) m_callbacks.onAgentText(changedText);
  }

  // Runs even when the stream skipped the event as malformed, so a turn completion still settles
  // the result.
  if (event.method == agent_event::kAgentMessageDelta) {
    recordAgentMessageDelta(params);
  } else if (event.method == agent_event::kItemStarted) {
    recordAgentMessageStart(params.value("item", Value()));
  } else if (event.method == agent_event::kItemCompleted) {
    recordCompletedAgentMessage(params.value("item", Value()));
  } else if (event.method == agent_event::kTurnCompleted) {
    finishTurn(params);
  }
}

// The text is the last completed final message. Deltas of a message that never completed are left
// out: after only "Hel" was streamed, the text is empty.
void FoundationAgentTurnMonitor::handleError(std::exception_ptr error) {
  if (m_result.isCompleted()) return;
  complete(FoundationAgentTurnResult{
      .status = isConnectionLoss(error) ? "disconnected" : "failed",
      .text = m_finalText,
      .error = FoundationRunFailure::readable(error),
      .errorCode = std::nullopt});
}

void FoundationAgentTurnMonitor::recordAgentMessageDelta(const Value& params) {
  const auto delta = params.find("delta");
  if (delta == params.end() || !delta->is_string() || delta->get_ref<const std::string&>().empty())
    return;
  std::string id = monitorTrimmedOf(params, "itemId");
  if (id.empty()) id = kCurrentAgentMessage;
  if (std::string phase = monitorTrimmedOf(params, "phase"); !phase.empty()) {
    m_messagePhases[id] = std::move(phase);
  }
  // Gathers the whole message so far, because retainCommentary replaces its stored text instead of
  // appending to it.
  std::string& buffer = m_messageBuffers[id];
  buffer += delta->get_ref<const std::string&>();
  // A message of unknown phase gets an empty entry here and counts as final text until a start or
  // completion says otherwise.
  if (m_messagePhases[id] == agent_item_phase::kCommentary) {
    retainCommentary(id, buffer);
  } else {
    m_latestFinalMessageId = id;
  }
}

void FoundationAgentTurnMonitor::recordAgentMessageStart(const Value& item) {
  if (monitorTextOf(item, "type") != agent_item_type::kAgentMessage) return;
  const std::string id = monitorTrimmedOf(item, "id");
  if (id.empty()) return;
  const std::string phase = monitorTrimmedOf(item, "phase");
  if (phase.empty()) return;
  m_messagePhases[id] = phase;
  if (phase != agent_item_phase::kCommentary) return;
  // Streamed before its phase was known, it counted as final text; it is commentary after all.
  if (m_latestFinalMessageId == id) m_latestFinalMessageId.reset();
  // Commentary that streamed before its start said what it was.
  if (const auto buffer = m_messageBuffers.find(id);
      buffer != m_messageBuffers.end() && !text::trim(buffer->second).empty()) {
    retainCommentary(id, buffer->second);
  }
}

// The completed text replaces what the deltas gathered. A completion without a phase takes the one
// remembered for its id, so commentary announced at its start stays out of the final text.
void FoundationAgentTurnMonitor::recordCompletedAgentMessage(const Value& item) {
  if (monitorTextOf(item, "type") != agent_item_type::kAgentMessage) return;
  std::string id = monitorTrimmedOf(item, "id");
  if (id.empty()) id = kCurrentAgentMessage;
  std::string phase = monitorTrimmedOf(item, "phase");
  if (phase.empty()) {
    if (const auto stored = m_messagePhases.find(id); stored != m_messagePhases.end()) {
      phase = stored->second;
    }
  }
  if (!phase.empty()) m_messagePhases[id] = phase;
  std::string completed = monitorTrimmedOf(item, "text");
  // Keeps the streamed buffer when the completion has no text, so finishTurn can still fall back
  // on it.
  if (completed.empty()) return;
  m_messageBuffers[id] = completed;
  if (phase == agent_item_phase::kCommentary) {
    retainCommentary(id, completed);
    publishWork();
    return;
  }
  m_latestFinalMessageId = id;
  // A later final message overwrites an earlier one; the last one becomes the result.
  m_finalText = std::move(completed);
  if (m_callbacks.onAgentText) m_callbacks.onAgentText(m_finalText);
}

void FoundationAgentTurnMonitor::retainCommentary(const std::string& id, std::string_view text) {
  std::string trimmed = text::trim(text);
  if (trimmed.empty()) return;
  const std::string key = kCommentaryKeyPrefix + id;
  // The first appearance fixes the position and later texts replace in place: a, b, then a again
  // gives a's new text followed by b.
  if (!m_commentaryTexts.contains(key)) m_commentaryOrder.push_back(key);
  m_commentaryTexts[key] = std::move(trimmed);
}

void FoundationAgentTurnMonitor::publishWork() {
  const std::string transcript = workTranscript();
  if (!transcript.empty() && m_callbacks.onWorkTranscript) m_callbacks.onWorkTranscript(transcript);
}

std::string FoundationAgentTurnMonitor::workTranscript() const {
  std::string joined;
  for (const std::string& key : m_commentaryOrder) {
    if (!key.starts_with(kCommentaryKeyPrefix)) continue;
    const auto found = m_commentaryTexts.find(key);
    if (found == m_commentaryTexts.end()) continue;
    const std::string trimmed = text::trim(found->second);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += trimmed;
  }
  return boundedTail(joined);
}

std::string FoundationAgentTurnMonitor::boundedTail(std::string_view text) {
  std::string trimmed = text::trim(text);
  if (text::utf16Length(trimmed) <= kTranscriptLimit) return trimmed;
  // The ellipsis and line break take two UTF-16 units, hence the minus 2. With a limit of 10, a
  // text of 25 units would keep its last 8 behind the marker.
  return "\u2026\n" + text::utf16Suffix(trimmed, kTranscriptLimit - 2);
}

// Settles the final text from the best source available: a completed message first, then the last
// non-commentary item listed in the turn, then the streamed buffer of the latest final message.
void FoundationAgentTurnMonitor::finishTurn(const Value& params) {
  const auto turnField = params.find("turn");
  const Value turn =
      turnField != params.end() && turnField->is_object() ? *turnField : Value::object();
  if (const auto items = turn.find("items"); items != turn.end() && items->is_array()) {
    for (const Value& item : *items) {
      if (monitorTextOf(item, "type") != agent_item_type::kAgentMessage ||
          monitorTrimmedOf(item, "phase") != agent_item_phase::kCommentary) {
        continue;
      }
      const std::string commentary = monitorTextOf(item, "text");
      if (commentary.empty()) continue;
      std::string id = monitorTrimmedOf(item, "id");
      if (id.empty()) id = "turn-commentary";
      // An item already streamed under the same id updates its entry instead of appearing twice in
      // the transcript.
      retainCommentary(id, commentary);
      publishWork();
    }
    if (m_finalText.empty()) {
      for (auto item = items->rbegin(); item != items->rend(); ++item) {
        if (monitorTextOf(*item, "type") != agent_item_type::kAgentMessage ||
            monitorTrimmedOf(*item, "phase") == agent_item_phase::kCommentary) {
          continue;
        }
        if (std::string last = monitorTextOf(*item, "text"); !last.empty()) {
          m_finalText = std::move(last);
          break;
        }
      }
    }
  }
  if (m_finalText.empty() && m_latestFinalMessageId) {
    if (const auto buffer = m_messageBuffers.find(*m_latestFinalMessageId);
        buffer != m_messageBuffers.end()) {
      m_finalText = text::trim(buffer->second);
    }
  }
  // A turn without a status counts as failed, never as a silent success.
  complete(FoundationAgentTurnResult{.status = monitorFieldText(turn, "status").value_or("failed"),
                                     .text = m_finalText,
                                     .error = monitorFieldText(turn, "error"),
                                     .errorCode = monitorFieldText(turn, "errorRivu")});
}

void FoundationAgentTurnMonitor::complete(FoundationAgentTurnResult result) {
  // The subscription ends first: an awaiter resumed by the completion may drop this monitor.
  dispose();
  // Completes through a local copy, as the monitor may be gone once an awaiter resumes. No member
  // may be touched afterwards, so callers make this their last step.
  Completer<FoundationAgentTurnResult> completer = m_result;
  completer.tryComplete(std::move(result));
}

}  // namespace trevix

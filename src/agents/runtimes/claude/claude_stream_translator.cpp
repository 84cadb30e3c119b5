/*
 * Turns Claude's output, one JSON object per line, into the item and usage events that the emit
 * callback receives. Assistant and stream lines first feed the token tally; then lines that do not
 * come from a sub-agent go to a handler chosen by their type. Stream events give live text,
 * reasoning and tool starts, user lines complete the tools, and the result line brings the final
 * text, errors and closing usage. Whole assistant messages are held back until later input shows
 * them to be commentary. The handlers share the stream message id, the pending text and the usage
 * map, so lines must be passed in arrival order.
 */
#include "agents/runtimes/claude/claude_stream_translator.h"

#include "agents/runtimes/agent_event.h"
#include "agents/runtimes/agent_token_counts.h"
#include "base/error.h"
#include "base/text.h"

#include <cmath>

namespace trevix {

namespace {

// Strings come back without JSON quotes, and other values as their JSON text, so the number 7 and
// the string "7" give the same id.
std::string textForm(const Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The member when present and not null.
const Value* member(const Value& object, const char* key) {
  // The object test comes first so that callers can pass a null or an array and get nullptr. The
  // pointer refers into the given object and is valid only while that object lives unchanged.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool hasType(const Value& object, std::string_view type) {
  const Value* t = member(object, "type");
  return t && t->is_string() && t->get<std::string>() == type;
}

std::string typeOf(const Value& object) {
  const Value* t = member(object, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

// An absent or null count is 0, but one that is present and unusable throws, so a bad report can't
// pass as zero usage.
std::int64_t count(const Value& usage, const char* key) {
  const Value* value = member(usage, key);
  if (!value) return 0;
  const auto counted = tokenCountOf(*value);
  if (!counted) {
    throw Error("agent_usage_invalid",
                std::string("Claude reported a usage count \"") + key + "\" that is not a number.");
  }
  return *counted;
}

// The concatenated text blocks of an assistant message; none when that is empty.
std::optional<std::string> assistantText(const Value& message) {
  const Value* content = member(message, "content");
  if (!content || !content->is_array()) return std::nullopt;
  std::string text;
  for (const auto& block : *content) {
    // Other blocks, such as tool_use, are skipped, and the text blocks are joined with no
    // separator: "ab" and "c" give "abc".
    if (!hasType(block, "text")) continue;
    if (const Value* t = member(block, "text"); t && t->is_string()) text += t->get<std::string>();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

bool assistantUsesTool(const Value& message) {
  const Value* content = member(message, "content");
  if (!content || !content->is_array()) return false;
  for (const auto& block : *content) {
    if (hasType(block, "tool_use")) return true;
  }
  return false;
}

std::string indexText(const Value& event, const char* fallback) {
  const Value* index = member(event, "index");
  return index ? textForm(*index) : fallback;
}

}  // namespace

// The default item id is built from m_turnId because turnId may already have been moved from.
// Members are initialised in the order the class declares them, so m_turnId must be declared
// before m_defaultItemId.
ClaudeStreamTranslator::ClaudeStreamTranslator(std::string threadId, std::string turnId, Emit emit,
                                               RateLimitSink rateLimits)
    : m_threadId(std::move(threadId)),
      m_turnId(std::move(turnId)),
      m_defaultItemId("claude-item-" + m_turnId),
      m_emit(std::move(emit)),
      m_rateLimits(std::move(rateLimits)) {}

std::optional<Value> ClaudeStreamTranslator::decodeLine(std::string_view line) {
  auto value = tryParseJson(line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void ClaudeStreamTranslator::handleLine(std::string_view line, Duration now) {
  const auto decoded = decodeLine(line);
  // Lines that are not a JSON object are dropped here and do not count as activity. An object of
  // an unknown type does refresh lastActivity.
  if (!decoded) return;
  const Value& object = *decoded;
  lastActivity = now;
  const std::string type = typeOf(object);
  // Usage is recorded ahead of the sub-agent checks, since those return early and the tokens would
  // otherwise be lost.
  if (type == "assistant") {
    if (const Value* message = member(object, "message")) recordAssistantUsage(*message);
  } else if (type == "stream_event") {
    recordStreamUsage(object);
  }
  // Sub-agents' work counts only towards usage.
  if (member(object, "parent_tool_use_id")) return;
  if (const Value* side = member(object, "isSidechain"); side && side->is_boolean() && *side) {
    return;
  }
  if (type == "system") {
    const Value* subtype = member(object, "subtype");
    const Value* running = member(object, "model");
    // The model name is taken only from the init line, so other system lines leave it as it was.
    if (subtype && *subtype == "init" && running && running->is_string()) {
      model = running->get<std::string>();
    }
  } else if (type == "rate_limit_event") {
    if (m_rateLimits) {
      const Value* info = member(object, "rate_limit_info");
      // The sink is called even when the details are missing, and then gets a null value.
      m_rateLimits(info ? *info : Value());
    }
  } else if (type == "stream_event") {
    handleStreamEvent(object);
  } else if (type == "result") {
    handleResult(object);
  } else if (type == "user") {
    handleUser(object);
  } else if (type == "assistant") {
    handleAssistant(object);
  }
}

void ClaudeStreamTranslator::emitItemEvent(const char* method, Value params) {
  Value full = Value::object();
  full["threadId"] = m_threadId;
  full["turnId"] = m_turnId;
  // The caller's members are written last, so one named threadId or turnId would replace the value
  // set above.
  for (auto& [key, value] : params.items()) full[key] = std::move(value);
  m_emit(method, std::move(full));
}

void ClaudeStreamTranslator::handleStreamEvent(const Value& line) {
  const Value* eventMember = member(line, "event");
  const Value event = eventMember ? *eventMember : Value();
  if (hasType(event, "message_start")) {
    const Value* message = member(event, "message");
    const Value* id = message ? member(*message, "id") : nullptr;
    // handleAssistant builds ids the same way, so streamed deltas and the later whole message
    // refer to one item. Message id "m1" becomes "claude-m1" in both places.
    streamMessageId = id ? "claude-" + textForm(*id) : m_defaultItemId;
    // Clearing the flag lets the new message announce its own item once its first non-empty text
    // arrives.
    m_messageStarted = false;
  }
  const Value* block =
      hasType(event, "content_block_start") ? member(event, "content_block") : nullptr;
  if (block && (hasType(*block, "tool_use") || hasType(*block, "thinking"))) {
    const bool thinking = hasType(*block, "thinking");
    Value item = Value::object();
    const Value* id = member(*block, "id");
    // A thinking block without an id gets one made of the turn and the block index, which the
    // thinking deltas build again to find their item. Turn "t1" and index 2 give
    // "claude-thinking-t1-2".
    item["id"] = id ? textForm(*id) : "claude-thinking-" + m_turnId + "-" + indexText(event, "");
    item["type"] = thinking ? agent_item_type::kReasoning : agent_item_type::kDynamicToolCall;
    if (const Value* name = member(*block, "name")) item["name"] = *name;
    emitItemEvent(agent_event::kItemStarted, Value{{"item", std::move(item)}});
  }
  Value delta;
  if (block && hasType(*block, "text")) {
    const Value* t = member(*block, "text");
    // Text that comes with the start of a block is recast as a delta, so it takes the same path as
    // later text and is not lost.
    delta = Value{{"type", "text_delta"}, {"text", t ? *t : Value()}};
  } else if (const Value* d = member(event, "delta")) {
    delta = *d;
  }
  if (hasType(delta, "text_delta")) {
    const Value* t = member(delta, "text");
    if (t && t->is_string() && !t->get<std::string>().empty()) {
      const std::string itemId = streamMessageId.value_or(m_defaultItemId);
      // The start event waits for the first non-empty text, so a message that only calls tools
      // opens no agent message item. Later deltas skip this step and reuse the same id.
      if (!m_messageStarted) {
        m_messageStarted = true;
        emitItemEvent(
            agent_event::kItemStarted,
            Value{{"item", Value{{"id", itemId}, {"type", agent_item_type::kAgentMessage}}}});
      }
      emitItemEvent(agent_event::kAgentMessageDelta, Value{{"itemId", itemId}, {"delta", *t}});
    }
  }
  if (const Value* d = member(event, "delta"); d && hasType(*d, "thinking_delta")) {
    const Value* thinking = member(*d, "thinking");
    if (thinking && thinking->is_string() && !thinking->get<std::string>().empty()) {
      emitItemEvent(agent_event::kReasoningTextDelta,
                    Value{{"itemId", "claude-thinking-" + m_turnId + "-" + indexText(event, "0")},
                          {"delta", *thinking}});
    }
  }
}

void ClaudeStreamTranslator::handleResult(const Value& line) {
  const Value* result = member(line, "result");
  const bool blankResult =
      !result || !result->is_string() || text::isBlank(result->get<std::string>());
  // A blank result leaves an earlier finalText in place.
  if (!blankResult) finalText = text::trim(result->get<std::string>());
  const Value* subtype = member(line, "subtype");
  const bool otherSubtype = subtype && subtype->is_string() && *subtype != "success";
  const Value* isError = member(line, "is_error");
  const bool failed = isError && isError->is_boolean() && *isError;
  // A subtype other than "success" names the failure more exactly than the is_error flag, so it
  // wins when both are present. A line with subtype "error_max_turns" adds "Claude turn ended as
  // error_max_turns.", whatever is_error says.
  if (otherSubtype) {
    errors.push_back("Claude turn ended as " + subtype->get<std::string>() + ".");
  } else if (failed) {
    const Value* reason = member(line, "terminal_reason");
    if (reason && reason->is_string() && !text::isBlank(reason->get<std::string>())) {
      errors.push_back("Claude turn failed: " + text::trim(reason->get<std::string>()) + ".");
    } else {
      errors.push_back("Claude turn failed.");
    }
  }
  // The headline is already in the list, so the details follow it: first the reported entries,
  // then the result text. On a failed turn that text therefore appears both in finalText and in
  // errors.
  if (failed || otherSubtype) {
    if (const Value* list = member(line, "errors"); list && list->is_array()) {
      for (const auto& entry : *list) errors.push_back(textForm(entry));
    }
    if (!blankResult) errors.push_back(text::trim(result->get<std::string>()));
  }
  const Value* usage = member(line, "usage");
  // The closing figures come from the result line itself and not from the per-message sums.
  // Without a usage object emitUsage returns at once and no final usage event is sent.
  emitUsage(usage ? *usage : Value(), true);
}

void ClaudeStreamTranslator::handleUser(const Value& line) {
  const Value* message = member(line, "message");
  const Value* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    if (!hasType(block, "tool_result")) continue;
    const Value* id = member(block, "tool_use_id");
    // The id is what ties this completion to the item started for the tool_use block, so a result
    // without one is skipped.
    if (!id) continue;
    emitItemEvent(
        agent_event::kItemCompleted,
        Value{{"item", Value{{"id", textForm(*id)}, {"type", agent_item_type::kDynamicToolCall}}}});
  }
}

// Keeps the newest text pending, because only what follows tells commentary from the final answer.
// When "A" is followed by "B", "A" goes out as commentary and "B" waits. A result line does not
// flush it, so the last text stays in pendingText.
void ClaudeStreamTranslator::handleAssistant(const Value& line) {
  const Value* messageMember = member(line, "message");
  const Value message = messageMember ? *messageMember : Value();
  if (const Value* error = member(line, "error")) {
    errors.push_back(textForm(*error) + ": " + assistantText(message).value_or(""));
    // An error line ends here, so its text goes to the errors and never becomes pending.
    return;
  }
  const bool usesTool = assistantUsesTool(message);
  // A tool call shows that the turn goes on, so earlier text was commentary. It has to go out
  // before pendingText is replaced, and also when this message has no text of its own.
  if (usesTool) emitPendingCommentary();
  const std::string text = text::trim(assistantText(message).value_or(""));
  if (text.empty()) return;
  if (pendingText && !text::isBlank(*pendingText)) emitPendingCommentary();
  pendingText = text;
  if (const Value* id = member(message, "id")) {
    pendingItemId = "claude-" + textForm(*id);
  } else {
    pendingItemId = streamMessageId.value_or(m_defaultItemId);
  }
  // Text in the same message as a tool call is commentary as well, so it does not wait for the
  // next line.
  if (usesTool) emitPendingCommentary();
}

void ClaudeStreamTranslator::emitPendingCommentary() {
  const std::string text = text::trim(pendingText.value_or(""));
  // Cleared before emitting, so a second call finds nothing and the same text is not sent twice.
  pendingText.reset();
  if (text.empty()) return;
  ++m_commentaryCount;
  // The count rises only for text that is really sent, so fallback ids run on without gaps:
  // "claude-commentary-t1-1", then "claude-commentary-t1-2".
  const std::string id = pendingItemId.value_or("claude-commentary-" + m_turnId + "-" +
                                                std::to_string(m_commentaryCount));
  pendingItemId.reset();
  const Value item{{"id", id},
                   {"type", agent_item_type::kAgentMessage},
                   {"text", text},
                   {"phase", agent_item_phase::kCommentary}};
  // The text is already complete, so start and completion follow each other directly with the same
  // item and no deltas between them.
  emitItemEvent(agent_event::kItemStarted, Value{{"item", item}});
  emitItemEvent(agent_event::kItemCompleted, Value{{"item", item}});
}

ClaudeStreamTranslator::Usage ClaudeStreamTranslator::countsOf(const Value& usage) {
  return {count(usage, "input_tokens"), count(usage, "output_tokens"),
          count(usage, "cache_read_input_tokens"), count(usage, "cache_creation_input_tokens")};
}

void ClaudeStreamTranslator::recordStreamUsage(const Value& line) {
  const Value* event = member(line, "event");
  if (!event || !event->is_object()) return;
  const Value* parent = member(line, "parent_tool_use_id");
  // Main agent and sub-agents may interleave their streams, so the open message is tracked per
  // parent, with the empty key for the main agent.
  const std::string key = parent ? textForm(*parent) : std::string();
  if (hasType(*event, "message_start")) {
    const Value* message = member(*event, "message");
    const Value* id = message ? member(*message, "id") : nullptr;
    const std::string messageId = id ? text::trim(textForm(*id)) : std::string();
    // Past this point message can't be null, because a non-empty id was read from it.
    if (messageId.empty()) return;
    m_messageIdsByParent[key] = messageId;
    recordAssistantUsage(*message);
  } else if (hasType(*event, "message_delta")) {
    const auto current = m_messageIdsByParent.find(key);
    if (current == m_messageIdsByParent.end()) return;
    const Value* usage = member(*event, "usage");
    // The delta event is not read for a message id, so the one remembered from message_start is
    // put into a small stand-alone message. With no usage in the event, the call below has no
    // effect.
    recordAssistantUsage(Value{{"id", current->second}, {"usage", usage ? *usage : Value()}});
  } else if (hasType(*event, "message_stop")) {
    m_messageIdsByParent.erase(key);
  }
}

// Stores usage per message id, so repeated reports of one message replace each other and do not
// add up. Messages without a usable id are left out, as a repeat of them could not be recognised.
void ClaudeStreamTranslator::recordAssistantUsage(const Value& message) {
  const Value* usage = member(message, "usage");
  if (!usage || !usage->is_object()) return;
  const Value* idMember = member(message, "id");
  const std::string id = idMember ? text::trim(textForm(*idMember)) : std::string();
  if (id.empty()) return;
  const auto earlier = m_usageByMessage.find(id);
  Value merged = earlier != m_usageByMessage.end() ? earlier->second : Value::object();
  // Later keys overwrite earlier ones and the rest is kept. Input 10 and output 1 at the start,
  // then a delta with only output 25, give input 10 and output 25.
  for (const auto& [key, value] : usage->items()) merged[key] = value;
  // Counting comes before storing, so a malformed count throws while the map still holds its
  // earlier entry.
  const Usage counts = countsOf(merged);
  // Unchanged counts raise no event; the whole assistant message often repeats what the stream
  // already reported.
  if (earlier != m_usageByMessage.end() && countsOf(earlier->second) == counts) return;
  m_usageByMessage[id] = std::move(merged);
  emitCumulativeUsage();
}

// Adds up the whole map afresh, sub-agent messages included, so a corrected entry can't be counted
// twice as it could with a running total.
void ClaudeStreamTranslator::emitCumulativeUsage() {
  if (m_usageByMessage.empty()) return;
  Usage sum;
  for (const auto& [id, usage] : m_usageByMessage) {
    const Usage counts = countsOf(usage);
    sum.input = addTokenCounts(sum.input, counts.input);
    sum.output = addTokenCounts(sum.output, counts.output);
    sum.cacheRead = addTokenCounts(sum.cacheRead, counts.cacheRead);
    sum.cacheCreation = addTokenCounts(sum.cacheCreation, counts.cacheCreation);
  }
  emitUsage(Value{{"input_tokens", sum.input},
                  {"output_tokens", sum.output},
                  {"cache_read_input_tokens", sum.cacheRead},
                  {"cache_creation_input_tokens", sum.cacheCreation}},
            false);
}

void ClaudeStreamTranslator::emitUsage(const Value& usage, bool final) {
  if (!usage.is_object()) return;
  const Usage counts = countsOf(usage);
  // Cached tokens are reported apart from input_tokens, so they are added to get the full input.
  // Input 10, cache read 200 and cache creation 30 give 240, and with output 25 the total is 265.
  const std::int64_t input =
      addTokenCounts(addTokenCounts(counts.input, counts.cacheRead), counts.cacheCreation);
  Value tokenUsage = Value::object();
  // The member is present only on the closing report; interim sums leave it out and do not set it
  // to false.
  if (final) tokenUsage["isFinal"] = true;
  tokenUsage["last"] = Value{{"inputTokens", input},
                             {"cachedInputTokens", counts.cacheRead},
                             {"cacheWriteInputTokens", counts.cacheCreation},
                             {"outputTokens", counts.output},
                             {"reasoningOutputTokens", 0},
                             {"totalTokens", addTokenCounts(input, counts.output)}};
  tokenUsage["total"] = Value::object();
  emitItemEvent(agent_event::kTokenUsageUpdated, Value{{"tokenUsage", std::move(tokenUsage)}});
}

}  // namespace trevix

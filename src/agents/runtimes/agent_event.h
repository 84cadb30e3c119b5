#pragma once

#include "base/value.h"

#include <string>

namespace trevix {

// One event of an agent client, named after the app-server's notifications. `params` is always
// a map (empty when the source had none).
struct AgentEvent {
  std::string method;
  Value params = Value::object();

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

// The event vocabulary every client emits and every consumer folds. Events of a thread carry
// "threadId" and name their turn by "turnId" or the "id" of their "turn" map; consumers ignore
// names they do not know. Every other app-server notification passes on under its own name.
namespace agent_event {
inline constexpr const char* kTurnStarted = "turn/started";
inline constexpr const char* kTurnCompleted = "turn/completed";
inline constexpr const char* kItemStarted = "item/started";
inline constexpr const char* kItemCompleted = "item/completed";
inline constexpr const char* kAgentMessageDelta = "item/agentMessage/delta";
// Any event whose name begins with this means the agent is thinking.
inline constexpr const char* kReasoningPrefix = "item/reasoning/";
inline constexpr const char* kReasoningTextDelta = "item/reasoning/textDelta";
inline constexpr const char* kReasoningSummaryTextDelta = "item/reasoning/summaryTextDelta";
inline constexpr const char* kThreadCompacted = "thread/compacted";
inline constexpr const char* kTokenUsageUpdated = "thread/tokenUsage/updated";
inline constexpr const char* kRateLimitsUpdated = "account/rateLimits/updated";
// The Codex client's own: its transport ended, wrote a line, or gave way to `codex exec`.
inline constexpr const char* kProcessExited = "process/exited";
inline constexpr const char* kStderr = "stderr";
inline constexpr const char* kStdout = "stdout";
inline constexpr const char* kTransportFallback = "transport/fallback";
}  // namespace agent_event

// Item types that consumers tell apart; any other type is agent work (a command, a file change,
// a tool call).
namespace agent_item_type {
inline constexpr const char* kAgentMessage = "agentMessage";
inline constexpr const char* kReasoning = "reasoning";
inline constexpr const char* kUserMessage = "userMessage";
inline constexpr const char* kContextCompaction = "contextCompaction";
inline constexpr const char* kDynamicToolCall = "dynamicToolCall";
}  // namespace agent_item_type

// Phases of an agent message.
namespace agent_item_phase {
inline constexpr const char* kCommentary = "commentary";
inline constexpr const char* kFinalAnswer = "final_answer";
}  // namespace agent_item_phase

// Statuses of a turn record; the app-server also reports a running turn as "running".
namespace agent_turn_status {
inline constexpr const char* kInProgress = "inProgress";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kInterrupted = "interrupted";
}  // namespace agent_turn_status

}  // namespace trevix

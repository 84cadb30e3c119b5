#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_job.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

enum class RivuConversationScope { project, epic, ticket, sketch, role };

template <>
struct EnumNames<RivuConversationScope> {
  static constexpr std::string_view type = "RivuConversationScope";
  static constexpr std::array<std::string_view, 5> names = {"project", "epic", "ticket", "sketch",
                                                            "role"};
};

enum class RivuConversationActivity { idle, thinking, typing };

template <>
struct EnumNames<RivuConversationActivity> {
  static constexpr std::string_view type = "RivuConversationActivity";
  static constexpr std::array<std::string_view, 3> names = {"idle", "thinking", "typing"};
};

// An agent thread to retire because the conversation was cleared.
struct RivuCodexThreadRetirement {
  std::string threadId{};
  std::string originalClearCutoffAtIso8601{};
  std::optional<std::int64_t> originalClearGeneration{};

  static RivuCodexThreadRetirement fromMap(
      const Value& map, const ValuePath& path = ValuePath("codexThreadRetirement"));
  Value toMap() const;
};

// The chat's view of one conversation: identity and scope, the bound agent thread, generations
// and clears, model settings, live activity, the applicable execution control and a summary.
struct RivuConversation {
  std::string id{};
  std::string projectId{};
  RivuConversationScope scope = RivuConversationScope::project;
  std::string scopeId{};
  RivuAgentRole role = RivuAgentRole::planner;
  std::optional<std::string> codexThreadId{};
  std::string title = "Planner";
  std::optional<std::string> latestMessageBody{};
  std::optional<std::string> latestMessageAtIso8601{};
  std::optional<std::string> lastCodexItemId{};
  std::int64_t syncGeneration = 0;
  std::string updatedAtIso8601{};
  std::int64_t conversationGeneration = 0;  // each clear starts a new one
  std::optional<std::int64_t> latestMessageGeneration{};
  std::optional<std::int64_t> commandCutoffGeneration{};
  std::optional<std::int64_t> clearedConversationGeneration{};
  std::optional<std::int64_t> codexThreadCommandGeneration{};
  std::optional<std::string> model{};
  std::optional<std::string> reasoningEffort{};
  std::optional<std::string> serviceTier{};
  std::optional<std::string> codexHistoryCursor{};
  bool historyExhausted = false;
  bool isResponding = false;
  RivuConversationActivity activity = RivuConversationActivity::idle;
  std::optional<std::string> activeTurnId{};
  std::shared_ptr<const RivuConversationControl> executionControl{};
  std::int64_t transportVersion = 1;
  std::optional<std::string> commandCutoffAtIso8601{};
  std::optional<std::string> clearedAtIso8601{};
  std::optional<std::string> contextSummary{};
  std::optional<std::string> contextSummaryUpdatedAtIso8601{};
  std::int64_t messagesSinceContextSummary = 0;
  std::optional<std::string> codexThreadAttachedAtIso8601{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> agentBackendPreference{};
  std::optional<std::string> cancelledCodexThreadId{};
  std::optional<std::string> cancelledCodexTurnId{};
  // As stored: non-blank ids, each once, untrimmed; retirements with a non-blank thread id. The
  // encoder writes the merged lists below instead.
  std::vector<std::string> storedPendingCodexArchiveThreadIds{};
  std::vector<RivuCodexThreadRetirement> storedPendingCodexThreadRetirements{};

  // The `documentId`, when given and not blank, is the identity; else the map's "id".
  // Throws RecordFormatError "Conversation identity is missing." when neither gives one.
  static RivuConversation fromMap(const Value& map,
                                  const std::optional<std::string>& documentId = std::nullopt,
                                  const ValuePath& path = ValuePath("conversation"));
  Value toMap() const;

  // Trimmed and lower-cased; "codex" when empty.
  std::string resolvedAgentBackend() const;
  // Stored archive ids, then the retirements' thread ids: trimmed, non-empty, each once.
  std::vector<std::string> pendingCodexArchiveThreadIds() const;
  // Stored retirements (first per trimmed thread id), then one retirement of the current clear
  // for every archive id that has none.
  std::vector<RivuCodexThreadRetirement> pendingCodexThreadRetirements() const;
};

}  // namespace trevix

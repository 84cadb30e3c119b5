#pragma once

#include "base/enum_names.h"
#include "base/value.h"
#include "base/value_path.h"
#include "models/rivu_conversation_control.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// The backend's document of a project conversation.
struct RivuProjectConversation {
  template <typename T>
  using KeyedMap = nlohmann::ordered_map<std::string, T>;

  const std::string id{};
  const std::string organizationId{};
  const std::string projectId{};
  const std::optional<std::string> activeHostSessionId{};
  const std::optional<std::int64_t> lastExecutionSequence{};
  const std::string title = "Project chat";
  const std::string state = "idle";            // "active" while a turn runs
  const std::int64_t pendingMessageCount = 0;  // 0 ... 1000
  const std::string createdByAccountId{};
  const std::optional<std::string> createdByDisplayName{};
  const std::optional<std::string> preferredAgentBackend{};
  const std::string workTier = "normal";
  const std::string reasoningLevel = "medium";
  const std::optional<std::string> serviceTier{};
  const std::optional<std::string> latestMessageId{};
  const std::optional<std::string> latestMessageAuthor{};
  const std::optional<std::string> latestMessageAtIso8601{};
  const std::optional<std::string> activeTurnId{};
  // Per ticket id: overlays of the turn fields, kept as stored.
  const std::optional<KeyedMap<Value>> ticketTurns{};
  // Per conversation key ("project", or a ticket id): the latest control.
  const std::optional<KeyedMap<RivuConversationControl>> executionControls{};
  const std::optional<std::string> activeMessageId{};
  const std::optional<std::string> activeHostId{};
  const std::optional<std::string> activeProvider{};
  const std::optional<std::string> lastProvider{};
  const std::optional<std::string> lastModel{};
  const std::optional<std::string> lastHandoffSummary{};
  const std::optional<std::string> lastErrorCode{};
  const std::optional<std::string> lastErrorMessage{};
  const std::optional<std::int64_t> conversationGeneration{};
  const std::optional<std::string> clearedAtIso8601{};
  const std::optional<std::string> clearedThroughMessageId{};
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};

  // Throws RecordFormatError "Project conversation identity is missing." when the id, the
  // organization or the project is blank.
  static RivuProjectConversation fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("projectConversation"));
  Value toMap() const;

  // The conversation as one ticket sees it: the turn fields replaced by the ticket's overlay.
  RivuProjectConversation forTicket(const std::optional<std::string>& ticketId) const;

  bool isActive() const { return state == "active"; }
};

}  // namespace trevix

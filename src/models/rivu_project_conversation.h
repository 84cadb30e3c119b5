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

  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> activeHostSessionId{};
  std::optional<std::int64_t> lastExecutionSequence{};
  std::string title = "Project chat";
  std::string state = "idle";            // "active" while a turn runs
  std::int64_t pendingMessageCount = 0;  // 0 ... 1000
  std::string createdByAccountId{};
  std::optional<std::string> createdByDisplayName{};
  std::optional<std::string> preferredAgentBackend{};
  std::string workTier = "normal";
  std::string reasoningLevel = "medium";
  std::optional<std::string> serviceTier{};
  std::optional<std::string> latestMessageId{};
  std::optional<std::string> latestMessageAuthor{};
  std::optional<std::string> latestMessageAtIso8601{};
  std::optional<std::string> activeTurnId{};
  // Per ticket id: overlays of the turn fields, kept as stored.
  std::optional<KeyedMap<Value>> ticketTurns{};
  // Per conversation key ("project", or a ticket id): the latest control.
  std::optional<KeyedMap<RivuConversationControl>> executionControls{};
  std::optional<std::string> activeMessageId{};
  std::optional<std::string> activeHostId{};
  std::optional<std::string> activeProvider{};
  std::optional<std::string> lastProvider{};
  std::optional<std::string> lastModel{};
  std::optional<std::string> lastHandoffSummary{};
  std::optional<std::string> lastErrorCode{};
  std::optional<std::string> lastErrorMessage{};
  std::optional<std::int64_t> conversationGeneration{};
  std::optional<std::string> clearedAtIso8601{};
  std::optional<std::string> clearedThroughMessageId{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};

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

#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_attachment.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One durable message document of a project conversation.
struct RivuProjectConversationMessage {
  const std::string id{};
  const std::string organizationId{};
  const std::string projectId{};
  const std::string conversationId{};
  const std::string author = "system";  // "user" marks a message from a person
  const std::string body{};
  const std::optional<std::string> createdByAccountId{};
  const std::optional<std::string> createdByDisplayName{};
  const std::optional<std::string> createdByHostId{};
  const std::optional<std::string> dispatchState{};  // "queued", "errors", ...
  const std::optional<std::string> inReplyToMessageId{};
  const std::optional<std::int64_t> conversationSequence{};
  const std::optional<std::int64_t> assistantSequence{};
  const std::optional<std::string> assistantMessageId{};
  const std::optional<std::string> jobId{};
  const std::shared_ptr<const Value> actionReceipts{};
  const std::optional<std::string> agentOutputKind{};
  const std::optional<std::string> notificationKind{};
  const std::optional<std::string> provider{};  // read from "requestedProvider" when missing
  const std::optional<std::string> model{};
  const std::optional<std::string> reasoningLevel{};
  const std::optional<std::string> handoffSummary{};
  const std::optional<std::string> failureCode{};
  const std::optional<std::string> failureMessage{};
  const std::optional<std::int64_t> conversationGeneration{};
  const std::optional<std::string> targetTicketId{};
  const std::optional<std::string> targetSketchId{};
  const std::vector<RivuAttachment> attachments{};
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};

  // Throws RecordFormatError "Project message identity is missing." when the id, organization,
  // project or conversation is blank.
  static RivuProjectConversationMessage fromMap(
      const Value& map, const ValuePath& path = ValuePath("projectConversationMessage"));
  Value toMap() const;

  bool isUser() const { return author == "user"; }
  bool isWaitingForHost() const { return isUser() && dispatchState == "queued"; }
  bool hasDispatchError() const { return isUser() && dispatchState == "errors"; }
};

}  // namespace trevix

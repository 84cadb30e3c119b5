/*
 * Holds one project conversation message as a plain struct that fromMap builds from a map and
 * toMap turns back into one. The identity check belongs to fromMap: a message built directly
 * starts with blank ids and nothing here rejects it. The predicates at the end are computed from
 * author and dispatchState on each call, so they follow later changes to those two fields.
 */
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
  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};
  std::string author = "system";  // "user" marks a message from a person
  std::string body{};
  std::optional<std::string> createdByAccountId{};
  std::optional<std::string> createdByDisplayName{};
  std::optional<std::string> createdByHostId{};
  std::optional<std::string> dispatchState{};  // "queued", "errors", ...
  std::optional<std::string> inReplyToMessageId{};
  // An absent sequence is not the same as a sequence of 0, so test for presence before reading the
  // number.
  std::optional<std::int64_t> conversationSequence{};
  std::optional<std::int64_t> assistantSequence{};
  std::optional<std::string> assistantMessageId{};
  std::optional<std::string> jobId{};
  // Copies of a message share this one value; it is const so that no holder can change it for the
  // others.
  std::shared_ptr<const Value> actionReceipts{};
  std::optional<std::string> agentOutputKind{};
  std::optional<std::string> notificationKind{};
  std::optional<std::string> provider{};  // read from "requestedProvider" when missing
  std::optional<std::string> model{};
  std::optional<std::string> reasoningLevel{};
  std::optional<std::string> handoffSummary{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::optional<std::int64_t> conversationGeneration{};
  std::optional<std::string> targetTicketId{};
  std::optional<std::string> targetSketchId{};
  std::vector<RivuAttachment> attachments{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};

  // Throws RecordFormatError "Project message identity is missing." when the id, organization,
  // project or conversation is blank.
  static RivuProjectConversationMessage fromMap(
      const Value& map, const ValuePath& path = ValuePath("projectConversationMessage"));
  Value toMap() const;

  bool isUser() const { return author == "user"; }
  // An absent dispatchState compares unequal to any text, so a user message without one is neither
  // waiting nor in error.
  bool isWaitingForHost() const { return isUser() && dispatchState == "queued"; }
  bool hasDispatchError() const { return isUser() && dispatchState == "errors"; }
};

}  // namespace trevix

#pragma once

#include "base/value_fwd.h"
#include "models/rivu_attachment.h"
#include "models/rivu_message.h"
#include "models/rivu_sketch_context.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FieldPath;

// One timeline entry of a conversation's realtime feed: a message with feed bookkeeping around it.
// It holds no conversation id, no agent thread, turn or item ids and no local sequence.
struct RivuConversationFeedEntry {
  const std::string id{};
  const RivuMessageAuthor author = RivuMessageAuthor::system;
  const std::string body{};
  const std::string createdAtIso8601{};
  const std::optional<std::int64_t> conversationGeneration{};
  const std::optional<std::int64_t> conversationSequence{};
  const std::optional<std::string> assistantMessageId{};
  const std::optional<std::int64_t> assistantSequence{};
  const std::optional<std::string> inReplyToMessageId{};
  const std::optional<std::string> jobId{};
  const std::optional<std::string> dispatchState{};
  const std::optional<std::string> dispatchRevision{};
  const std::optional<std::string> failureMessage{};
  const std::optional<std::string> failureCode{};
  const std::optional<std::string> agentOutputKind{};
  const std::optional<std::string> notificationKind{};
  const std::optional<std::string> lifecycleKind{};
  const std::vector<RivuAttachment> attachments{};
  const RivuMessageDeliveryState deliveryState = RivuMessageDeliveryState::sent;
  const std::optional<std::string> deliveredAtIso8601{};
  const std::optional<std::string> readAtIso8601{};
  const bool isStreaming = false;
  const std::optional<std::string> senderId{};
  const std::optional<std::string> senderDisplayName{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> agentModel{};
  const std::optional<std::string> agentReasoningEffort{};
  const std::optional<std::string> targetTicketId{};
  const std::optional<std::string> projectId{};
  const std::shared_ptr<const Value> actionReceipts{};
  const RivuMessageIntent intent = RivuMessageIntent::conversation;
  const std::shared_ptr<const RivuSketchContext> sketchContext{};
  const std::optional<RivuSketchFeedbackStatus> sketchFeedbackStatus{};
  const std::optional<std::string> sketchRequestMessageId{};

  // Feed fields.
  const std::string kind = "message";
  const std::string sortKey{};
  const std::optional<std::string> entryKey{};
  const std::optional<std::string> updatedAtIso8601{};
  const std::optional<std::string> organizationId{};
  const std::shared_ptr<const Value> presentation{};
  const bool deleted = false;

  // An `entryKey` given by the caller (the realtime node's key) wins over the map's "entryKey".
  static RivuConversationFeedEntry fromMap(const Value& map,
                                           const std::optional<std::string>& entryKey = {});
  static RivuConversationFeedEntry fromMap(const Value& map,
                                           const std::optional<std::string>& entryKey,
                                           const FieldPath& path);
  Value toMap() const;

  RivuMessage toRivuMessage(const std::string& conversationId) const;
  // The pending entry of a message sent from this device, before the backend wrote its own.
  static RivuConversationFeedEntry fromRivuMessage(
      const RivuMessage& message, const RivuConversationFeedEntry* previous = nullptr);
};

}  // namespace trevix

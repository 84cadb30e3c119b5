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

class ValuePath;

// One timeline entry of a conversation's realtime feed: a message with feed bookkeeping around it.
// It holds no conversation id, no agent thread, turn or item ids and no local sequence.
struct RivuConversationFeedEntry {
  std::string id{};
  RivuMessageAuthor author = RivuMessageAuthor::system;
  std::string body{};
  std::string createdAtIso8601{};
  std::optional<std::int64_t> conversationGeneration{};
  std::optional<std::int64_t> conversationSequence{};
  std::optional<std::string> assistantMessageId{};
  std::optional<std::int64_t> assistantSequence{};
  std::optional<std::string> inReplyToMessageId{};
  std::optional<std::string> jobId{};
  std::optional<std::string> dispatchState{};
  std::optional<std::string> dispatchRevision{};
  std::optional<std::string> failureMessage{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> agentOutputKind{};
  std::optional<std::string> notificationKind{};
  std::optional<std::string> lifecycleKind{};
  std::vector<RivuAttachment> attachments{};
  RivuMessageDeliveryState deliveryState = RivuMessageDeliveryState::sent;
  std::optional<std::string> deliveredAtIso8601{};
  std::optional<std::string> readAtIso8601{};
  bool isStreaming = false;
  std::optional<std::string> senderId{};
  std::optional<std::string> senderDisplayName{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> agentModel{};
  std::optional<std::string> agentReasoningEffort{};
  std::optional<std::string> targetTicketId{};
  std::optional<std::string> projectId{};
  std::shared_ptr<const Value> actionReceipts{};
  RivuMessageIntent intent = RivuMessageIntent::conversation;
  std::shared_ptr<const RivuSketchContext> sketchContext{};
  std::optional<RivuSketchFeedbackStatus> sketchFeedbackStatus{};
  std::optional<std::string> sketchRequestMessageId{};

  // Feed fields.
  std::string kind = "message";
  std::string sortKey{};
  std::optional<std::string> entryKey{};
  std::optional<std::string> updatedAtIso8601{};
  std::optional<std::string> organizationId{};
  std::shared_ptr<const Value> presentation{};
  bool deleted = false;

  // An `entryKey` given by the caller (the realtime node's key) wins over the map's "entryKey".
  static RivuConversationFeedEntry fromMap(const Value& map,
                                           const std::optional<std::string>& entryKey = {});
  static RivuConversationFeedEntry fromMap(const Value& map,
                                           const std::optional<std::string>& entryKey,
                                           const ValuePath& path);
  Value toMap() const;

  RivuMessage toRivuMessage(const std::string& conversationId) const;
  // The pending entry of a message sent from this device, before the backend wrote its own.
  static RivuConversationFeedEntry fromRivuMessage(
      const RivuMessage& message, const RivuConversationFeedEntry* previous = nullptr);
};

}  // namespace trevix

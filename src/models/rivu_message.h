#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "models/rivu_attachment.h"
#include "models/rivu_sketch_context.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ValuePath;

enum class RivuMessageAuthor { user, planner, manager, worker, reviewer, publisher, system };

template <>
struct EnumNames<RivuMessageAuthor> {
  static constexpr std::string_view type = "RivuMessageAuthor";
  static constexpr std::array<std::string_view, 7> names = {
      "user", "planner", "manager", "worker", "reviewer", "publisher", "system"};
};

enum class RivuMessageIntent { conversation, reviewCritique };

template <>
struct EnumNames<RivuMessageIntent> {
  static constexpr std::string_view type = "RivuMessageIntent";
  static constexpr std::array<std::string_view, 2> names = {"conversation", "reviewCritique"};
};

enum class RivuMessageDeliveryState { sending, sent, delivered, read, failed };

template <>
struct EnumNames<RivuMessageDeliveryState> {
  static constexpr std::string_view type = "RivuMessageDeliveryState";
  static constexpr std::array<std::string_view, 5> names = {"sending", "sent", "delivered", "read",
                                                            "failed"};
};

enum class RivuSketchFeedbackStatus { success, inability };

template <>
struct EnumNames<RivuSketchFeedbackStatus> {
  static constexpr std::string_view type = "RivuSketchFeedbackStatus";
  static constexpr std::array<std::string_view, 2> names = {"success", "inability"};
};

// One message of a conversation as the chat, the realtime feed, the outbox and the caches keep it.
struct RivuMessage {
  std::string id{};
  std::string conversationId{};
  RivuMessageAuthor author = RivuMessageAuthor::system;
  std::string body{};
  std::string createdAtIso8601{};
  std::optional<std::string> jobId{};
  std::optional<std::string> codexThreadId{};
  std::optional<std::string> codexTurnId{};
  std::optional<std::string> codexItemId{};
  std::optional<std::string> inReplyToMessageId{};
  std::optional<std::int64_t> conversationSequence{};
  std::optional<std::int64_t> assistantSequence{};
  std::optional<std::string> assistantMessageId{};
  std::optional<std::string> dispatchState{};
  std::optional<std::string> dispatchRevision{};
  std::optional<std::string> failureMessage{};
  std::optional<std::string> failureCode{};
  std::shared_ptr<const Value> actionReceipts{};
  std::optional<std::string> agentOutputKind{};
  std::int64_t sequence = 0;
  std::optional<std::int64_t> conversationGeneration{};
  std::optional<std::string> notificationKind{};
  std::optional<std::string> lifecycleKind{};
  std::vector<RivuAttachment> attachments{};
  bool isStreaming = false;
  RivuMessageDeliveryState deliveryState = RivuMessageDeliveryState::sent;
  std::optional<std::string> deliveredAtIso8601{};
  std::optional<std::string> readAtIso8601{};
  RivuMessageIntent intent = RivuMessageIntent::conversation;
  std::optional<std::string> targetTicketId{};
  std::shared_ptr<const RivuSketchContext> sketchContext{};
  std::optional<RivuSketchFeedbackStatus> sketchFeedbackStatus{};
  std::optional<std::string> sketchRequestMessageId{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> agentModel{};
  std::optional<std::string> agentReasoningEffort{};
  std::optional<std::string> senderId{};
  std::optional<std::string> senderDisplayName{};
  std::optional<std::string> projectId{};

  static RivuMessage fromMap(const Value& map);
  static RivuMessage fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;

  RivuMessage copyWith(RivuMessageDeliveryState deliveryState,
                       std::optional<std::vector<RivuAttachment>> attachments = {}) const;

  // Agents once stored JSON replies as bodies; this turns them into their readable text.
  static std::string readableLegacyAgentBody(const std::string& body, RivuMessageAuthor author);
};

}  // namespace trevix

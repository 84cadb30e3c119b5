/*
 * Holds the data of a conversation message, the enums that classify it and the tables of their
 * names. fromMap builds a message from its stored map and toMap gives the map back; the default
 * values of the fields agree with the enum fallbacks that fromMap passes to its reader. Optional
 * fields keep "not set" apart from an empty text or a zero.
 */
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

class FieldPath;

// readableLegacyAgentBody leaves the bodies of user alone and treats those of the other authors,
// system included, as possible JSON replies.
enum class RivuMessageAuthor { user, planner, manager, worker, reviewer, publisher, system };

// The names stand in the order of the enumerators. The array size is written out, so a new author
// needs a name at the same position and a higher number; a size above the number of names would
// leave empty ones at the end.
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

// There is no neutral value here; a message without sketch feedback leaves sketchFeedbackStatus
// empty.
enum class RivuSketchFeedbackStatus { success, inability };

template <>
struct EnumNames<RivuSketchFeedbackStatus> {
  static constexpr std::string_view type = "RivuSketchFeedbackStatus";
  static constexpr std::array<std::string_view, 2> names = {"success", "inability"};
};

// One message of a conversation as the chat, the realtime feed, the outbox and the caches keep it.
struct RivuMessage {
  // The declaration order from here on binds each designated initializer of this struct, the one
  // in fromMap included.
  const std::string id{};
  const std::string conversationId{};
  const RivuMessageAuthor author = RivuMessageAuthor::system;
  // After fromMap this may differ from the stored text, since an agent's JSON reply has been
  // replaced by its readable part.
  const std::string body{};
  const std::string createdAtIso8601{};
  const std::optional<std::string> jobId{};
  const std::optional<std::string> codexThreadId{};
  const std::optional<std::string> codexTurnId{};
  const std::optional<std::string> codexItemId{};
  const std::optional<std::string> inReplyToMessageId{};
  const std::optional<std::int64_t> conversationSequence{};
  const std::optional<std::int64_t> assistantSequence{};
  const std::optional<std::string> assistantMessageId{};
  const std::optional<std::string> dispatchState{};
  const std::optional<std::string> dispatchRevision{};
  const std::optional<std::string> failureMessage{};
  // Stored under the key "failureRivu", not under the name of the field.
  const std::optional<std::string> failureCode{};
  // Copies of a message share this one read-only map instead of duplicating it; the pointer may be
  // null.
  const std::shared_ptr<const Value> actionReceipts{};
  const std::optional<std::string> agentOutputKind{};
  // Unlike conversationSequence and assistantSequence this is not optional, so 0 does not tell an
  // unset number from a real zero.
  const std::int64_t sequence = 0;
  const std::optional<std::int64_t> conversationGeneration{};
  const std::optional<std::string> notificationKind{};
  const std::optional<std::string> lifecycleKind{};
  const std::vector<RivuAttachment> attachments{};
  const bool isStreaming = false;
  // A message counts as being sent, or as failed, only when that state was given explicitly.
  const RivuMessageDeliveryState deliveryState = RivuMessageDeliveryState::sent;
  const std::optional<std::string> deliveredAtIso8601{};
  const std::optional<std::string> readAtIso8601{};
  const RivuMessageIntent intent = RivuMessageIntent::conversation;
  const std::optional<std::string> targetTicketId{};
  // Held by pointer like actionReceipts, so a copied message shares the context with its source.
  const std::shared_ptr<const RivuSketchContext> sketchContext{};
  const std::optional<RivuSketchFeedbackStatus> sketchFeedbackStatus{};
  const std::optional<std::string> sketchRequestMessageId{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> agentModel{};
  const std::optional<std::string> agentReasoningEffort{};
  const std::optional<std::string> senderId{};
  const std::optional<std::string> senderDisplayName{};
  const std::optional<std::string> projectId{};

  static RivuMessage fromMap(const Value& map);
  static RivuMessage fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  RivuMessage copyWith(RivuMessageDeliveryState deliveryState,
                       std::optional<std::vector<RivuAttachment>> attachments = {}) const;

  // Agents once stored JSON replies as bodies; this turns them into their readable text.
  static std::string readableLegacyAgentBody(const std::string& body, RivuMessageAuthor author);
};

}  // namespace trevix

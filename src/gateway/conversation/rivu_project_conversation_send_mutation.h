#pragma once

#include "base/async/future.h"
#include "base/value.h"
#include "models/rivu_attachment.h"
#include "models/rivu_project_conversation_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What a user message of a project conversation is sent with (identifiers, body and provider are
// trimmed by the gateway).
struct RivuProjectConversationSendRequest {
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};
  std::string body{};
  std::vector<RivuAttachment> attachments{};
  std::optional<std::string> createdAtIso8601;
  std::optional<std::int64_t> expectedConversationGeneration{};
  // Present only when a message whose dispatch failed is sent again.
  std::optional<Value> expectedFailureRevision{};
  std::optional<std::string> messageId{};
  bool onlyIfMissing = false;
  std::optional<std::string> requestedProvider{};
  std::optional<std::string> targetSketchId{};
  std::optional<std::string> targetTicketId{};
};

// A send: the predicted message, shown at once, and the stored message once the backend has it.
// The mutation owns neither; the caller keeps both.
struct RivuProjectConversationSendMutation {
  RivuProjectConversationMessage message;
  Future<RivuProjectConversationMessage> persisted;
};

}  // namespace trevix

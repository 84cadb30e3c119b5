#pragma once

// What ChatMessageSending's files share about one send.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "chat/conversation/chat_message_sending.h"
#include "models/rivu_sketch_context.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What one send fixes at its start and what it learns on the way; shared by its prediction's
// steps, so it lives until the last of them is dropped.
struct ChatMessageSending::SendContext {
  std::string text;
  ChatSendOptions options;
  std::string accountId;
  std::string projectId;
  std::string conversationId;
  std::optional<RivuConversation> conversationAtSend;
  std::optional<RivuSketchContext> visibleSketch;
  Generation::Value selection = 0;
  Generation::Value binding = 0;
  std::optional<std::string> requestedProvider;
  std::int64_t conversationGeneration = 0;
  std::optional<RivuSketchContext> messageSketchContext;
  std::optional<std::string> pipelineControl;
  bool retryReplacement = false;
  std::optional<std::string> expectedFailureRevision;
  std::string clientMessageId;
  std::vector<RivuAttachment> savedAttachments;
  std::vector<PendingAttachment> pendingAttachments;
  std::vector<RivuAttachment> currentAttachments;
  RivuMessage optimisticRow;
  bool retainedFailure = false;
  std::optional<std::string> failureMessage;
  std::optional<std::string> failureCode;
  Completer<void> chainLink;
  Future<void> previousSend;
  std::function<bool(const ConversationState&, const RivuMessage&)> survivesClear;
  // Taken when the commit starts: its network steps run on them without the provider.
  std::shared_ptr<RivuGateway> gateway;
  Clock* clock = nullptr;

  // The backend still shows the failed revision this send replaces.
  bool stillReplacing(const RivuMessage& row) const {
    return retryReplacement && row.dispatchRevision == expectedFailureRevision;
  }
};

namespace chat_message_sending {

// The row with `id` in the state's messages, or none.
const RivuMessage* sentRowIn(const ConversationState& state, const std::string& id);

}  // namespace chat_message_sending

}  // namespace trevix

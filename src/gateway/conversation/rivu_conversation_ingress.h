#pragma once

// The sending family of the project conversation gateway: a user message's prediction, its
// write-once ingress entry (or, for a failed message, the retry callable), and the wait for the
// durable message the backend makes of it.
//
// Lifetime: held by std::shared_ptr by the gateway's front. A send in flight keeps the family
// (and so the services it uses): its write and wait (`persisted`) finish even when the front
// goes first. Runs on the engine's event loop.

#include "base/value.h"
#include "gateway/conversation/rivu_project_conversation_send_mutation.h"
#include "models/rivu_project_conversation.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuConversationCalls;

class RivuConversationIngress : public std::enable_shared_from_this<RivuConversationIngress> {
 public:
  static constexpr int kMaximumMessageLength = 12'000;  // UTF-16 code units

  explicit RivuConversationIngress(std::shared_ptr<const RivuConversationCalls> calls);

  // Validates the request and builds the prediction before it returns (a validation failure is
  // thrown and nothing is written); the ingress write (or, for a failed message, the retry
  // callable) and the wait for the stored message start at once and report through `persisted`.
  RivuProjectConversationSendMutation sendMessage(RivuProjectConversationSendRequest request);
  // The ingress path of a send; completes with the stored message.
  QCoro::Task<RivuProjectConversationMessage> persistConversationIngress(
      std::string accountId, Value entry, std::string messageId, bool onlyIfMissing,
      RivuProjectConversationMessage prediction) const;
  // Completes with the stored message once it exists and matches, within 15 s.
  QCoro::Task<RivuProjectConversationMessage> waitForDurableConversationMessage(
      std::string messageId, RivuProjectConversationMessage prediction) const;
  static bool existingConversationMessageMatchesPrediction(
      const Value& document, std::string_view messageId,
      const RivuProjectConversationMessage& prediction);
  static bool conversationMessageContentMatchesPrediction(
      const Value& document, std::string_view messageId,
      const RivuProjectConversationMessage& prediction);
  static bool attachmentObjectsMatch(const Value& stored,
                                     const std::vector<RivuAttachment>& predicted);

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix

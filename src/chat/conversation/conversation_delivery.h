#pragma once

#include "base/time.h"
#include "models/rivu_message.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The rules of the conversation outbox that need no storage: which rows are local, how delivery
// states merge, the realtime order of messages, and which leftover rows a complete feed page
// sends again.
struct ConversationDelivery {
  // Leftover rows older than this are not sent again on their own.
  static constexpr Duration kResendWindow = std::chrono::seconds(604'800);

  struct Recovery {
    // To send again (only if the backend does not hold them yet), in order.
    std::vector<RivuMessage> resend;
    // Too old to send again on their own: shown failed so the user can retry them; they stay in
    // the outbox.
    std::vector<RivuMessage> expired;
  };

  // A user message of this device that the backend has not ordered or taken yet.
  static bool isLocalOutboxMessage(const RivuMessage& message);
  // A row never goes back from read to delivered, and a failed row takes any state that is not
  // failed.
  static RivuMessageDeliveryState effectiveDeliveryState(
      std::optional<RivuMessageDeliveryState> current, RivuMessageDeliveryState incoming);
  // The list with the message replaced in place or appended, in realtime order.
  static std::vector<RivuMessage> upsertMessage(std::vector<RivuMessage> messages,
                                                const RivuMessage& message);
  // Negative, zero or positive as `a` comes before, with or after `b`.
  static int compareRealtimeMessages(const RivuMessage& a, const RivuMessage& b);
  // Unpadded base64url of the trimmed id.
  static std::string encodedRealtimeKey(std::string_view id);
  static bool isIsoTimestampNewerOrSame(std::string_view a, std::string_view b);

  // The leftover rows of `conversationId` among the confirmed messages that the latest complete
  // page (`pageIds`) does not hold. Failed rows wait for a manual retry.
  static Recovery recoverable(const std::vector<RivuMessage>& messages,
                              const std::string& conversationId,
                              const std::set<std::string>& pageIds, Instant now,
                              const std::function<bool(const RivuMessage&)>& survivesClear);
};

}  // namespace trevix

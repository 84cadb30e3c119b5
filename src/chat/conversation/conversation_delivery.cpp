/*
 * Rules over message values that keep no state of their own; the current time is passed in. They
 * merge delivery states, keep a list in a fixed order with one comparison, and sort the user's own
 * unconfirmed messages into those to resend and those too old for it.
 */
#include "chat/conversation/conversation_delivery.h"

#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>

namespace trevix {

namespace {

// Failed ranks below sending, so a retry can lift a failed message again: sending (0) beats failed
// (-1).
int deliveryRank(RivuMessageDeliveryState state) {
  switch (state) {
    case RivuMessageDeliveryState::sending:
      return 0;
    case RivuMessageDeliveryState::sent:
      return 1;
    case RivuMessageDeliveryState::delivered:
      return 2;
    case RivuMessageDeliveryState::read:
      return 3;
    case RivuMessageDeliveryState::failed:
      return -1;
  }
  return -1;
}

template <typename T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// A conversation sequence, a filled sender id or a dispatch state beyond "sending" each rules a
// message out, even when its id has the client prefix.
bool ConversationDelivery::isLocalOutboxMessage(const RivuMessage& message) {
  return message.author == RivuMessageAuthor::user && message.id.starts_with("client-message-") &&
         !message.conversationSequence && (!message.senderId || text::isBlank(*message.senderId)) &&
         (!message.dispatchState || *message.dispatchState == "queued" ||
          *message.dispatchState == "sending");
}

// States only move forward: sent then read gives read, delivered then sent stays delivered.
// Failure is handled before the ranks, as it overrides sending and sent but not delivered or read.
RivuMessageDeliveryState ConversationDelivery::effectiveDeliveryState(
    std::optional<RivuMessageDeliveryState> current, RivuMessageDeliveryState incoming) {
  if (incoming == RivuMessageDeliveryState::failed) {
    return current && (*current == RivuMessageDeliveryState::delivered ||
                       *current == RivuMessageDeliveryState::read)
               ? *current
               : RivuMessageDeliveryState::failed;
  }
  if (!current) return incoming;
  return deliveryRank(incoming) > deliveryRank(*current) ? incoming : *current;
}

std::vector<RivuMessage> ConversationDelivery::upsertMessage(std::vector<RivuMessage> messages,
                                                             const RivuMessage& message) {
  const auto existing = std::find_if(messages.begin(), messages.end(),
                                     [&message](const auto& m) { return m.id == message.id; });
  if (existing != messages.end()) {
    *existing = message;
  } else {
    messages.push_back(message);
  }
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return compareRealtimeMessages(a, b) < 0;
  });
  return messages;
}

// A time that does not parse sorts before one that does; two such times compare as text. Equal
// times fall through to the ids, so the order does not depend on arrival.
int ConversationDelivery::compareRealtimeMessages(const RivuMessage& a, const RivuMessage& b) {
  const auto first = parseIso8601(a.createdAtIso8601);
  const auto second = parseIso8601(b.createdAtIso8601);
  int order = 0;
  if (first && second) {
    order = threeWay(*first, *second);
  } else if (!first && second) {
    order = -1;
  } else if (first && !second) {
    order = 1;
  } else {
    order = threeWay(a.createdAtIso8601, b.createdAtIso8601);
  }
  return order != 0 ? order : threeWay(encodedRealtimeKey(a.id), encodedRealtimeKey(b.id));
}

// Encoding changes the order of ids: "az" becomes "YXo" and "cz" becomes "Y3o", so "cz" sorts
// first. Comparing raw ids would order ties differently.
std::string ConversationDelivery::encodedRealtimeKey(std::string_view id) {
  return base64UrlEncode(text::trim(id), Base64Padding::Unpadded);
}

bool ConversationDelivery::isIsoTimestampNewerOrSame(std::string_view a, std::string_view b) {
  const auto first = parseIso8601(a);
  const auto second = parseIso8601(b);
  // Equal instants count as newer, even when written with different offsets; the text comparison
  // serves only when a time does not parse.
  if (first && second) return !(*first < *second);
  return a >= b;
}

ConversationDelivery::Recovery ConversationDelivery::recoverable(
    const std::vector<RivuMessage>& messages, const std::string& conversationId,
    const std::set<std::string>& pageIds, Instant now,
    const std::function<bool(const RivuMessage&)>& survivesClear) {
  const Instant oldest = now - kResendWindow;
  Recovery recovery;
  for (const RivuMessage& message : messages) {
    if (message.conversationId != conversationId || pageIds.contains(message.id) ||
        !isLocalOutboxMessage(message) ||
        (message.deliveryState != RivuMessageDeliveryState::sending &&
         message.deliveryState != RivuMessageDeliveryState::sent) ||
        !survivesClear(message)) {
      continue;
    }
    const auto created = parseIso8601(message.createdAtIso8601);
    // Without a readable time the age is unknown, so the message lands in neither list. One
    // created exactly at the window's edge is still resent.
    if (!created) continue;
    (*created < oldest ? recovery.expired : recovery.resend).push_back(message);
  }
  return recovery;
}

}  // namespace trevix

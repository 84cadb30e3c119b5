/*
 * Pins down the rules ConversationDelivery applies to messages on their way to the backend: which
 * of two delivery states wins, which messages still belong to this device, where a message goes in
 * the list, and what happens to leftovers after a restart. The functions are called directly on
 * values, with the current time and the set of known ids passed in, so no clock, cache or gateway
 * is involved.
 */
#include "chat/conversation/conversation_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using ::testing::ElementsAre;
using State = RivuMessageDeliveryState;

// The result has no sequence, sender or dispatch state, so with an id starting "client-message-"
// it counts as a local outbox message. Tests then change single fields.
RivuMessage deliveryMessage(const std::string& id, const std::string& createdAt) {
  return RivuMessage{.id = id,
                     .conversationId = "project-p1",
                     .author = RivuMessageAuthor::user,
                     .body = id,
                     .createdAtIso8601 = createdAt,
                     .deliveryState = State::sending};
}

// Keeps the list order, so comparisons against the result check sorting as well as membership.
std::vector<std::string> deliveryIds(const std::vector<RivuMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages) ids.push_back(message.id);
  return ids;
}

// An empty current stands for a message with no earlier delivery state.
struct MergeCase {
  std::optional<State> current;
  State incoming;
  State expected;
};

TEST(ConversationDeliveryTest, MergesDeliveryStates) {
  // States mostly move forward: sent does not fall back to sending, nor read to delivered. A
  // failure replaces sent but not delivered or read, since those show that the message arrived. A
  // failed message may return to sending, which is what a retry needs.
  const MergeCase cases[] = {
      {State::read, State::delivered, State::read},
      {State::delivered, State::failed, State::delivered},
      {State::read, State::failed, State::read},
      {State::failed, State::sending, State::sending},
      {State::sent, State::failed, State::failed},
      {std::nullopt, State::failed, State::failed},
      {std::nullopt, State::sent, State::sent},
      {State::sending, State::delivered, State::delivered},
      {State::sent, State::sending, State::sent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConversationDelivery::effectiveDeliveryState(c.current, c.incoming), c.expected)
        << "current " << (c.current ? static_cast<int>(*c.current) : -9) << ", incoming "
        << static_cast<int>(c.incoming);
  }
}

TEST(ConversationDeliveryTest, RecognisesLocalOutboxMessages) {
  const RivuMessage local = deliveryMessage("client-message-1", "2026-01-01T10:00:00Z");
  EXPECT_TRUE(ConversationDelivery::isLocalOutboxMessage(local));

  struct Case {
    const char* name;
    std::function<void(RivuMessage&)> change;
    bool local;
  };
  // A blank sender counts as no sender and "queued" as not yet dispatched, so both stay local. A
  // real sender, a sequence, a "dispatched" state, another id form or an agent author each rule
  // the message out on their own.
  const Case cases[] = {
      {"queued", [](RivuMessage& m) { m.dispatchState = "queued"; }, true},
      {"blank sender", [](RivuMessage& m) { m.senderId = " "; }, true},
      {"sender", [](RivuMessage& m) { m.senderId = "user-1"; }, false},
      {"sequenced", [](RivuMessage& m) { m.conversationSequence = 3; }, false},
      {"dispatched", [](RivuMessage& m) { m.dispatchState = "dispatched"; }, false},
      {"other id", [](RivuMessage& m) { m.id = "message-1"; }, false},
      {"agent", [](RivuMessage& m) { m.author = RivuMessageAuthor::planner; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a change made by one cannot influence the next.
    RivuMessage message = local;
    c.change(message);
    EXPECT_EQ(ConversationDelivery::isLocalOutboxMessage(message), c.local) << c.name;
  }
}

TEST(ConversationDeliveryTest, UpsertReplacesInPlaceAndOrdersByInstantThenEncodedId) {
  std::vector<RivuMessage> messages{deliveryMessage("b", "2026-01-01T10:00:05Z"),
                                    deliveryMessage("c", "2026-01-01T10:00:09Z")};
  // Has the id and time of a held message, so it must replace that one and leave the size at two.
  RivuMessage edited = deliveryMessage("b", "2026-01-01T10:00:05Z");
  edited.body = "edited";
  messages = ConversationDelivery::upsertMessage(messages, edited);
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].body, "edited");

  // Same instant written two ways: the encoded ids decide ("YQ" before "Yg").
  messages = ConversationDelivery::upsertMessage(messages,
                                                 deliveryMessage("a", "2026-01-01T11:00:05+01:00"));
  // A time that cannot be parsed sorts before the real instants, so "z" comes first despite its
  // id.
  messages = ConversationDelivery::upsertMessage(messages, deliveryMessage("z", "not a time"));
  EXPECT_THAT(deliveryIds(messages), ElementsAre("z", "a", "b", "c"));
  // The key is trimmed and then encoded as Base64 without padding: " a " becomes "a", which gives
  // "YQ" and not "YQ==".
  EXPECT_EQ(ConversationDelivery::encodedRealtimeKey(" a "), "YQ");
}

TEST(ConversationDeliveryTest, ComparesTimestampsAsInstantsElseAsText) {
  // 11:00 at +01:00 is 10:00 UTC, so the two are the same instant and the "or same" half of the
  // rule applies.
  EXPECT_TRUE(ConversationDelivery::isIsoTimestampNewerOrSame("2026-01-01T10:00:00Z",
                                                              "2026-01-01T11:00:00+01:00"));
  EXPECT_FALSE(ConversationDelivery::isIsoTimestampNewerOrSame("2026-01-01T09:59:59Z",
                                                               "2026-01-01T10:00:00Z"));
  EXPECT_TRUE(ConversationDelivery::isIsoTimestampNewerOrSame("b", "a"));
  // When just one side parses, both are compared as text. "1 May" is smaller than
  // "2026-01-01T10:00:00Z" because '1' sorts before '2'.
  EXPECT_FALSE(ConversationDelivery::isIsoTimestampNewerOrSame("1 May", "2026-01-01T10:00:00Z"));
}

TEST(ConversationDeliveryTest, RecoverySendsRecentLeftoversAndExpiresOldOnes) {
  const Instant now = *parseIso8601("2026-01-10T12:00:00Z");
  RivuMessage failed = deliveryMessage("client-message-failed", "2026-01-10T11:00:00Z");
  failed.deliveryState = State::failed;
  RivuMessage cleared = deliveryMessage("client-message-cleared", "2026-01-10T11:00:00Z");
  RivuMessage elsewhere = deliveryMessage("client-message-elsewhere", "2026-01-10T11:00:00Z");
  elsewhere.conversationId = "ticket::p1::t1";
  // Measured from now, "recent" is one hour old and "eight-days" exactly eight days old. The other
  // four are also one hour old, so their age cannot be what keeps them out of the result.
  const std::vector<RivuMessage> messages{
      deliveryMessage("client-message-recent", "2026-01-10T11:00:00Z"),
      deliveryMessage("client-message-on-page", "2026-01-10T11:00:00Z"),
      deliveryMessage("client-message-eight-days", "2026-01-02T12:00:00Z"),
      failed,
      cleared,
      elsewhere};

  // The id set names messages already on the loaded page, which need no resend. The predicate lets
  // the caller veto single messages, here the cleared one.
  const auto recovery = ConversationDelivery::recoverable(
      messages, "project-p1", {"client-message-on-page"}, now,
      [](const RivuMessage& m) { return m.id != "client-message-cleared"; });

  // Messages that are failed, on the page, vetoed or from another conversation appear in neither
  // list, so they are not reported as expired either.
  EXPECT_THAT(deliveryIds(recovery.resend), ElementsAre("client-message-recent"));
  EXPECT_THAT(deliveryIds(recovery.expired), ElementsAre("client-message-eight-days"));
}

}  // namespace
}  // namespace trevix

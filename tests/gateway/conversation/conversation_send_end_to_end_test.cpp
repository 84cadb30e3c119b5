/*
 * Sends user messages through the conversation gateway into an embedded backend and checks what
 * the sender sees against what is stored. sendMessage answers in two steps: the mutation it
 * returns holds a predicted message at once, and its persisted future resolves to the stored
 * message or fails. Requests the gateway itself finds invalid throw from the call, while refusals
 * by the backend and timeouts arrive through the future. The tests compare that future with the
 * ingress entry, the message document and the ticket feed. They drive events and time by hand, so
 * a pending future stays pending until a test flushes or advances.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "base/async/timeout.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_feed_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::awaitFuture;
using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

// Expected together with the data-loss code when the id already belongs to a stored message with
// other words.
constexpr const char* kSaveAgain = "Trevix Rivu saved a different message at this position.";

// A user message travelling from the gateway through the embedded backend's message pipeline.
class ConversationSendTest : public test::ConversationBackendTest {
 protected:
  // The account has to be alice, because ingressPath has that id built in and the tests compare
  // senders and stored authors with it.
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    gateway = makeGateway();
  }

  // The id defaults to m1, so two calls without an id describe the same message. The resend tests
  // rely on this, and tests that need separate messages must pass their own ids.
  RivuProjectConversationSendRequest request(std::string body, std::string messageId = "m1") {
    RivuProjectConversationSendRequest sending;
    sending.organizationId = kOrganization;
    sending.projectId = kProject;
    sending.conversationId = "project";
    sending.body = std::move(body);
    sending.messageId = std::move(messageId);
    return sending;
  }

  // For sends that are meant to succeed. Tests that expect a refusal or a timeout match the
  // awaited future itself, so that the error can be examined.
  RivuProjectConversationMessage persisted(const RivuProjectConversationSendMutation& mutation) {
    return runTask(awaitFuture(mutation.persisted));
  }

  // Entries are keyed by account and then by message id, so a resend of one id meets the entry of
  // the first send.
  static std::string ingressPath(const std::string& messageId) {
    return "ostrel/v2/conversation_ingress/alice/" + messageId;
  }

  // Every field but the id is fixed and filled in, so a blank id is the one thing that can make an
  // attachment drop out.
  static RivuAttachment attachment(std::string id) {
    RivuAttachment a;
    a.id = std::move(id);
    a.url = "https://example.invalid/a.png";
    a.name = "a.png";
    a.mimeType = "image/png";
    a.kind = RivuAttachmentKind::image;
    a.byteCount = 42;
    return a;
  }

  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
};

TEST_F(ConversationSendTest, AMessageBecomesADurableMessageAFeedEntryAndStaysAsTheWorkSignal) {
  // The outer spaces here and around the provider below are there to be trimmed: both the
  // prediction and the stored message must hold "Hello there" and "codex".
  RivuProjectConversationSendRequest sending = request("  Hello there  ");
  sending.targetTicketId = "t1";
  sending.requestedProvider = " codex ";
  // Zero is the lowest generation the gateway takes; the test of invalid requests shows that -1 is
  // refused.
  sending.expectedConversationGeneration = 0;
  const RivuProjectConversationSendMutation mutation = gateway->sendMessage(sending);

  // The prediction is whole before anything reached the backend.
  EXPECT_EQ(mutation.message.body, "Hello there");
  EXPECT_EQ(mutation.message.dispatchState, "sending");
  EXPECT_EQ(mutation.message.createdByAccountId, "alice");
  EXPECT_EQ(mutation.message.provider, "codex");
  EXPECT_EQ(mutation.message.createdAtIso8601, clock.now().toIso8601());
  EXPECT_TRUE(realtimeValue(ingressPath("m1")).is_null());

  const RivuProjectConversationMessage message = persisted(mutation);
  EXPECT_EQ(message.id, "m1");
  EXPECT_EQ(message.body, "Hello there");
  EXPECT_EQ(message.dispatchState, "queued");
  EXPECT_EQ(message.conversationSequence, 1);
  EXPECT_EQ(message.targetTicketId, "t1");
  EXPECT_EQ(message.provider, "codex");

  // The entry stays where the sender's hosts look for work, exactly as written.
  const Value entry = realtimeValue(ingressPath("m1"));
  EXPECT_EQ(entry.value("body", ""), "Hello there");
  EXPECT_EQ(entry.value("accountId", ""), "alice");
  EXPECT_EQ(entry.value("requestedProvider", ""), "codex");
  // The entry holds whole milliseconds, so the clock's microseconds are divided by 1000 before
  // they are compared.
  EXPECT_EQ(entry.value("createdAtMillis", std::int64_t{0}),
            clock.now().microsecondsSinceEpoch() / 1000);
  // A message without attachments leaves the key out altogether instead of storing an empty list.
  EXPECT_FALSE(entry.contains("attachments"));

  // The ticket's feed shows it; a second message takes the next sequence.
  const Value feed = realtimeValue("ostrel/v2/conversation_feed/org1/proj1/ticket-t1/entries/m1");
  EXPECT_EQ(feed.value("body", ""), "Hello there");
  EXPECT_EQ(feed.value("dispatchState", ""), "queued");
  EXPECT_FALSE(feed.value("sortKey", "").empty());
  auto feedGateway = std::make_shared<RivuConversationFeedGateway>(backend, registries->telemetry);
  RivuConversationFeedPage page;
  // The listener writes into page by reference. page is declared first and so outlives the
  // subscription, and the subscription must still be held when the events are flushed.
  const StreamSubscription reading =
      feedGateway->observeLatestPage("ticket-t1", kOrganization, kProject)
          .listen([&page](const RivuConversationFeedPage& latest) { page = latest; });
  flushEvents();
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries.front().id, "m1");
  EXPECT_EQ(page.entries.front().body, "Hello there");
  EXPECT_EQ(page.entries.front().senderId, "alice");

  // This message names no ticket and still gets 2, so the sequence counts through the whole
  // conversation and not per ticket.
  EXPECT_EQ(persisted(gateway->sendMessage(request("Again", "m2"))).conversationSequence, 2);
  const auto conversation =
      stored("ostrel/v2/organizations/org1/projects/proj1/conversations/project");
  ASSERT_TRUE(conversation);
  // No host has claimed either message, so both still count as pending.
  EXPECT_EQ(toValue(*conversation).value("pendingMessageCount", 0), 2);
}

TEST_F(ConversationSendTest, TheBodyLimitCountsTrimmedCodeUnitsAndBlankAttachmentsDisappear) {
  const std::string limit(12'000, 'x');
  // The limit applies to the trimmed body in UTF-16 code units. The first body is 12,003
  // characters long but trims to 12,000 and passes. The emoji is one character but two units, so
  // 11,999 + 2 = 12,001 is refused, although a count of characters would give 12,000. An empty
  // body needs at least one attachment whose id is not blank.
  const struct {
    std::string body;
    std::vector<RivuAttachment> attachments;
    bool accepted;
  } cases[] = {
      {"  " + limit + "\n", {}, true},
      {limit + "x", {}, false},
      {std::string(11'999, 'x') + "\xF0\x9F\x98\x80", {}, false},  // 12,001 code units
      {"   ", {}, false},
      {"", {attachment(" ")}, false},
      {"", {attachment("a1"), attachment("  ")}, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The number rises for refused cases too, so the ids run from limit1 to limit6 in table order.
    // The check after the loop reads limit6, so it depends on the attachment case staying last.
    RivuProjectConversationSendRequest sending = request(c.body, "limit" + std::to_string(++index));
    sending.attachments = c.attachments;
    if (!c.accepted) {
      EXPECT_THAT([&] { gateway->sendMessage(sending); },
                  ThrowsCode("invalid-argument",
                             "Write a message or attach media, up to 12,000 characters."))
          << index;
      continue;
    }
    const RivuProjectConversationSendMutation mutation = gateway->sendMessage(sending);
    const RivuProjectConversationMessage message = persisted(mutation);
    // The prediction has already dropped blank attachments, so it must agree with the stored
    // message: in the sixth case two are given and one is left on both sides.
    EXPECT_EQ(message.attachments.size(), mutation.message.attachments.size()) << index;
    // The fallback is "?" because the attachment-only message has an empty body; with "" as the
    // fallback, a missing field would pass unnoticed.
    EXPECT_EQ(realtimeValue(ingressPath(sending.messageId.value())).value("body", "?"),
              text::trim(c.body))
        << index;
  }
  const Value withAttachment = realtimeValue(ingressPath("limit6"));
  ASSERT_EQ(withAttachment.at("attachments").size(), 1u);
  // The stored list is keyed by position, hence the string "0" for the attachment that was kept.
  EXPECT_EQ(withAttachment.at("attachments").at("0").value("id", ""), "a1");
}

TEST_F(ConversationSendTest, AResendOfOneIdResolvesOnlyWhenTheEntryIsTheSame) {
  const RivuProjectConversationMessage first = persisted(gateway->sendMessage(request("Same")));

  // The second write is refused; the entry read back is ours, so the send resolves.
  const RivuProjectConversationMessage again = persisted(gateway->sendMessage(request("Same")));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.conversationSequence, 1);

  // The refused write is followed by the same comparison, but here the entry holds "Same" and not
  // "Changed". The refusal therefore reaches the sender, and the first message stays as it was.
  EXPECT_THAT(awaitFuture(gateway->sendMessage(request("Changed")).persisted),
              FailsWithCode("permission-denied",
                            "You no longer have access to this project conversation."));
  EXPECT_EQ(toValue(*stored(messagePath("m1"))).value("body", ""), "Same");
}

TEST_F(ConversationSendTest, AStoredMessageWithAnotherBodyFailsAtOnceAndIsNeverOverwritten) {
  // Only the message document is seeded and no ingress entry, so the conflict shows up in the
  // stored message. That gives data-loss, where a conflict with an existing entry gives
  // permission-denied.
  seed(messagePath("m1"), Value{{"id", "m1"},
                                {"organizationId", kOrganization},
                                {"projectId", kProject},
                                {"conversationId", "project"},
                                {"author", "user"},
                                {"createdByAccountId", "alice"},
                                {"body", "Earlier words"}});
  const RivuProjectConversationSendMutation mutation = gateway->sendMessage(request("New words"));
  // No time passes: the difference is seen in the first snapshot.
  EXPECT_THAT(awaitFuture(mutation.persisted), FailsWithCode("data-loss", kSaveAgain));
  EXPECT_EQ(toValue(*stored(messagePath("m1"))).value("body", ""), "Earlier words");
}

TEST_F(ConversationSendTest, AMessageTheBackendNeverStoresTimesOutAfterFifteenSeconds) {
  // Without its project the backend keeps the entry but stores no message.
  RivuProjectConversationSendRequest sending = request("Lost");
  sending.projectId = "missing";
  const RivuProjectConversationSendMutation mutation = gateway->sendMessage(sending);
  flushEvents();
  EXPECT_FALSE(mutation.persisted.isDone());
  // Fourteen seconds must leave the send pending and one more must end it, which pins the limit to
  // fifteen from both sides.
  advance(std::chrono::seconds(14));
  flushEvents();
  EXPECT_FALSE(mutation.persisted.isDone());
  advance(std::chrono::seconds(1));
  EXPECT_THAT(
      awaitFuture(mutation.persisted),
      FailsWithCode("deadline-exceeded", "Trevix Rivu is still saving this message. Retry it."));
}

TEST_F(ConversationSendTest, AnIngressWriteStuckOfflineTimesOutUnchanged) {
  // Going offline is a feature of the embedded database and not of the general interface, so the
  // test needs the concrete type.
  auto realtime = std::dynamic_pointer_cast<EmbeddedRealtimeDatabase>(backend->services().realtime);
  ASSERT_TRUE(realtime);
  realtime->setOnline(false);
  const RivuProjectConversationSendMutation mutation = gateway->sendMessage(request("Offline"));
  flushEvents();
  advance(RivuProjectConversationGatewayImpl::kPersistenceTimeout);
  // The write itself did not finish, so its own TimedOut error comes through with its code. An
  // entry that was written but led to no message fails with deadline-exceeded instead.
  EXPECT_THAT(awaitFuture(mutation.persisted), FailsWithCode<TimedOut>("timed_out"));
  realtime->setOnline(true);
}

TEST_F(ConversationSendTest, ATicketMessageWaitsUntilTheBackendHasRoutedIt) {
  // Body, author and conversation already match the send below, so the missing routing fields are
  // all that keeps it waiting.
  const Value unrouted{{"id", "m1"},
                       {"organizationId", kOrganization},
                       {"projectId", kProject},
                       {"conversationId", "project"},
                       {"author", "user"},
                       {"createdByAccountId", "alice"},
                       {"body", "Steer it"}};
  seed(messagePath("m1"), unrouted);
  RivuProjectConversationSendRequest sending = request("Steer it");
  sending.targetTicketId = "t9";
  const RivuProjectConversationSendMutation mutation = gateway->sendMessage(sending);
  flushEvents();
  EXPECT_FALSE(mutation.persisted.isDone());

  // Adding the disposition and the ticket the send asked for, t9, lets it resolve. The clock is
  // not advanced in between, so the timeout plays no part.
  Value routed = unrouted;
  routed["workRoutingDisposition"] = "ticketSteering";
  routed["routedTicketId"] = "t9";
  seed(messagePath("m1"), routed);
  EXPECT_EQ(persisted(mutation).body, "Steer it");
}

TEST_F(ConversationSendTest, OnlyIfMissingFindsAStoredMessageWithoutWritingAnEntry) {
  persisted(gateway->sendMessage(request("Kept")));
  // Writing an empty value clears the entry while the message document stays. If the recovering
  // send wrote anything, the entry would be back at the last check.
  realtimeSeed(ingressPath("m1"), Value());  // a host consumed it

  RivuProjectConversationSendRequest recovering = request("Kept");
  recovering.onlyIfMissing = true;
  EXPECT_EQ(persisted(gateway->sendMessage(recovering)).conversationSequence, 1);
  EXPECT_TRUE(realtimeValue(ingressPath("m1")).is_null());
}

TEST_F(ConversationSendTest, InvalidRequestsAreRefusedBeforeAnythingIsWritten) {
  RivuProjectConversationSendRequest both = request("Both");
  both.targetTicketId = "t1";
  both.targetSketchId = "s1";
  // This refusal carries its code with an underscore, while the ones below use a hyphen. The
  // matcher is given each code as it is thrown.
  EXPECT_THAT(
      [&] { gateway->sendMessage(both); },
      ThrowsCode("invalid_argument", "A message cannot target both a ticket and a sketch."));
  RivuProjectConversationSendRequest negative = request("Negative");
  negative.expectedConversationGeneration = -1;
  EXPECT_THAT([&] { gateway->sendMessage(negative); },
              ThrowsCode("invalid-argument", "The conversation generation is invalid."));
  // A slash in the id would add another level to the ingress path.
  RivuProjectConversationSendRequest badId = request("Bad", "a/b");
  EXPECT_THAT([&] { gateway->sendMessage(badId); }, ThrowsCode("invalid-argument"));
  RivuProjectConversationSendRequest badTime = request("Time", "m-time");
  badTime.createdAtIso8601 = "yesterday";
  // An unreadable time is not a reason to refuse: the clock's time takes its place. This send goes
  // through, so it has its own id and leaves the m1 path free for the last check.
  EXPECT_EQ(gateway->sendMessage(badTime).message.createdAtIso8601, clock.now().toIso8601());
  runTask(backend->authentication().signOut());
  EXPECT_THAT([&] { gateway->sendMessage(request("Out")); }, ThrowsCode("unauthenticated"));
  // Flushing first gives a write that had been started the chance to land, so the empty path
  // really shows that the refused m1 requests wrote nothing.
  flushEvents();
  EXPECT_TRUE(realtimeValue("ostrel/v2/conversation_ingress/alice/m1").is_null());
}

TEST_F(ConversationSendTest, WhoMayWriteAnEntryIsTheBackendsRuleNotTheClients) {
  // A former member's entry is refused at the door; nothing is stored.
  seedMember("alice", "removed");
  EXPECT_THAT(awaitFuture(gateway->sendMessage(request("Still here?")).persisted),
              FailsWithCode("permission-denied"));
  EXPECT_FALSE(stored(messagePath("m1")));

  // An entry with a field the backend does not take is refused too.
  seedMember("alice");
  // This value goes straight to the database, past the gateway, so the backend has to do the
  // refusing. dispatchState is the field it does not take.
  Value forged{{"organizationId", kOrganization},
               {"projectId", kProject},
               {"conversationId", "project"},
               {"messageId", "m2"},
               {"accountId", "alice"},
               {"body", "x"},
               {"createdAtIso8601", "2026-01-01T00:00:00.000Z"},
               {"createdAtMillis", 1},
               {"dispatchState", "queued"}};
  EXPECT_THAT(backend->realtime().set(RealtimeReference(ingressPath("m2")), fromValue(forged)),
              FailsWithCode("permission-denied"));
  // The extra field is taken out again so that it cannot be the cause of the second refusal.
  forged.erase("dispatchState");
  forged["accountId"] = "bob";  // written under alice's path
  EXPECT_THAT(backend->realtime().set(RealtimeReference(ingressPath("m2")), fromValue(forged)),
              FailsWithCode("permission-denied"));
}

TEST_F(ConversationSendTest, AFailedMessageIsSentAgainThroughTheRetryCallable) {
  Value failed{{"id", "m7"},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"conversationId", "project"},
               {"author", "user"},
               {"createdByAccountId", "alice"},
               {"body", "Try again"},
               {"dispatchState", "errors"},
               {"dispatchRevision", "3"},
               {"failureRivu", "host-lost"}};
  seed(messagePath("m7"), failed);
  RivuProjectConversationSendRequest retrying = request("", "m7");
  // This makes the request a retry, which may have an empty body where a plain send may not. It
  // has to equal the dispatchRevision stored with the failure, here the string "3".
  retrying.expectedFailureRevision = Value("3");
  const RivuProjectConversationMessage queued = persisted(gateway->sendMessage(retrying));
  EXPECT_EQ(queued.dispatchState, "queued");
  EXPECT_EQ(queued.failureCode, std::nullopt);
  // A repeat of the same retry answers with what it queued; a stale revision is refused.
  EXPECT_EQ(persisted(gateway->sendMessage(retrying)).dispatchState, "queued");
  retrying.expectedFailureRevision = Value("2");
  EXPECT_THAT(awaitFuture(gateway->sendMessage(retrying).persisted),
              FailsWithCode("failed-precondition"));
  // A retry does not pass through the ingress path, so no entry appears there.
  EXPECT_TRUE(realtimeValue(ingressPath("m7")).is_null());
}

}  // namespace
}  // namespace trevix

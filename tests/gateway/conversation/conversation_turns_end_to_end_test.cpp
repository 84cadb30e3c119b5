/*
 * Follows a conversation turn from end to end: a sent message becomes a work signal, a Mac's
 * launch claims it and gets a lease, assistant messages are published under that lease, and the
 * turn ends by completion, release or failure. The tests drive the gateway and read the outcome
 * back through the observed message list, the conversation feed, and the stored documents and
 * realtime values. To work a turn, a launch has to come before its claim, and the claim before any
 * call that uses its lease. Streams deliver into local variables, so flushEvents runs before those
 * are read. The lease's fence separates the current holder from one that has been superseded.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/functions/conversation_turn_functions.h"
#include "gateway/conversation/rivu_conversation_feed_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "models/rivu_main_chat_lane.h"
#include "support/conversation_turn_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds builders and readers to the shared turn fixture. The readers turn messages into plain
// strings, so a test can compare a whole conversation, order included, in one assertion.
class ConversationTurnsTest : public test::ConversationTurnTest {
 protected:
  // The phase follows from the completed flag: a finished item is a "final_answer", an unfinished
  // one "commentary". The id stays the same when an item is published again, while its text and
  // flag may change.
  static RivuAssistantMessage assistant(std::string id, std::int64_t sequence, std::string text,
                                        bool completed) {
    return RivuAssistantMessage{.id = std::move(id),
                                .sequence = sequence,
                                .text = std::move(text),
                                .phase = completed ? "final_answer" : "commentary",
                                .completed = completed};
  }

  // The conversation's durable messages, oldest first, as a member reads them.
  std::vector<RivuProjectConversationMessage> latestMessages() {
    std::vector<RivuProjectConversationMessage> latest;
    // The callback writes into a local by reference, so the subscription is declared after that
    // local and ends before it on return. Each call therefore subscribes afresh and sees the state
    // at that moment.
    const StreamSubscription reading =
        gateway->observeLatestMessages("project", 50, kOrganization, kProject)
            .listen([&latest](const std::vector<RivuProjectConversationMessage>& messages) {
              latest = messages;
            });
    // Without this flush the function could return before the subscription has delivered, and an
    // empty list would look like an empty conversation.
    flushEvents();
    return latest;
  }

  // Joins author and body, as in "user:Say hello", so one comparison checks who wrote each message
  // as well as its text and place.
  static std::vector<std::string> bodies(const std::vector<RivuProjectConversationMessage>& all) {
    std::vector<std::string> texts;
    for (const auto& message : all) texts.push_back(message.author + ":" + message.body);
    return texts;
  }

  // Leaves assistantMessages unset, so a completion built here brings only the reply itself. The
  // model and the handoff summary are fixed because tests compare them with what is stored later.
  RivuConversationTurnCompletion answer(std::string body) {
    RivuConversationTurnCompletion completion;
    completion.body = std::move(body);
    completion.provider = "codex";
    completion.model = "gpt-5";
    completion.reasoningLevel = "medium";
    completion.handoffSummary = "Said hello.";
    return completion;
  }
};

// The signal has to carry enough for a host to claim the message without another lookup, so the
// test pins down its fields as well as their values.
TEST_F(ConversationTurnsTest, ASentMessageReachesTheHostsWorkSignalStreamAsItsClaim) {
  std::vector<std::string> signals;
  const StreamSubscription listening = gateway->observeConversationWorkSignal().listen(
      [&signals](const std::string& signal) { signals.push_back(signal); });
  send("  Hello there  ", "m1", std::nullopt);
  flushEvents();

  // This must be an assertion that stops the test, since calling back() on an empty vector is
  // undefined.
  ASSERT_FALSE(signals.empty());
  const std::optional<Value> claim = gateway->decodeWorkSignal(signals.back());
  ASSERT_TRUE(claim);
  std::vector<std::string> keys;
  for (const auto& [key, value] : claim->items()) keys.push_back(key);
  // ElementsAre also checks the order of the keys, so a sorted object, which would start with
  // conversationId, would fail here.
  EXPECT_THAT(keys, ElementsAre("organizationId", "projectId", "conversationId", "messageId",
                                "targetTicketId", "messageBody", "messageCreatedAtIso8601"));
  EXPECT_EQ(claim->at("messageId"), "m1");
  // The message was sent with two spaces on either side, and the claim carries the trimmed body.
  EXPECT_EQ(claim->at("messageBody"), "Hello there");
  // A message without a ticket keeps the key with a null value. Since at() needs the key to exist,
  // a missing key would fail as well.
  EXPECT_TRUE(claim->at("targetTicketId").is_null());
}

TEST_F(ConversationTurnsTest, TheSignalStreamEmitsEveryEntryOldestFirstOnEachChange) {
  std::vector<std::vector<std::string>> emissions;
  std::vector<std::string> current;
  const StreamSubscription listening = gateway->observeConversationWorkSignal().listen(
      [&current](const std::string& signal) { current.push_back(signal); });
  // A null time leaves createdAtMillis out of the entry altogether, which gives the ordering an
  // entry without a creation time to place.
  const auto seedEntry = [this](const std::string& id, const Value& millis) {
    Value entry{{"messageId", id}, {"accountId", "alice"}};
    if (!millis.is_null()) entry["createdAtMillis"] = millis;
    realtimeSeed("ostrel/v2/conversation_ingress/alice/" + id, entry);
  };
  // Returns the ids received since the last call and empties the buffer, so the next check sees
  // only later emissions.
  const auto order = [&current] {
    std::vector<std::string> ids;
    for (const std::string& signal : current) ids.push_back(Value::parse(signal).at("messageId"));
    current.clear();
    return ids;
  };
  seedEntry("b", 5);
  seedEntry("a", 3);
  seedEntry("c", nullptr);
  seedEntry("d", 3);
  flushEvents();
  // Whatever came before, the last emission holds all four in order.
  std::vector<std::string> ids = order();
  // Four separate seeds may cause several emissions, so only a lower bound is certain. It also
  // keeps the end() - 4 below within the vector.
  ASSERT_GE(ids.size(), 4u);
  // "c" has no time and sorts first, "a" and "d" share 3 and come out in that order, and "b" at 5
  // is last, although it was seeded first.
  EXPECT_THAT(std::vector<std::string>(ids.end() - 4, ids.end()), ElementsAre("c", "a", "d", "b"));

  seedEntry("e", 4);
  flushEvents();
  // The buffer was emptied before this seed, so exactly one full emission is expected: all five
  // entries, not just the new one. With time 4, "e" falls between "d" at 3 and "b" at 5.
  EXPECT_THAT(order(), ElementsAre("c", "a", "d", "e", "b"));
}

// Walks the successful path once in full, then claims a second turn to show what the first one
// leaves behind for it.
TEST_F(ConversationTurnsTest, AClaimedTurnPublishesItsAssistantMessagesAndCompletesForTheUser) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  send("Say hello", "m1");
  // Built on the same backend as the turn gateway, so it sees what that gateway writes and can be
  // checked as a second, independent view of the conversation.
  auto feeds = std::make_shared<RivuConversationFeedGateway>(backend, registries->telemetry);
  RivuConversationFeedPage page;
  const StreamSubscription reading =
      feeds->observeLatestPage("project", kOrganization, kProject)
          .listen([&page](const RivuConversationFeedPage& latest) { page = latest; });

  // The launch claims the message through its own signal. The optional is empty when there is
  // nothing to take, so it is asserted before the lease is dereferenced.
  const std::optional<RivuProjectConversationTurnLease> lease = claim(identity, signalOf("m1"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->messageId, "m1");
  EXPECT_EQ(lease->messageBody, "Say hello");
  EXPECT_EQ(lease->hostId, identity.hostId());
  EXPECT_EQ(lease->sessionId, identity.sessionId());
  EXPECT_EQ(lease->fence, 1);
  // Comparing with clock.now() works because the test does not advance the fixture's clock between
  // the claim and this check.
  EXPECT_EQ(lease->expiresAt.toIso8601(), (clock.now() + kTurnLeaseDuration).toIso8601());
  EXPECT_TRUE(lease->sessionBoundLease);
  EXPECT_TRUE(lease->conversationScopedLease);
  EXPECT_EQ(lease->provider, "codex");
  EXPECT_EQ(lease->pathInRepository, ".");
  EXPECT_EQ(lease->messageConversationSequence, 1);
  EXPECT_EQ(lease->executionSequence, 1);
  // The claimed message itself travels in messageBody, so the history of the very first turn is
  // empty.
  EXPECT_TRUE(lease->history.empty());
  EXPECT_EQ(conversationDocument().value("state", ""), "active");

  // Published out of order and twice: each keeps one place, in the order of its sequence.
  std::vector<RivuAssistantMessage> live = {assistant("a2", 2, "Writing", false),
                                            assistant("a1", 1, "Thinking", false)};
  runTask(
      gateway->publishAssistantMessages("exec-1", identity, live, "codex", lease, std::nullopt));
  // The second batch holds only a2, with longer text. It replaces the earlier a2 under the same
  // id, and a1, which it leaves out, must stay: a batch is an update, not the full list.
  live = {assistant("a2", 2, "Writing the greeting", false)};
  runTask(
      gateway->publishAssistantMessages("exec-1", identity, live, "codex", lease, std::nullopt));
  EXPECT_THAT(bodies(latestMessages()),
              ElementsAre("user:Say hello", "planner:Thinking", "planner:Writing the greeting"));

  // Completing returns the stored reply, so the checks below can compare it with the completion
  // that was passed in and with the message it answers.
  const RivuProjectConversationMessage reply =
      runTask(gateway->completeTurn(identity, *lease, answer("Hello!")));
  EXPECT_EQ(reply.body, "Hello!");
  EXPECT_EQ(reply.inReplyToMessageId, "m1");
  EXPECT_EQ(reply.model, "gpt-5");
  EXPECT_EQ(reply.handoffSummary, "Said hello.");

  const std::vector<RivuProjectConversationMessage> messages = latestMessages();
  EXPECT_THAT(bodies(messages), ElementsAre("user:Say hello", "planner:Thinking",
                                            "planner:Writing the greeting", "planner:Hello!"));
  // The list runs oldest first, so front() is the user's message, whose state has moved to
  // "responded" with the completion.
  EXPECT_EQ(messages.front().dispatchState, "responded");
  // The feed subscription has been open since before the claim, so pending events must be
  // delivered before page shows the finished turn.
  flushEvents();
  std::vector<std::string> feed;
  for (const auto& entry : page.entries) feed.push_back(entry.body);
  EXPECT_THAT(feed, ElementsAre("Say hello", "Thinking", "Writing the greeting", "Hello!"));

  // The turn is over: the conversation is idle again and the signal is gone.
  const Value conversation = conversationDocument();
  EXPECT_EQ(conversation.value("state", ""), "idle");
  EXPECT_EQ(conversation.value("lastHandoffSummary", ""), "Said hello.");
  // The default of -1 makes a missing field fail; a default of 0 would let it pass as an empty
  // queue.
  EXPECT_EQ(conversation.value("pendingMessageCount", -1), 0);
  EXPECT_TRUE(realtimeValue("ostrel/v2/conversation_ingress/alice/m1").is_null());

  // The next turn sees the whole exchange as its history.
  send("And goodbye?", "m2");
  const auto next = claim(identity, signalOf("m2"));
  ASSERT_TRUE(next);
  // Only growth is required, not a particular number: a later claim must outrank the earlier
  // lease, which started at fence 1.
  EXPECT_GT(next->fence, lease->fence);
  // The history includes the intermediate assistant messages as well as the final reply, but not
  // "And goodbye?", which is the message being claimed.
  EXPECT_THAT(bodies(next->history), ElementsAre("user:Say hello", "planner:Thinking",
                                                 "planner:Writing the greeting", "planner:Hello!"));
  EXPECT_EQ(next->lastHandoffSummary, "Said hello.");
}

// The answer's text reaches the gateway three times: as live item a2, as a2 again in the
// completion, and as the completion's body. Readers must see it once.
TEST_F(ConversationTurnsTest, EachItemAndTheAnswerShowOnceThoughPublishedLiveAndAgainAtTheEnd) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  send("Say hello", "m1");
  auto feeds = std::make_shared<RivuConversationFeedGateway>(backend, registries->telemetry);
  RivuConversationFeedPage page;
  const StreamSubscription reading =
      feeds->observeLatestPage("project", kOrganization, kProject)
          .listen([&page](const RivuConversationFeedPage& latest) { page = latest; });
  const std::optional<RivuProjectConversationTurnLease> lease = claim(identity, signalOf("m1"));
  ASSERT_TRUE(lease);

  // As the host does: its live history names a batch by its first item; its completion names
  // none, carries every item again, finished, and the answer as the reply's body.
  RivuAssistantMessage thinking = assistant("a1", 1, "Thinking", false);
  runTask(gateway->publishAssistantMessages("a1", identity,
                                            {thinking, assistant("a2", 2, "Hello!", true)}, "codex",
                                            lease, std::nullopt));
  RivuConversationTurnCompletion completion = answer("Hello!");
  // Keeps the id a1 but changes the text and marks it finished, so the completion has to overwrite
  // the live copy instead of adding a second entry.
  thinking.text = "Thinking it over";
  thinking.completed = true;
  completion.assistantMessages =
      std::vector<RivuAssistantMessage>{thinking, assistant("a2", 2, "Hello!", true)};
  runTask(gateway->completeTurn(identity, *lease, completion));

  // Three messages remain: a1 with its final text, and a single "Hello!" for both the item a2 and
  // the reply.
  EXPECT_THAT(bodies(latestMessages()),
              ElementsAre("user:Say hello", "planner:Thinking it over", "planner:Hello!"));
  flushEvents();
  std::vector<std::string> feed;
  for (const auto& entry : page.entries) feed.push_back(entry.body);
  EXPECT_THAT(feed, ElementsAre("Say hello", "Thinking it over", "Hello!"));
}

// Covers competition for one message, both between two Macs and between two claims made by the
// same launch.
TEST_F(ConversationTurnsTest, OfTwoMacsClaimingOneTurnOneWinsAndTheOtherWaits) {
  Mac first = mac();
  Mac second = mac();
  const RivuHostLaunchIdentity one = launch(first);
  const RivuHostLaunchIdentity two = launch(second);
  send("Who answers?", "m1");

  const auto won = claim(one, signalOf("m1"));
  ASSERT_TRUE(won);
  // Calls claimNextTurn directly because the error code matters here: "deferred" means the work
  // still exists and may be tried later, unlike "retired".
  EXPECT_THAT(gateway->claimNextTurn({}, two, signalOf("m1")),
              FailsWithCode("conversation-work-deferred"));
  // A recovery claim finds nothing this Mac may take either.
  EXPECT_FALSE(claim(two, std::nullopt));

  // The winner's lease works; the loser's launch cannot use it.
  EXPECT_THAT(gateway->releaseTurn(two, *won, RivuConversationTurnRelease{}),
              FailsWithCode("lease-session-mismatch",
                            "This conversation turn belongs to another Mac session."));
  // The winner's launch, having lost the answer to its claim, claims again: one lease lives on.
  const auto again = claim(one, signalOf("m1"));
  ASSERT_TRUE(again);
  // The repeated claim does not return the earlier lease; it issues a new one with a higher fence.
  EXPECT_GT(again->fence, won->fence);
  // The session is the right one here, so the refusal comes from the superseded fence and has the
  // code "aborted", not "lease-session-mismatch" as for the other Mac.
  EXPECT_THAT(gateway->completeTurn(one, *won, answer("Me.")), FailsWithCode("aborted"));
  runTask(gateway->completeTurn(one, *again, answer("Me.")));
}

// A Mac lacking the repository must give way only while a Mac that has it can really be reached,
// otherwise the message would stay unanswered.
TEST_F(ConversationTurnsTest, AMacWithoutTheSourceLeavesTheTurnToAReachableMacThatHasIt) {
  seed("ostrel/v2/organizations/org1/projects/proj1",
       Value{{"id", kProject}, {"name", "Project"}, {"repositoryId", "repo1"}});
  // A launch that publishes whether it can run work on the project's repository, and its
  // realtime presence.
  const auto launchOf = [](Mac& on, bool hasSource) {
    // Enrolment runs first, because the identity on the next line is built from the install id and
    // proof held in this Mac's store.
    runTask(on.hosts->enrollCurrentInstallation());
    RivuHostLaunchIdentity identity(*on.store->installId, RivuIdentifierGenerator::uuidV4(),
                                    *on.store->proof);
    RivuHostRegistrationDetails details = test::hostRegistrationDetails();
    details.capabilities.canExecuteRuns = true;
    // "repo1" is the repositoryId of the project seeded above; this match is what makes the launch
    // count as having the source.
    if (hasSource) details.capabilities.materializedRepositoryIds = {"repo1"};
    runTask(on.hosts->registerHost(identity, details));
    return identity;
  };
  // The path depends on the host id alone, so calling this again for the same host replaces its
  // earlier presence.
  const auto present = [this](const RivuHostLaunchIdentity& identity, bool online) {
    realtimeSeed(contract::hostPresencePath("alice", identity.hostId()),
                 Value{{"hostId", identity.hostId()}, {"sessionId", identity.sessionId()},
                       {"online", online}});
  };
  Mac checkout = mac();
  Mac elsewhere = mac();
  const RivuHostLaunchIdentity withSource = launchOf(checkout, true);
  const RivuHostLaunchIdentity without = launchOf(elsewhere, false);
  present(withSource, true);
  present(without, true);

  send("Who answers?", "m1");
  EXPECT_THAT(gateway->claimNextTurn({}, without, signalOf("m1")),
              FailsWithCode("conversation-work-deferred",
                            "Another Mac of this account has this project's source."));
  EXPECT_FALSE(claim(without, std::nullopt));
  // The deferred attempts by the other Mac took nothing, so the Mac with the source can still
  // claim the same signal.
  const auto answered = claim(withSource, signalOf("m1"));
  ASSERT_TRUE(answered);
  runTask(gateway->completeTurn(withSource, *answered, answer("Me.")));

  // Once the Mac with the source is out of reach (or serves an earlier launch's presence), the
  // other one answers rather than nobody.
  struct Case {
    const char* name;
    bool online;
    bool currentSession;
  };
  // Each case breaks one condition only: the first has the current session but is offline, the
  // second is online under a session that is not the registered one.
  const Case cases[] = {{"offline", false, true}, {"an earlier launch online", true, false}};
  int number = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RivuHostLaunchIdentity shown = withSource;
    if (!c.currentSession) {
      // Keeps the host id, so the presence lands on the same path, and changes only the session
      // id.
      shown =
          RivuHostLaunchIdentity(withSource.hostId(), "earlier-session", *checkout.store->proof);
    }
    present(shown, c.online);
    // The first case uses m2 and the second m3, so each claims a message of its own.
    const std::string id = "m" + std::to_string(number++);
    send("Anyone?", id);
    const auto taken = claim(without, signalOf(id));
    ASSERT_TRUE(taken);
    // The turn has to end before the next case, because an open turn would hold back the next
    // message of this thread.
    runTask(gateway->completeTurn(without, *taken, answer("I do.")));
  }
}

// Shows that giving a turn back puts the message in the queue again, and that the lease given back
// has no further effect.
TEST_F(ConversationTurnsTest, AReleasedTurnIsClaimedAgainUnderAHigherFenceAndTheOldLeaseIsRefused) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  send("Try twice", "m1");
  const auto first = claim(identity, signalOf("m1"));
  ASSERT_TRUE(first);

  RivuConversationTurnRelease release;
  release.provider = "codex";
  release.handoffSummary = "Gave it back.";
  runTask(gateway->releaseTurn(identity, *first, release));
  // Releasing again with the same lease is answered as the first time.
  runTask(gateway->releaseTurn(identity, *first, release));
  EXPECT_EQ(conversationDocument().value("state", ""), "idle");
  // The message returns to "queued" instead of an end state, which is what lets the later claim
  // find it.
  EXPECT_EQ(storedValue(messagePath("m1")).value("dispatchState", ""), "queued");

  // The signal is still there: a recovery claim takes the message again.
  const auto second = claim(identity, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->messageId, "m1");
  EXPECT_GT(second->fence, first->fence);
  // A new claim changes the token as well as the fence, so a lease can be checked on both.
  EXPECT_NE(second->leaseToken, first->leaseToken);

  // Everything under the stale fence is refused, and changes nothing.
  EXPECT_THAT(gateway->completeTurn(identity, *first, answer("Late")), FailsWithCode("aborted"));
  EXPECT_THAT(
      gateway->publishAssistantMessages("exec-1", identity, {assistant("a1", 1, "Stale", false)},
                                        "codex", first, std::nullopt),
      FailsWithCode("aborted"));
  // Combines the current fence with the old token. Its refusal shows that the fence alone is not
  // enough and the token must match too.
  RivuProjectConversationTurnLease forged = *second;
  forged.leaseToken = first->leaseToken;
  EXPECT_THAT(gateway->failTurn(identity, forged, RivuConversationTurnFailure{.failureCode = "x"}),
              FailsWithCode("aborted"));
  // Still "claimed" by the second lease: had one of the refused calls got through, the message
  // would be answered or failed.
  EXPECT_EQ(storedValue(messagePath("m1")).value("dispatchState", ""), "claimed");

  runTask(gateway->completeTurn(identity, *second, answer("Done")));
  // A repeated completion is answered with the first answer, and writes nothing more.
  const RivuProjectConversationMessage again =
      runTask(gateway->completeTurn(identity, *second, answer("Done again")));
  // The second call passed "Done again" but gets the stored "Done", so a host that lost the first
  // response can safely repeat the completion.
  EXPECT_EQ(again.body, "Done");
  EXPECT_THAT(bodies(latestMessages()), ElementsAre("user:Try twice", "planner:Done"));
}

// Covers the two ways a lease ends without its holder giving it up: time running out, and the Mac
// starting a new launch.
TEST_F(ConversationTurnsTest, ALeaseEndsAtItsExpiryOrWithItsLaunchAndAnotherMacTakesTheTurn) {
  Mac first = mac();
  Mac second = mac();
  RivuHostLaunchIdentity one = launch(first);
  const RivuHostLaunchIdentity two = launch(second);
  seedTicket("t1");
  send("Slow one", "m1");
  // This message is aimed at ticket t1, which puts it in a different scope from m1, so the two
  // turns do not block each other.
  send("Restarted one", "m2", "t1");

  const auto expiring = claim(one, signalOf("m1"));
  ASSERT_TRUE(expiring);
  // Advances by exactly the lease's length, so the clock stands at expiresAt itself; the claim
  // below shows that the lease is already over at that instant.
  advance(kTurnLeaseDuration);
  const auto taken = claim(two, signalOf("m1"));
  ASSERT_TRUE(taken);
  EXPECT_GT(taken->fence, expiring->fence);
  EXPECT_THAT(gateway->completeTurn(one, *expiring, answer("Too late")), FailsWithCode("aborted"));

  // A session-bound lease dies with its launch: the Mac's next launch replaces the session.
  const auto restarted = claim(one, signalOf("m2"));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->targetTicketId, "t1");
  ASSERT_EQ(restarted->ticketContexts.size(), 1u);
  EXPECT_EQ(restarted->ticketContexts.front().code, "TR-7");
  EXPECT_EQ(restarted->ticketContexts.front().lifecycle, RivuTicketLifecycle::active);
  // The same Mac launches again, replacing the session that holds m2's lease. The clock is not
  // moved, so the next claim succeeds because of the new session, not an expiry.
  one = launch(first);
  const auto recovered = claim(two, signalOf("m2"));
  ASSERT_TRUE(recovered);
  EXPECT_GT(recovered->fence, restarted->fence);
}

// Separates two refusals: "retired" for work that no longer needs a turn, and "deferred" for work
// that must wait. A scheduler can drop the first and has to keep the second.
TEST_F(ConversationTurnsTest, WorkThatNeedsNoTurnIsRetiredAndBusyOrPausedWorkIsDeferred) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  seedTicket("t1");
  send("Answered", "m1");
  const auto lease = claim(identity, signalOf("m1"));
  ASSERT_TRUE(lease);
  // Copied before the completion, since completing the turn removes the message's ingress entry
  // and the signal could not be read afterwards.
  const std::string answeredSignal = signalOf("m1");
  runTask(gateway->completeTurn(identity, *lease, answer("Yes")));

  // Finished: the answered message's signal, as a scheduler may still hold it.
  EXPECT_THAT(gateway->claimNextTurn({}, identity, answeredSignal),
              FailsWithCode("conversation-work-retired", "The message was answered."));

  // Missing: a signal for a message that never existed.
  Value ghost = Value::parse(answeredSignal);
  // Changes only the message id in a valid signal, so the refusal is about the message not
  // existing and not about a malformed claim.
  ghost["messageId"] = "ghost";
  EXPECT_THAT(gateway->claimNextTurn({}, identity, ghost.dump()),
              FailsWithCode("conversation-work-retired"));

  // Busy: a second message of the same thread waits for the first one's turn.
  send("First", "m2");
  send("Second", "m3");
  const auto busy = claim(identity, signalOf("m2"));
  ASSERT_TRUE(busy);
  EXPECT_THAT(gateway->claimNextTurn({}, identity, signalOf("m3")),
              FailsWithCode("conversation-work-deferred", HasSubstr("another message")));
  // Ends m2's turn, so from here on m3 is no longer held back by a busy thread and the next
  // refusals have other causes.
  runTask(gateway->completeTurn(identity, *busy, answer("One")));

  // Excluded: the scheduler already runs a turn of this scope.
  EXPECT_THAT(gateway->claimNextTurn({"org1/proj1/project/project"}, identity, signalOf("m3")),
              FailsWithCode("conversation-work-deferred"));

  // Paused: the thread was stopped by its members.
  RivuConversationControlRequest stop;
  stop.action = "stop";
  stop.conversationId = "project";
  stop.organizationId = kOrganization;
  stop.projectId = kProject;
  stop.idempotencyKey = "control-stop-0001";
  runTask(gateway->controlConversation(stop));
  EXPECT_THAT(gateway->claimNextTurn({}, identity, signalOf("m3")),
              FailsWithCode("conversation-work-deferred", "This thread is paused."));
  // Another scope of the same conversation is not held back.
  send("About the ticket", "m4", "t1");
  // The stop above named the project thread without a ticket, so m4, aimed at t1, is claimed while
  // m3 stays paused.
  const auto ticketTurn = claim(identity, signalOf("m4"));
  ASSERT_TRUE(ticketTurn);
  runTask(gateway->completeTurn(identity, *ticketTurn, answer("On it")));

  // Cleared: a message sent before the conversation was cleared.
  RivuConversationControlRequest resume = stop;
  resume.action = "resume";
  // The request is copied from the stop, so it needs its own key; with the old one it would carry
  // the key of a different action.
  resume.idempotencyKey = "control-resume-001";
  runTask(gateway->controlConversation(resume));
  // Read while the entry still exists, so the claim below presents a signal from before the
  // clearing.
  const std::string clearedSignal = signalOf("m3");
  runTask(gateway->clearProjectConversation("project", kOrganization, kProject));
  EXPECT_THAT(gateway->claimNextTurn({}, identity, clearedSignal),
              FailsWithCode("conversation-work-retired", HasSubstr("cleared")));
  EXPECT_TRUE(realtimeValue("ostrel/v2/conversation_ingress/alice/m3").is_null());

  // Nothing left that this Mac may take: a recovery claim answers absent.
  EXPECT_FALSE(claim(identity, std::nullopt));
}

// A failure ends the turn without a reply, but unlike an answer it leaves the signal in place.
TEST_F(ConversationTurnsTest, AFailedTurnLeavesTheMessageFailedForItsSender) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  send("Break", "m1");
  const auto lease = claim(identity, signalOf("m1"));
  ASSERT_TRUE(lease);
  RivuConversationTurnFailure failure;
  failure.failureCode = "provider-unavailable";
  failure.failureMessage = "The provider stopped.";
  runTask(gateway->failTurn(identity, *lease, failure));
  // Failing twice with the same lease is accepted, and the checks below find a single message with
  // the same failure.
  runTask(gateway->failTurn(identity, *lease, failure));

  const std::vector<RivuProjectConversationMessage> messages = latestMessages();
  // Only the user's message is there: the failure is recorded on it and not written as a separate
  // assistant message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages.front().hasDispatchError());
  EXPECT_EQ(messages.front().failureCode, "provider-unavailable");
  EXPECT_EQ(messages.front().failureMessage, "The provider stopped.");
  EXPECT_EQ(conversationDocument().value("state", ""), "idle");
  // Its sender may send it again, so its signal stays; it is no work until then.
  EXPECT_FALSE(realtimeValue("ostrel/v2/conversation_ingress/alice/m1").is_null());
  EXPECT_THAT(gateway->claimNextTurn({}, identity, signalOf("m1")),
              FailsWithCode("conversation-work-retired"));
}

// The same publishing call also serves runs: it takes a run lease in place of a turn lease, and
// the messages go to the thread of the run's ticket.
TEST_F(ConversationTurnsTest, ARunPublishesItsAssistantMessagesToItsTicketsThreadUnderItsLease) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  seedTicket("t1");
  // The run names the ticket t1, which is how its messages end up under ticket-t1, and it starts
  // out "queued" so that the host can claim it.
  seed("ostrel/v2/organizations/org1/runs/run-1", Value{{"id", "run-1"},
                                                        {"organizationId", "org1"},
                                                        {"projectId", "proj1"},
                                                        {"ticketId", "t1"},
                                                        {"phase", "queued"},
                                                        {"requestedByAccountId", "alice"}});
  const RivuRunLease run = runTask(host.hosts->claimRun(
      identity, RivuRunClaim{.organizationId = "org1",
                             .runId = "run-1",
                             .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                 identity.sessionId(), "run-1")}));

  const std::vector<RivuAssistantMessage> live = {assistant("w2", 2, "Tests pass", true),
                                                  assistant("w1", 1, "Editing", true)};
  runTask(gateway->publishAssistantMessages("exec-1", identity, live, "codex", std::nullopt, run));
  const Value first = realtimeValue("ostrel/v2/conversation_feed/org1/proj1/ticket-t1/entries");
  std::vector<std::pair<std::string, std::string>> feed;
  for (const auto& [key, entry] : first.items()) {
    feed.emplace_back(entry.value("sortKey", ""), entry.value("body", ""));
  }
  // The items were published as w2, then w1, so they are sorted by sortKey before comparing; the
  // order of the object's keys is not relied on.
  std::sort(feed.begin(), feed.end());
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].second, "Editing");
  EXPECT_EQ(feed[1].second, "Tests pass");
  // Completed messages are not taken back by a late, unfinished copy.
  runTask(gateway->publishAssistantMessages("exec-1", identity, {assistant("w1", 1, "Edit", false)},
                                            "codex", std::nullopt, run));
  const Value after = realtimeValue("ostrel/v2/conversation_feed/org1/proj1/ticket-t1/entries");
  // The late copy reuses the id w1, so it must neither add a third entry nor change the finished
  // text.
  EXPECT_EQ(after.size(), 2u);
  for (const auto& [key, entry] : after.items()) {
    EXPECT_NE(entry.value("body", ""), "Edit");
    // Messages published under a run lease are written as "worker", while those of a conversation
    // turn appear as "planner".
    EXPECT_EQ(entry.value("author", ""), "worker");
  }

  RivuRunLease stale = run;
  // The fence is one higher than the real one, so being newer does not help: a fence that differs
  // from the run's current one is refused.
  stale.fence = run.fence + 1;
  EXPECT_THAT(
      gateway->publishAssistantMessages("exec-1", identity, live, "codex", std::nullopt, stale),
      FailsWithCode("aborted"));
}

// These two endings record what the turn produced on the user's message itself, so no reply is
// added to the conversation.
TEST_F(ConversationTurnsTest, ATurnThatQueuedATicketOrDraftedAProposalEndsWithoutAReply) {
  Mac host = mac();
  const RivuHostLaunchIdentity identity = launch(host);
  seedTicket("t9");
  send("Make it a ticket", "m1");
  send("Propose something", "m2");

  const auto ticketTurn = claim(identity, signalOf("m1"));
  ASSERT_TRUE(ticketTurn);
  RivuConversationQueuedTicketCompletion queued;
  // The id is passed with spaces around it and is expected to be stored trimmed, as "t9".
  queued.acceptedTicketId = " t9 ";
  queued.provider = "codex";
  queued.assistantMessages = std::vector<RivuAssistantMessage>{assistant("q1", 1, "Queued", true)};
  runTask(gateway->completeQueuedTicketTurn(identity, *ticketTurn, queued));
  EXPECT_EQ(storedValue(messagePath("m1")).value("acceptedTicketId", ""), "t9");

  // Both messages belong to the same thread, so m2 can be claimed only because m1's turn has
  // ended.
  const auto proposalTurn = claim(identity, signalOf("m2"));
  ASSERT_TRUE(proposalTurn);
  RivuConversationProposalCompletion proposal;
  proposal.proposalDraftId = "draft-1";
  runTask(gateway->completeProposalTurn(identity, *proposalTurn, proposal));
  EXPECT_EQ(storedValue(messagePath("m2")).value("proposalDraftId", ""), "draft-1");

  // "Queued" comes from the first turn but is listed last, because both user messages were sent
  // before it was published. Neither turn adds a reply after it.
  EXPECT_THAT(bodies(latestMessages()),
              ElementsAre("user:Make it a ticket", "user:Propose something", "planner:Queued"));
  EXPECT_EQ(conversationDocument().value("state", ""), "idle");
}

TEST_F(ConversationTurnsTest, NobodySignedInHasNoWorkSignalStream) {
  runTask(backend->authentication().signOut());
  // The error is thrown by the call itself, before there is a stream to listen to, so the call is
  // wrapped in a lambda and checked with ThrowsCode.
  EXPECT_THAT([this] { gateway->observeConversationWorkSignal(); },
              test::ThrowsCode("unauthenticated", "Sign in to use project chat."));
}

}  // namespace
}  // namespace trevix

/*
 * Checks how conversation work signals, which are small JSON texts, get decoded, judged and
 * queued. The first group calls static functions that turn a signal into a message or a scope, or
 * decide from an error or a stored copy whether it should be kept. The second drives the queue on
 * a manual clock: signals enter by arrival, failure or deferral, are kept in time order, and leave
 * when claimed or removed. A retry becomes claimable once the clock reaches its due time, when the
 * queue also calls back to wake its scheduler.
 */
#include "agents/host/conversation/foundation_conversation_work_queue.h"

#include "base/error.h"
#include "base/value.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/manual_clock_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using Signals = FoundationConversationWorkSignals;
using ::testing::ElementsAre;

// Only messageId has to be given. An empty optional leaves its key out of the JSON, which is not
// the same as sending a blank value. Signals that keep the default time tie with each other.
struct QueueSignalFields {
  std::string messageId;
  std::optional<std::string> createdAt = "2026-12-01T10:00:00Z";
  std::string conversationId = "conv-1";
  std::optional<std::string> ticketId{};
};

std::string queueSignal(const QueueSignalFields& fields) {
  Value payload{{"organizationId", "org"},
                {"projectId", "proj"},
                {"conversationId", fields.conversationId},
                {"messageId", fields.messageId},
                {"body", "hello"}};
  if (fields.createdAt) payload["createdAtIso8601"] = *fields.createdAt;
  if (fields.ticketId) payload["targetTicketId"] = *fields.ticketId;
  return toJson(payload);
}

std::vector<std::string> queuedMessageIds(const FoundationConversationWorkQueue& queue) {
  std::vector<std::string> ids;
  for (const auto& signal : queue.pendingWorkSignals()) {
    ids.push_back(Signals::messageIdFromWorkSignal(signal).value_or("<none>"));
  }
  return ids;
}

// The message id and body are sent with outer spaces and come back trimmed. Author, dispatch state
// and update time are not in the payload: they are filled in as "user", "queued" and the creation
// time.
TEST(FoundationConversationWorkSignalsTest, MessageFromSignalNeedsEveryRequiredKey) {
  const Value complete{{"organizationId", "org"},
                       {"projectId", "proj"},
                       {"conversationId", "conv"},
                       {"messageId", " m1 "},
                       {"body", "  hi  "},
                       {"createdAtIso8601", "2026-12-01T10:00:00Z"},
                       {"conversationGeneration", 3},
                       {"requestedProvider", "claude"},
                       {"targetSketchId", "sk"}};
  const auto message = Signals::messageFromWorkSignal(toJson(complete));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->id, "m1");
  EXPECT_EQ(message->body, "hi");
  EXPECT_EQ(message->author, "user");
  EXPECT_EQ(message->dispatchState, "queued");
  EXPECT_EQ(message->updatedAtIso8601, "2026-12-01T10:00:00Z");
  EXPECT_EQ(message->conversationGeneration, 3);
  EXPECT_EQ(message->provider, "claude");
  EXPECT_EQ(message->targetSketchId, "sk");

  struct Case {
    const char* name;
    const char* key;
    Value value;
  };
  const std::vector<Case> broken = {
      {"blank organization", "organizationId", " "},
      {"missing project", "projectId", nullptr},
      {"blank message id", "messageId", ""},
      {"missing time", "createdAtIso8601", nullptr},
      {"blank body without attachments", "body", "   "},
      {"negative generation", "conversationGeneration", -1},
  };
  // A null value means that the key is erased, and any other value overwrites it. Each case starts
  // from a new copy of the complete payload, so just one key is wrong at a time.
  for (const Case& c : broken) {
    Value payload = complete;
    if (c.value.is_null()) {
      payload.erase(c.key);
    } else {
      payload[c.key] = c.value;
    }
    EXPECT_FALSE(Signals::messageFromWorkSignal(toJson(payload)).has_value()) << c.name;
  }
  // Valid JSON that is not an object is refused like text that does not parse: with an empty
  // result, not an exception.
  EXPECT_FALSE(Signals::messageFromWorkSignal("[1,2]").has_value());
  EXPECT_FALSE(Signals::messageFromWorkSignal("not json").has_value());
}

// The payload has no body key at all, and one decodable attachment is enough for the message to be
// accepted. The plain string beside it is dropped without spoiling the rest.
TEST(FoundationConversationWorkSignalsTest, AttachmentsStandInForABodyAndUndecodableOnesAreDropped) {
  const Value payload{{"organizationId", "org"},
                      {"projectId", "proj"},
                      {"conversationId", "conv"},
                      {"messageId", "m1"},
                      {"createdAtIso8601", "2026-12-01T10:00:00Z"},
                      {"attachments",
                       Value::array({Value{{"id", "a1"},
                                           {"url", "u"},
                                           {"name", "shot.png"},
                                           {"mimeType", "image/png"},
                                           {"kind", "image"}},
                                     "not an attachment"})}};
  const auto message = Signals::messageFromWorkSignal(toJson(payload));
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->attachments.size(), 1U);
  EXPECT_EQ(message->attachments[0].id, "a1");
}

// With a ticket the last part of the scope is its id, so one conversation can yield several
// scopes. "42" parses as JSON but holds no fields, hence no scope.
TEST(FoundationConversationWorkSignalsTest, ScopeNamesTheTicketOrProject) {
  EXPECT_EQ(Signals::scopeForSignal(queueSignal({.messageId = "m"})), "org/proj/conv-1/project");
  EXPECT_EQ(Signals::scopeForSignal(queueSignal({.messageId = "m", .ticketId = "t-9"})),
            "org/proj/conv-1/t-9");
  EXPECT_EQ(Signals::scopeForSignal("42"), std::nullopt);
}

TEST(FoundationConversationWorkSignalsTest, LocalDispatchSignalRoundTripsAndIsScopedToTheProject) {
  FoundationLocalConversationDispatch dispatch;
  dispatch.message.id = "m7";
  dispatch.message.organizationId = "org";
  dispatch.message.projectId = "proj";
  dispatch.message.conversationId = "conv";
  dispatch.message.body = "fix it";
  dispatch.message.createdAtIso8601 = "2026-12-01T10:00:00Z";
  dispatch.message.conversationGeneration = 2;
  dispatch.message.targetTicketId = "t-1";  // a local signal never carries the target
  dispatch.requestedProvider = "codex";
  const std::string signal = dispatch.workSignal();

  const Value payload = parseJson(signal);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // The order is checked as well as the set. It is not alphabetical, so parseJson has to keep the
  // order in which workSignal() wrote the keys. As targetTicketId is absent, the scope below ends
  // in "project" and not in "t-1".
  EXPECT_THAT(keys, ElementsAre("organizationId", "projectId", "conversationId", "messageId",
                                "body", "createdAtIso8601", "conversationGeneration",
                                "requestedProvider"));
  EXPECT_EQ(Signals::scopeForSignal(signal), "org/proj/conv/project");
  const auto message = Signals::messageFromWorkSignal(signal);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->conversationGeneration, 2);
  EXPECT_EQ(message->provider, "codex");
}

// The decision follows the backend code, not the wording. The last case is a plain Error whose
// text speaks of an unavailable provider, yet it is retried, while the backend code
// selected-agent-backend-unavailable is final.
TEST(FoundationConversationWorkSignalsTest, OnlyFinalBackendCodesAreNotRetried) {
  struct Case {
    std::exception_ptr error;
    bool retry;
  };
  const auto backend = [](const char* code) {
    return std::make_exception_ptr(RivuFoundationException(code, "claim-turn", "failed"));
  };
  const std::vector<Case> cases = {
      {backend("permission-denied"), false},
      {backend("conversation-work-retired"), false},
      {backend("selected-agent-backend-unavailable"), false},
      {backend("not-found"), false},
      {backend("conversation-work-deferred"), true},
      {backend("deadline-exceeded"), true},
      {std::make_exception_ptr(Error("state", "The selected conversation provider is unavailable.")),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Signals::shouldRetryWorkSignalFailure(c.error), c.retry);
  }
}

TEST(FoundationConversationWorkSignalsTest, ClaimFailuresRetryDeferOrDropTheSignal) {
  using Requeue = Signals::ClaimFailureOutcome::Requeue;
  const auto backend = [](const char* code) {
    return std::make_exception_ptr(RivuFoundationException(code, "claim-turn", "failed"));
  };
  // With hasSignal false there is nothing to put back, so a time-out that would otherwise be
  // retried ends in none. For the deferred code observedStop decides: true waits for an event,
  // false retries. Only the retired case removes the message, and it is also the only one not
  // logged.
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool hasSignal;
    bool observedStop;
    Requeue requeue;
    bool removeMessage;
    bool log;
  };
  const std::vector<Case> cases = {
      {"deferred while stopped", backend("conversation-work-deferred"), true, true,
       Requeue::deferUntilEvent, false, true},
      {"deferred without a stop", backend("conversation-work-deferred"), true, false,
       Requeue::retry, false, true},
      {"time-out", backend("deadline-exceeded"), true, false, Requeue::retry, false, true},
      {"recovery claim failure", backend("deadline-exceeded"), false, false, Requeue::none, false,
       true},
      {"permission denied", backend("permission-denied"), true, false, Requeue::none, false, true},
      {"retired", backend("conversation-work-retired"), true, true, Requeue::none, true, false},
  };
  for (const Case& c : cases) {
    const auto outcome = Signals::claimFailureOutcome(c.error, c.hasSignal, c.observedStop);
    EXPECT_EQ(outcome.requeue, c.requeue) << c.name;
    EXPECT_EQ(outcome.removeMessage, c.removeMessage) << c.name;
    EXPECT_EQ(outcome.log, c.log) << c.name;
  }
}

TEST(FoundationConversationWorkSignalsTest, UnclaimedSignalWaitsOnlyWhileItsDurableMessageDoes) {
  RivuProjectConversationMessage fromSignal;
  fromSignal.id = "m1";
  fromSignal.conversationGeneration = 2;
  const auto durable = [](std::optional<std::string> state, std::optional<std::int64_t> gen) {
    RivuProjectConversationMessage message;
    message.id = "m1";
    message.author = "user";
    message.dispatchState = std::move(state);
    message.conversationGeneration = gen;
    return std::optional(message);
  };
  struct Case {
    const char* name;
    std::optional<RivuProjectConversationMessage> durable;
    std::optional<std::int64_t> observed;
    bool waiting;
  };
  // The signal is of generation 2. A stored message that is queued or claimed keeps it waiting,
  // but a stored generation of 3 is a mismatch. An observed generation of 3 also ends the wait,
  // although message and signal agree on 2; an unknown one does not.
  const std::vector<Case> cases = {
      {"queued", durable("queued", 2), std::nullopt, true},
      {"claimed elsewhere", durable("claimed", 2), 2, true},
      {"completed", durable("completed", 2), 2, false},
      {"missing", std::nullopt, std::nullopt, false},
      {"other generation", durable("queued", 3), std::nullopt, false},
      {"conversation cleared since", durable("queued", 2), 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Signals::unclaimedSignalStillWaiting(fromSignal, c.durable, c.observed), c.waiting)
        << c.name;
  }
  // A missing generation counts as zero on both sides.
  fromSignal.conversationGeneration.reset();
  EXPECT_TRUE(Signals::unclaimedSignalStillWaiting(fromSignal, durable("queued", 0), 0));
}

class FoundationConversationWorkQueueTest : public test::ManualClockTest {
 protected:
  int retryWakeUps = 0;
  // The callback only counts, so tests can tell how often the queue asked for a new pass. The
  // queue runs on the manual clock, so retries fall due through advance().
  FoundationConversationWorkQueue queue{clock, [this] { ++retryWakeUps; }};
};

TEST_F(FoundationConversationWorkQueueTest, OrdersByTimeThenMessageIdWithUndatedLast) {
  // "a" and "b" name the same instant, one with a zero fraction, so the time's spelling must not
  // decide and the ids break the tie. "early" is one microsecond before them. The unreadable time
  // "yesterday" is still accepted and sorts with the undated signal.
  const std::vector<std::string> arrivals = {
      queueSignal({.messageId = "undated", .createdAt = std::nullopt}),
      queueSignal({.messageId = "b", .createdAt = "2026-12-01T10:00:00Z"}),
      queueSignal({.messageId = "late", .createdAt = "2026-12-01T12:00:00+01:00"}),
      queueSignal({.messageId = "a", .createdAt = "2026-12-01T10:00:00.000Z"}),
      queueSignal({.messageId = "unparsable", .createdAt = "yesterday"}),
      queueSignal({.messageId = "early", .createdAt = "2026-12-01T09:59:59.999999Z"}),
  };
  for (const auto& signal : arrivals) EXPECT_TRUE(queue.enqueueWorkSignal(signal));
  // 12:00+01:00 is 11:00 UTC; undated signals sort last, among themselves by message id.
  EXPECT_THAT(queuedMessageIds(queue),
              ElementsAre("early", "a", "b", "late", "undated", "unparsable"));
}

TEST_F(FoundationConversationWorkQueueTest, KeepsOneSignalPerMessage) {
  EXPECT_TRUE(queue.enqueueWorkSignal(queueSignal({.messageId = "m1"})));
  // The same message from another source (a local dispatch has other keys) is not queued again.
  EXPECT_FALSE(queue.enqueueWorkSignal(
      queueSignal({.messageId = "m1", .createdAt = "2026-12-01T08:00:00Z"})));
  // Signals without a message id are told apart by their text.
  EXPECT_TRUE(queue.enqueueWorkSignal("[1]"));
  EXPECT_FALSE(queue.enqueueWorkSignal("[1]"));
  EXPECT_TRUE(queue.enqueueWorkSignal("[2]"));
  EXPECT_EQ(queue.pendingWorkSignals().size(), 3U);
}

TEST_F(FoundationConversationWorkQueueTest, ClaimSkipsBusyScopesAndSignalsWaitingForRetry) {
  const auto first = queueSignal({.messageId = "m1", .createdAt = "2026-12-01T10:00:00Z"});
  const auto waiting = queueSignal(
      {.messageId = "m2", .createdAt = "2026-12-01T10:01:00Z", .conversationId = "conv-2"});
  const auto other = queueSignal(
      {.messageId = "m3", .createdAt = "2026-12-01T10:02:00Z", .conversationId = "conv-3"});
  queue.enqueueWorkSignal(first);
  queue.enqueueWorkSignal(other);
  // A retained signal joins the pending list in time order, so m1 is at index 0, m2 at 1 and m3 at
  // 2, although m2 was added last.
  queue.retainWorkSignalForRetry(waiting);

  const auto busyConversationOne = [](const std::string& scope) {
    return scope == "org/proj/conv-1/project";
  };
  // m1 is passed over because its scope is busy and m2 because its one-second delay is still
  // running, which leaves index 2. Without a predicate no scope counts as busy, so m1 is
  // claimable. Once the second has passed, m2 comes before m3.
  EXPECT_EQ(queue.nextClaimableSignalIndex(busyConversationOne), 2);
  EXPECT_EQ(queue.nextClaimableSignalIndex(nullptr), 0);
  advance(1s);
  EXPECT_EQ(queue.nextClaimableSignalIndex(busyConversationOne), 1);
  EXPECT_EQ(queue.takeWorkSignal(1), waiting);
  EXPECT_THAT(queuedMessageIds(queue), ElementsAre("m1", "m3"));
}

TEST_F(FoundationConversationWorkQueueTest, RetriesBackOffAndWakeTheSchedulerWhenDue) {
  const auto signal = queueSignal({.messageId = "m1"});
  // The delay grows with each failure and stays at 30 seconds from the fifth on. Taking the signal
  // for a new claim must not reset the count, since every round takes it before failing again.
  const std::vector<Duration> expected = {1s, 2s, 5s, 15s, 30s, 30s, 30s};
  queue.enqueueWorkSignal(signal);
  for (const Duration delay : expected) {
    const Instant failedAt = clock.now();
    ASSERT_EQ(queue.takeWorkSignal(0), signal);  // the claim takes it and fails
    queue.retainWorkSignalForRetry(signal);
    EXPECT_EQ(queue.retryDueTime("m1"), failedAt + delay);
    // Stored per round so that the checks can ask for no wake-up a millisecond early and exactly
    // one more at the due time.
    const int wakeUps = retryWakeUps;
    advance(delay - 1ms);
    EXPECT_FALSE(queue.workSignalRetryReady(signal));
    EXPECT_EQ(retryWakeUps, wakeUps);
    advance(1ms);
    EXPECT_TRUE(queue.workSignalRetryReady(signal));
    EXPECT_EQ(retryWakeUps, wakeUps + 1);
  }
}

TEST_F(FoundationConversationWorkQueueTest, RemovingAMessageForgetsItsBackOffEverywhere) {
  const auto signal = queueSignal({.messageId = "m1"});
  // After two failures the next delay would be five seconds, so the one second checked at the end
  // proves that removal cleared the count. The timer has to go as well, or it would wake the
  // scheduler for a signal that is no longer queued.
  queue.retainWorkSignalForRetry(signal);
  queue.retainWorkSignalForRetry(signal);
  queue.deferWorkSignalUntilEvent(signal);
  queue.removePendingMessage("m1");
  EXPECT_TRUE(queue.pendingWorkSignals().empty());
  EXPECT_TRUE(queue.deferredWorkSignals().empty());
  EXPECT_EQ(clock.pendingTimerCount(), 0U);
  // A later failure starts the back-off from the first delay again.
  queue.retainWorkSignalForRetry(signal);
  EXPECT_EQ(queue.retryDueTime("m1"), clock.now() + 1s);
}

TEST_F(FoundationConversationWorkQueueTest, DeferredSignalsWaitForAnEventNotATimer) {
  const auto first = queueSignal({.messageId = "m2", .createdAt = "2026-12-01T11:00:00Z"});
  const auto second = queueSignal({.messageId = "m1", .createdAt = "2026-12-01T10:00:00Z"});
  queue.deferWorkSignalUntilEvent(first);
  queue.deferWorkSignalUntilEvent(second);
  EXPECT_TRUE(queue.pendingWorkSignals().empty());
  EXPECT_EQ(clock.pendingTimerCount(), 0U);
  advance(1h);
  EXPECT_TRUE(queue.pendingWorkSignals().empty());

  // Resuming puts the signals back in time order, not in order of deferral: m2 was deferred first
  // but is an hour later than m1.
  queue.resumeDeferredWorkSignals();
  EXPECT_TRUE(queue.deferredWorkSignals().empty());
  EXPECT_THAT(queuedMessageIds(queue), ElementsAre("m1", "m2"));
}

TEST_F(FoundationConversationWorkQueueTest, DisposalCancelsTheRetryTimer) {
  queue.retainWorkSignalForRetry(queueSignal({.messageId = "m1"}));
  // The first retry would be due after one second, so a whole minute without a wake-up shows that
  // the timer is gone. A further failure after disposal must not arm a new one.
  queue.dispose();
  advance(1min);
  EXPECT_EQ(retryWakeUps, 0);
  queue.retainWorkSignalForRetry(queueSignal({.messageId = "m2"}));
  EXPECT_EQ(clock.pendingTimerCount(), 0U);
}

}  // namespace
}  // namespace trevix

/*
 * Checks the maps that the conversation, turn and Main Chat callables exchange, by calling their
 * toMap and fromMap directly; no callable is invoked. The first test writes requests as a client
 * would, reads them as the server would and expects the same map again. The second spoils requests
 * and checks which field the error names. The last turns to answers, where a bad record is
 * data-loss but a feed cursor passes through unjudged. The small builders at the top supply the
 * holds and the message that these tests share.
 */
#include "backend/contract/callable.h"
#include "backend/contract/conversation_callables.h"
#include "backend/contract/conversation_turn_callables.h"
#include "backend/contract/main_chat_callables.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix::contract {
namespace {

using test::ThrowsCode;

// Compile-time checks: a request or answer type that loses the shape Callable requires stops the
// build here.
static_assert(Callable<OpenConversationFeed>);
static_assert(Callable<ClaimMainChatChange>);
static_assert(Callable<CompleteProjectConversationTurn>);
static_assert(Callable<PublishRunMessages>);

// Shared by the holds and the claims below. The proof is read back by the server side in each
// round trip, so it has to be well formed and not merely present.
const HostLaunch kConversationLaunch{
    .hostId = "host-1", .sessionId = "session-1", .hostProof = std::string(43, 'p')};

MainChatLeaseHold mainChatHold() {
  return MainChatLeaseHold{.organizationId = "org-1",
                           .projectId = "project-1",
                           .laneId = "project",
                           .generationId = "gen-1",
                           .scopeRevision = 3,
                           .launch = kConversationLaunch,
                           .leaseToken = "token-1",
                           .fence = 2};
}

// The fence is 4 because a turn's lease must carry a positive one: the case "a turn lease without
// a fence" sets it to 0 and is refused. A run's publication is different and round-trips with a
// fence of 0.
ConversationTurnHold turnHold() {
  return ConversationTurnHold{.address = {.organizationId = "org-1",
                                          .projectId = "project-1",
                                          .conversationId = "project",
                                          .messageId = "m-1"},
                              .launch = kConversationLaunch,
                              .leaseToken = "token-1",
                              .fence = 4,
                              .conversationScopedLease = true,
                              .targetTicketId = "t-1"};
}

// The phase is set because the reader requires it; a message without it makes the whole list fail
// below.
TurnAssistantMessage assistantMessage() {
  return TurnAssistantMessage{
      .id = "a-1", .sequence = 1, .text = "Working on it.", .phase = "commentary"};
}

// What the client writes, the server reads back to the same map.
TEST(ConversationCallablesTest, WhatTheClientWritesTheServerReadsBackUnchanged) {
  // Every row brings its own readBack because the request types are unrelated; turning them all
  // into functions from Value to Value lets one loop run them. The rows include values that are
  // easily mistaken for absent ones: a null targetTicketId and a generation of 0 in the claim, and
  // a fence of 0 in the run's publication.
  const struct {
    const char* what;
    Value written;
    std::function<Value(const Value&)> readBack;
  } cases[] = {
      {"a claim of a signalled turn",
       ClaimProjectConversationTurn::Request{
           .excludedConversationScopes = {"org-1/project-1/project/t-2"},
           .launch = kConversationLaunch,
           .idempotencyKey = "conversation:session-1:m-1",
           .signal = ClaimedTurnSignal{.address = turnHold().address,
                                       .targetTicketId = nullptr,
                                       .messageBody = "Hi",
                                       .messageCreatedAtIso8601 = "2026-12-16T12:00:00Z",
                                       .expectedConversationGeneration = 0}}
           .toMap(),
       [](const Value& map) { return ClaimProjectConversationTurn::Request::fromMap(map).toMap(); }},
      {"a turn's reply",
       CompleteProjectConversationTurn::Request{.hold = turnHold(),
                                                .body = "Done",
                                                .provider = "codex",
                                                .assistantMessages =
                                                    std::vector{assistantMessage()}}
           .toMap(),
       [](const Value& map) {
         return CompleteProjectConversationTurn::Request::fromMap(map).toMap();
       }},
      {"a run's publication",
       PublishRunMessages::Request{
           .hold = {.organizationId = "org-1",
                    .runId = "run-1",
                    .launch = kConversationLaunch,
                    .leaseToken = "token-1",
                    .fence = 0},
           .publication = {.executionId = "exec-1", .assistantMessages = {assistantMessage()}}}
           .toMap(),
       [](const Value& map) { return PublishRunMessages::Request::fromMap(map).toMap(); }},
      {"a Main Chat checkpoint",
       RecordMainChatCheckpoint::Request{.hold = mainChatHold(),
                                         .checkpointId = "cp-1",
                                         .branch = "main-chat",
                                         .commitSha = "abc",
                                         .baseCommitSha = "def",
                                         .message = "Rename the parser.",
                                         .paths = {"src/parser.cpp"},
                                         .sourceMessageIds = {"m-1"}}
           .toMap(),
       [](const Value& map) { return RecordMainChatCheckpoint::Request::fromMap(map).toMap(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing maps and not structs means that a field the reader dropped, or the writer put back
    // in another form, shows up as a difference.
    EXPECT_EQ(c.readBack(c.written), c.written);
  }
}

// Rules beyond a field's kind, as the server reads each payload.
TEST(ConversationCallablesTest, APayloadThatBreaksAFamilysRuleNamesTheField) {
  // Takes the map by value, so `reply`, `integration` and `claim` stay as built and can be the
  // base of several cases.
  const auto changed = [](Value map, const char* key, Value value) {
    map[key] = std::move(value);
    return map;
  };
  // The three bases set few fields, so that each case differs from its base only in what it is
  // about.
  const Value reply =
      CompleteProjectConversationTurn::Request{.hold = turnHold(), .body = "Done"}.toMap();
  const Value integration =
      IntegrateMainChatMerge::Request{.hold = mainChatHold(), .checkpointId = "cp-1"}.toMap();
  const Value claim = ClaimProjectConversationTurn::Request{.launch = kConversationLaunch}.toMap();
  // The closures capture the bases by reference and run in the loop below, while those are still
  // alive. The first row shows that a body of one space counts as no text.
  const struct {
    const char* what;
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {"a reply without text",
       [&] { CompleteProjectConversationTurn::Request::fromMap(changed(reply, "body", " ")); },
       "expected a reply's text at payload.body"},
      {"a turn lease without a fence",
       [&] { CompleteProjectConversationTurn::Request::fromMap(changed(reply, "fence", 0)); },
       "expected a positive integer at payload.fence"},
      {"an assistant message without its phase",
       [&] {
         Value message = assistantMessage().toMap();
         // One bad message condemns the list: the path ends at payload.assistantMessages and names
         // neither the position in the list nor the absent phase.
         message.erase("phase");
         CompleteProjectConversationTurn::Request::fromMap(
             changed(reply, "assistantMessages", Value::array({message})));
       },
       "expected a list of assistant messages at payload.assistantMessages"},
      {"a local integration without its authorization",
       [&] {
         // The three local integration fields go together or not at all. With integratedRevision
         // and mainLaneRevision set and the authorization left out, the error points at the absent
         // one and not at the two that were given.
         Value partial = changed(integration, "integratedRevision", "abc");
         IntegrateMainChatMerge::Request::fromMap(changed(partial, "mainLaneRevision", "def"));
       },
       "expected all three revisions or none at payload.localIntegrationAuthorizationId"},
      {"excluded scopes that are not texts",
       [&] {
         // The list itself has the right kind and its one element does not; as with the messages,
         // the error names the list.
         ClaimProjectConversationTurn::Request::fromMap(
             changed(claim, "excludedConversationScopes", Value::array({1})));
       },
       "expected a list of texts at payload.excludedConversationScopes"},
      {"a feed cursor without its time",
       [&] { ConversationFeedCursor::fromPayload(Value{{"messageId", "m-1"}}); },
       "expected an ISO-8601 time at payload.backfillCursor.createdAtIso8601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The matcher calls the closure itself, so the read happens here and not while the table is
    // built.
    EXPECT_THAT(c.read, ThrowsCode<FieldReadError>("invalid-argument", c.message));
  }
}

TEST(ConversationCallablesTest, AnAnswerWithoutItsRecordIsDataLoss) {
  // A text stands where the record should be. On the answer side that is data-loss, because the
  // caller's arguments are not to blame.
  EXPECT_THAT([] { RetryProjectConversationMessage::Answer::fromMap(Value{{"message", "m-1"}}); },
              ThrowsCode<FieldReadError>("data-loss", "expected map at answer.message"));
  // A feed answer is the client's to judge: whatever cursor came is sent back as it came.
  const OpenConversationFeed::Answer feed =
      OpenConversationFeed::Answer::fromMap(Value{{"backfillCursor", Value{{"at", 1}}}});
  // The answer leaves the flag out, and an absent backfillComplete reads as false: the backfill is
  // taken to be still unfinished.
  EXPECT_FALSE(feed.backfillComplete);
  // The cursor has neither messageId nor createdAtIso8601, so ConversationFeedCursor::fromPayload
  // would refuse it. The answer holds it as a raw Value and does not check it.
  EXPECT_EQ(feed.backfillCursor, (Value{{"at", 1}}));
}

}  // namespace
}  // namespace trevix::contract

/*
 * Tests the project conversation and its messages, from required identity and defaults to the view
 * of a conversation for one ticket. Decoding trims and demands the identity fields, limits or
 * defaults the others, and keeps the turns of tickets as maps next to the project's own turn.
 * forTicket later lays one of those maps over the conversation, so an error inside it can surface
 * there and not in fromMap. Messages share the attachment rules of the other message record, and
 * their dispatch checks combine author and state.
 */
#include "models/rivu_project_conversation.h"
#include "base/field_reader.h"

#include "models/record_format_error.h"
#include "models/rivu_project_conversation_message.h"
#include "round_trip.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

// The turn stored for ticket t1 sets just activeTurnId and lastModel, while the project's own turn
// has host, provider and message set. The overlay test below needs this gap to show that the
// missing fields are cleared. The work tier and reasoning level differ from their defaults, so
// losing them would be noticed.
Value projectConversationSample() {
  return parseJson(R"({"id":"c1","organizationId":"o1","projectId":"p1",
    "activeHostSessionId":"s1","lastExecutionSequence":4,"title":"Main","state":"active",
    "pendingMessageCount":2,"createdByAccountId":"a1","createdByDisplayName":"Ann",
    "preferredAgentBackend":"codex","workTier":"high","reasoningLevel":"low","serviceTier":null,
    "latestMessageId":"m9","latestMessageAuthor":"user","latestMessageAtIso8601":"t",
    "activeTurnId":"turn1","ticketTurns":{"t1":{"activeTurnId":"turn2","lastModel":"x"}},
    "executionControls":{"project":{"operationId":"stop:c1:1","sequence":3,"action":"stop",
      "state":"stopping","targetMessageId":"m9","targetFence":7,"priorityMessageId":null,
      "outcome":null,"outcomeDetail":null,"steeringMessageId":null,
      "acknowledgedAtIso8601":null}},
    "activeMessageId":"m9","activeHostId":"h1","activeProvider":"codex","lastProvider":"codex",
    "lastModel":"gpt","lastHandoffSummary":null,"lastErrorRivu":null,"lastErrorMessage":null,
    "conversationGeneration":2,"clearedAtIso8601":null,"clearedThroughMessageId":null,
    "createdAtIso8601":"c","updatedAtIso8601":"u"})");
}

// The attachment states its locator, availability and retention because encoding would otherwise
// add them, with the locator taken from the url "u". The jobId and actionReceipts have values
// since they are left out when absent, unlike the keys shown as null.
Value projectMessageSample() {
  return parseJson(R"({"id":"m1","organizationId":"o1","projectId":"p1","conversationId":"c1",
    "author":"user","body":"Hi","createdByAccountId":"a1","createdByDisplayName":null,
    "createdByHostId":null,"dispatchState":"queued","inReplyToMessageId":null,
    "conversationSequence":3,"assistantSequence":null,"assistantMessageId":null,"jobId":"j1",
    "actionReceipts":{"r":1},"agentOutputKind":null,"notificationKind":null,"provider":"codex",
    "model":null,"reasoningLevel":null,"handoffSummary":null,"failureRivu":null,
    "failureMessage":null,"conversationGeneration":1,"targetTicketId":null,
    "targetSketchId":null,"attachments":[{"id":"a","url":"u","name":"n","mimeType":"image/png",
    "kind":"image","availability":"transferReady","retention":"ephemeralInput",
    "transferLocator":"u"}],"createdAtIso8601":"c","updatedAtIso8601":"u"})");
}

}  // namespace

namespace testing {
// Instantiated inside the nested testing namespace, where RecordRoundTrip can be named directly.
// The leading colons on ::testing::Values are needed there, because a plain testing would find
// this project's namespace before googletest's. The minimal conversation is encoded first so that
// its defaults are part of the expected map.
INSTANTIATE_TEST_SUITE_P(
    ProjectConversations, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuProjectConversation>("project conversation", projectConversationSample()),
        roundTripCase<RivuProjectConversation>(
            "minimal project conversation",
            RivuProjectConversation::fromMap(
                {{"id", "c"}, {"organizationId", "o"}, {"projectId", "p"}})
                .toMap()),
        roundTripCase<RivuProjectConversationMessage>("project message", projectMessageSample())),
    roundTripCaseName);
}  // namespace testing

namespace {

// A blank identity field is reported like a missing one, with RecordFormatError and a fixed
// message, while a field of the wrong type throws RecordDecodeError. The message record also needs
// a conversationId, which is what its failing map lacks.
TEST(RivuProjectConversationTest, IdentityIsRequired) {
  EXPECT_THAT(
      [&] {
        RivuProjectConversation::fromMap(
            {{"id", "c"}, {"organizationId", " "}, {"projectId", "p"}});
      },
      test::ThrowsCode<RecordFormatError>(::testing::_,
                                          "Project conversation identity is missing."));
  EXPECT_THAT(
      [&] {
        RivuProjectConversationMessage::fromMap(
            {{"id", "m"}, {"organizationId", "o"}, {"projectId", "p"}});
      },
      test::ThrowsCode<RecordFormatError>(::testing::_, "Project message identity is missing."));
  const auto trimmed = RivuProjectConversation::fromMap(
      {{"id", " c "}, {"organizationId", "o"}, {"projectId", "p"}});
  EXPECT_EQ(trimmed.id, "c");
  EXPECT_THROW(RivuProjectConversation::fromMap({{"id", 1}}), RecordDecodeError);
}

TEST(RivuProjectConversationTest, DefaultsAndClamping) {
  // Lays the extra keys over a valid identity, with update replacing keys that exist, so a case
  // needs to name just the key it tests.
  const auto decode = [](Value extra) {
    Value map = {{"id", "c"}, {"organizationId", "o"}, {"projectId", "p"}};
    map.update(extra);
    return RivuProjectConversation::fromMap(map);
  };
  // The count is held between 0 and 1000 and fractions are cut: 5000 becomes 1000, -3 becomes 0
  // and 7.9 becomes 7. Out of range numbers are therefore not an error.
  EXPECT_EQ(decode({{"pendingMessageCount", 5000}}).pendingMessageCount, 1000);
  EXPECT_EQ(decode({{"pendingMessageCount", -3}}).pendingMessageCount, 0);
  EXPECT_EQ(decode({{"pendingMessageCount", 7.9}}).pendingMessageCount, 7);
  const auto defaults = decode(Value::object());
  EXPECT_EQ(defaults.pendingMessageCount, 0);
  EXPECT_EQ(defaults.workTier, "normal");
  EXPECT_EQ(defaults.reasoningLevel, "medium");
  EXPECT_EQ(defaults.title, "Project chat");
  EXPECT_EQ(defaults.state, "idle");
  EXPECT_FALSE(defaults.isActive());
  EXPECT_TRUE(decode({{"state", "active"}}).isActive());
  // An absent host session or set of ticket turns is left out of the encoding, but an absent
  // creator name is written as null.
  const Value encoded = defaults.toMap();
  EXPECT_FALSE(encoded.contains("ticketTurns"));
  EXPECT_FALSE(encoded.contains("activeHostSessionId"));
  EXPECT_TRUE(encoded["createdByDisplayName"].is_null());

  // Both nested maps are checked during decoding: the container and each entry must be maps.
  // Execution controls go one step further and have their fields decoded at once, so a sequence
  // given as text fails here.
  EXPECT_THROW(decode(parseJson(R"({"ticketTurns": {"t1": "x"}})")), RecordDecodeError);
  EXPECT_THROW(decode(parseJson(R"({"ticketTurns": []})")), RecordDecodeError);
  EXPECT_THROW(decode(parseJson(R"({"executionControls": {"project": 1}})")), RecordDecodeError);
  EXPECT_THROW(decode(parseJson(R"({"executionControls": {"project": {"sequence": "1"}}})")),
               RecordDecodeError);
  EXPECT_FALSE(decode(parseJson(R"({"ticketTurns": null})")).ticketTurns.has_value());
  // An empty control entry is valid and falls back to "resume" and "running", which describe work
  // that has not been stopped.
  const auto control = decode(parseJson(R"({"executionControls": {"t1": {}}})"));
  EXPECT_EQ(control.executionControls->at("t1").action, "resume");
  EXPECT_EQ(control.executionControls->at("t1").state, "running");
}

// Without a ticket, or with one that has no stored turn, the conversation's own turn fields
// remain. With a stored turn, that turn replaces them as a whole.
TEST(RivuProjectConversationTest, ForTicketOverlaysTheTurnFields) {
  const auto conversation = RivuProjectConversation::fromMap(projectConversationSample());
  EXPECT_EQ(conversation.forTicket("unknown").activeTurnId, "turn1");
  EXPECT_EQ(conversation.forTicket(std::nullopt).activeHostId, "h1");

  const auto ticket = conversation.forTicket("t1");
  EXPECT_EQ(ticket.activeTurnId, "turn2");
  EXPECT_EQ(ticket.lastModel, "x");
  // Fields missing from the ticket's turn become unset instead of keeping the project's values.
  // Otherwise the project's host h1 and message m9 would appear to be working on this ticket.
  // Fields outside the turn, such as the title, are kept.
  EXPECT_EQ(ticket.activeMessageId, std::nullopt);
  EXPECT_EQ(ticket.activeHostId, std::nullopt);
  EXPECT_EQ(ticket.activeHostSessionId, std::nullopt);
  EXPECT_EQ(ticket.lastExecutionSequence, std::nullopt);
  EXPECT_EQ(ticket.activeProvider, std::nullopt);
  EXPECT_EQ(ticket.lastProvider, std::nullopt);
  EXPECT_EQ(ticket.title, "Main");

  // The entry is a map, so fromMap accepts it although its title is a number. The bad value is
  // decoded when forTicket applies the entry, which means that callers of forTicket can meet a
  // decode error.
  const auto bad = RivuProjectConversation::fromMap(parseJson(
      R"({"id":"c","organizationId":"o","projectId":"p","ticketTurns":{"t":{"title":3}}})"));
  EXPECT_THROW(bad.forTicket("t"), RecordDecodeError);
}

TEST(RivuProjectConversationMessageTest, ProviderAttachmentsAndDispatch) {
  Value base = {{"id", "m"}, {"organizationId", "o"}, {"projectId", "p"}, {"conversationId", "c"}};
  Value requested = base;
  // With no provider in the map, the requested one is used. It is written back under provider, so
  // the requestedProvider key does not survive a round trip.
  requested["requestedProvider"] = "claude";
  const auto message = RivuProjectConversationMessage::fromMap(requested);
  EXPECT_EQ(message.provider, "claude");
  const Value encoded = message.toMap();
  EXPECT_EQ(encoded["provider"], "claude");
  EXPECT_FALSE(encoded.contains("requestedProvider"));
  EXPECT_FALSE(encoded.contains("attachments"));
  EXPECT_FALSE(encoded.contains("jobId"));
  EXPECT_FALSE(encoded.contains("actionReceipts"));
  EXPECT_EQ(message.author, "system");

  // An empty list is encoded like a missing one, by leaving the key out.
  Value empty = base;
  empty["attachments"] = Value::array();
  EXPECT_FALSE(RivuProjectConversationMessage::fromMap(empty).toMap().contains("attachments"));
  Value mixed = base;
  // The text is skipped, but the element with the width "wide" stays because a mistyped width is
  // ignored, so two of three remain.
  mixed["attachments"] = parseJson(R"(["x", {"id": "a"}, {"width": "wide"}])");
  EXPECT_EQ(RivuProjectConversationMessage::fromMap(mixed).attachments.size(), 2u);
  Value notList = base;
  notList["attachments"] = "x";
  EXPECT_THROW(RivuProjectConversationMessage::fromMap(notList), RecordDecodeError);

  // Copies the base map before changing it, so the calls do not influence one another.
  const auto dispatch = [&base](const char* author, const char* state) {
    Value map = base;
    map["author"] = author;
    map["dispatchState"] = state;
    return RivuProjectConversationMessage::fromMap(map);
  };
  // Both checks need the user as author in addition to the matching state. A queued system message
  // is not waiting for a host, and a planner message with the state "errors" does not count as a
  // dispatch error.
  EXPECT_TRUE(dispatch("user", "queued").isWaitingForHost());
  EXPECT_FALSE(dispatch("system", "queued").isWaitingForHost());
  EXPECT_TRUE(dispatch("user", "errors").hasDispatchError());
  EXPECT_FALSE(dispatch("planner", "errors").hasDispatchError());
}

}  // namespace
}  // namespace trevix

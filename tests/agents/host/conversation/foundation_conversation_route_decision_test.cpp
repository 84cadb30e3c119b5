/*
 * Checks the decoding of merged route JSON into a decision, and the sentence reported when a rule
 * is broken. Invalid input goes through fromMergedJson and must throw a format error with code
 * invalid_route; valid input is compared field by field after trimming, aliasing and number
 * conversion. The lenient tier lookup is tested apart, since it falls back where the decoder
 * refuses.
 */
#include "agents/host/conversation/foundation_conversation_route_decision.h"

#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using Decision = FoundationConversationRouteDecision;
using Disposition = RivuProjectConversationTurnDisposition;
using test::ThrowsCode;

struct RejectionCase {
  std::string json;
  // Compared as the error's message, so two rules that share the code invalid_route are still told
  // apart.
  std::string message;
};

TEST(FoundationConversationRouteDecisionTest, RejectsEveryBrokenRuleWithItsSentence) {
  // Some rows pin less obvious rules. Dispositions are case-sensitive, so "ConversationOnly"
  // counts as missing. A capability listed twice is refused like an unknown one. A blank ticket id
  // of " " is the same as none. An empty capability list still counts as present, so a plain
  // conversationOnly route may not carry it.
  const RejectionCase cases[] = {
      {"[1]", "The conversation route was not an object."},
      {"not json", "The conversation route was not an object."},
      {"{}", "The conversation route is incomplete."},
      {R"({"disposition":"ConversationOnly"})", "The conversation route is incomplete."},
      {R"({"disposition":"conversationOnly","ticketHostCapabilities":"x"})",
       "Ticket host capabilities must be a list."},
      {R"({"disposition":"ticketSteering","ticketId":"t","instruction":"i",
          "ticketHostCapabilities":["ticket-owned-testflight-release-v1",
                                    "ticket-owned-testflight-release-v1"]})",
       "The ticket requests an unsupported host capability."},
      {R"({"disposition":"ticketSteering","ticketId":"t","instruction":"i",
          "ticketHostCapabilities":[" "]})",
       "The ticket requests an unsupported host capability."},
      {R"({"disposition":"ticketSteering","ticketId":"t","instruction":"i",
          "ticketHostCapabilities":["ticket-owned-everything"]})",
       "The ticket requests an unsupported host capability."},
      {R"({"disposition":"ticketSteering","ticketId":" ","instruction":"i"})",
       "The ticket route is incomplete."},
      {R"({"disposition":"ticketSteering","ticketId":"t"})", "The ticket route is incomplete."},
      {R"({"disposition":"ticketMerge"})", "The ticket merge route is incomplete."},
      {R"({"disposition":"createTicket","ticketTitle":"T","ticketDescription":"D",
          "ticketWorkTier":"Normal"})",
       "The direct-change route is incomplete."},
      {R"({"disposition":"conversationOnly","ticketTitle":"T"})",
       "The ticket-creation route is incomplete."},
      {R"({"disposition":"ticketMergeAll","ticketTitle":"T","ticketDescription":"D"})",
       "The ticket-creation route is incomplete."},
      {R"({"disposition":"conversationOnly","proposalId":"p","expectedProposalRevision":-1,
          "ticketTitle":"T","ticketDescription":"D","ticketWorkTier":"simple"})",
       "A proposal revision requires its exact draft ID, revision, and ticket fields."},
      {R"({"disposition":"conversationOnly","proposalId":"p","ticketTitle":"T",
          "ticketDescription":"D","ticketWorkTier":"simple"})",
       "A proposal revision requires its exact draft ID, revision, and ticket fields."},
      {R"({"disposition":"ticketMerge","ticketId":"t","ticketWorkTier":"simple"})",
       "A ticket work profile requires a ticket proposal."},
      {R"({"disposition":"conversationOnly","ticketHostCapabilities":[]})",
       "Ticket host capabilities require a proposal or an existing-ticket follow-up."},
      {R"({"disposition":"conversationOnly","ticketTitle":"T","ticketDescription":"D"})",
       "The ticket work profile is incomplete."},
      {R"({"disposition":"conversationOnly","ticketTitle":"T","ticketDescription":"D",
          "ticketWorkTier":"epic"})",
       "The ticket work profile is incomplete."},
      {R"({"disposition":"conversationOnly","proposalId":"p","expectedProposalRevision":"1",
          "ticketTitle":"T","ticketDescription":"D","ticketWorkTier":"simple"})",
       "The proposal revision must be a number."},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.json);
    // The call sits in a lambda because the matcher has to run it to catch the exception; the
    // decision itself is discarded.
    EXPECT_THAT([&] { (void)Decision::fromMergedJson(c.json); },
                (ThrowsCode<FoundationConversationRouteFormatError>("invalid_route", c.message)));
  }
}

// One document exercises the conversions together: strings are trimmed, the tier is also
// lowercased, the number 42 becomes the text "42" for the instruction, and 2.9 is cut to revision
// 2 rather than rounded to 3. The revision must still be a JSON number, as a quoted "1" is
// rejected in the table above.
TEST(FoundationConversationRouteDecisionTest, DecodesAWellFormedProposalRevision) {
  const Decision decision = Decision::fromMergedJson(R"({
    "disposition": "conversationOnly", "proposalId": " p1 ", "expectedProposalRevision": 2.9,
    "ticketTitle": " Title ", "ticketDescription": "Body", "ticketWorkTier": " Complex ",
    "ticketHostCapabilities": [" ticket-owned-testflight-release-v1 "],
    "previewRequired": "true", "mergeWhenReady": true, "instruction": 42})");
  EXPECT_EQ(decision.disposition, Disposition::conversationOnly);
  EXPECT_EQ(decision.proposalId, "p1");
  EXPECT_EQ(decision.expectedProposalRevision, 2);
  EXPECT_EQ(decision.ticketTitle, "Title");
  EXPECT_EQ(decision.workTier, "complex");
  EXPECT_EQ(decision.instruction, "42");
  EXPECT_EQ(decision.ticketHostCapabilities,
            std::vector<std::string>{"ticket-owned-testflight-release-v1"});
  EXPECT_FALSE(decision.previewRequired);  // only the JSON value true counts
  EXPECT_TRUE(decision.mergeWhenReady);
  // A conversationOnly route that carries ticket fields is a proposal, and that is what makes this
  // true; the bare conversationOnly route in the next test gives false.
  EXPECT_TRUE(decision.createsPlannedTicket());
}

TEST(FoundationConversationRouteDecisionTest, ReadsAliasesAndExplicitEmptyCapabilities) {
  // createTicket is read as an alias of directChange, so it needs an instruction. Without one the
  // same fields are rejected as an incomplete direct change.
  const Decision direct = Decision::fromMergedJson(
      R"({"disposition":"createTicket","instruction":"Build it","ticketTitle":"T",
          "ticketDescription":"D","ticketWorkTier":"Normal"})");
  EXPECT_EQ(direct.disposition, Disposition::directChange);
  EXPECT_EQ(direct.workTier, "normal");
  // Title, description and tier are all present, yet a direct change does not count as a planned
  // ticket.
  EXPECT_FALSE(direct.createsPlannedTicket());

  const Decision proposal = Decision::fromMergedJson(
      R"({"disposition":"conversationOnly","ticketTitle":"T","ticketDescription":"D",
          "ticketWorkTier":"simple","ticketHostCapabilities":[]})");
  // An optional equals a plain vector only when it holds one, so this proves that an explicit []
  // is kept as an empty list and not folded into the absent case checked below.
  EXPECT_EQ(proposal.ticketHostCapabilities, std::vector<std::string>{});

  const Decision answer = Decision::fromMergedJson(R"({"disposition":"conversationOnly"})");
  EXPECT_FALSE(answer.ticketHostCapabilities.has_value());
  EXPECT_FALSE(answer.createsPlannedTicket());
}

// Unlike fromMergedJson, which refuses "epic" as an incomplete work profile, this lookup answers
// "normal" for an unknown word, a JSON null, a number or a null pointer. Known tiers are trimmed
// and lowercased first.
TEST(FoundationConversationRouteDecisionTest, ResolvesUnknownTiersToNormal) {
  const Value tiers[] = {Value("Simple"), Value(" complex "), Value("epic"), Value(nullptr),
                         Value(3)};
  const std::string expected[] = {"simple", "complex", "normal", "normal", "normal"};
  // The two arrays are paired by index and the loop runs over tiers, so a new tier needs its
  // expected value at the same position.
  for (std::size_t i = 0; i < std::size(tiers); ++i) {
    EXPECT_EQ(Decision::resolvedTicketWorkTier(&tiers[i]), expected[i]);
  }
  EXPECT_EQ(Decision::resolvedTicketWorkTier(nullptr), "normal");
}

}  // namespace
}  // namespace trevix

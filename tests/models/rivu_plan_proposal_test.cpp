/*
 * Pins how a plan proposal and its mutations are decoded, how its identities are derived and how
 * it is copied. Ids and status are strict and throw on bad input, while mutation kinds and
 * approval modes fall back. The stored alias list is raw input: identityAliases and
 * canonicalActionId compute cleaned results from it on reading, toMap writes those results, and
 * copyWith stores them in the copy. A change to the cleaning therefore shows up in encoding and
 * copying as well.
 */
#include "models/rivu_plan_proposal.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

using Texts = std::vector<std::string>;

// Lets decode errors pass through, which the EXPECT_THROW checks below rely on.
RivuPlanProposal proposal(const char* json) {
  return RivuPlanProposal::fromMap(parseJson(json));
}

// The aliases start with the id, followed by the action id, so the derived list equals the stored
// one and encoding does not reorder it. The second mutation has no id key because an empty id is
// not written.
Value proposalSample() {
  return parseJson(R"({"id":"p1","conversationId":"c1","summary":"S",
    "mutations":[{"id":"m1","kind":"createTicket","data":{"title":"T"}},
                 {"kind":"unsupported","data":{}}],
    "status":"applying","createdAtIso8601":"t1","updatedAtIso8601":"t2",
    "appliedMutationIds":["m1"],"conversationGeneration":3,"approvalMode":"queue",
    "canonicalActionId":"action-1","canonicalTicketIds":["t1"],
    "identityAliases":["p1","action-1","older"],"outcomeMessageId":null})");
}

// The minimal proposal is encoded once before use, since toMap adds keys that its two-key input
// lacks, such as identityAliases.
INSTANTIATE_TEST_SUITE_P(
    PlanProposals, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuPlanProposal>("proposal", proposalSample()),
        roundTripCase<RivuPlanProposal>(
            "minimal proposal",
            RivuPlanProposal::fromMap(parseJson(R"({"id":"x","conversationId":"c"})")).toMap()),
        roundTripCase<RivuPlanMutation>("mutation", parseJson(R"({"id":"m","kind":"reorderTickets",
                                                      "data":{"order":["a","b"]}})"))),
    roundTripCaseName);

// The status may be absent or null, which gives proposed, but a wrongly cased name or a number
// throws. The last bad input shows that one mutation with a numeric id rejects the whole proposal;
// it is not skipped.
TEST(RivuPlanProposalTest, RequiredKeysAndStrictStatus) {
  for (const char* json :
       {R"({"conversationId":"c"})", R"({"id":"p"})", R"({"id":5,"conversationId":"c"})",
        R"({"id":"p","conversationId":"c","status":"Accepted"})",
        R"({"id":"p","conversationId":"c","status":1})",
        R"({"id":"p","conversationId":"c","mutations":[{"data":{},"id":2}]})"}) {
    EXPECT_THROW(proposal(json), RecordDecodeError) << json;
  }
  // The message has to carry the path of the failing key, here conversationId within planProposal.
  // The wildcard leaves the error code open.
  EXPECT_THAT([&] { proposal(R"({"id":"p"})"); },
              test::ThrowsCode<RecordDecodeError>(::testing::_,
                                                  "expected text at planProposal.conversationId"));
  EXPECT_EQ(proposal(R"({"id":"p","conversationId":"c"})").status,
            RivuPlanProposalStatus::proposed);
  EXPECT_EQ(proposal(R"({"id":"p","conversationId":"c","status":null})").status,
            RivuPlanProposalStatus::proposed);
}

TEST(RivuPlanProposalTest, MutationsAndApprovalModes) {
  // Data that is not a map becomes an empty map and not a null pointer, so it can be dereferenced
  // here.
  const RivuPlanMutation noKind = RivuPlanMutation::fromMap(parseJson(R"({"data":[1]})"));
  EXPECT_EQ(noKind.kind, RivuPlanMutationKind::unsupported);
  EXPECT_TRUE(noKind.data->empty());
  EXPECT_EQ(RivuPlanMutation::fromMap(parseJson(R"({"kind":"CreateTicket"})")).kind,
            RivuPlanMutationKind::unsupported);
  // An empty id is treated as no id and left out, while data is written even when empty.
  const Value encoded = RivuPlanMutation::fromMap(parseJson(R"({"id":""})")).toMap();
  EXPECT_FALSE(encoded.contains("id"));
  EXPECT_EQ(encoded["data"], Value::object());

  // An unmatched approval mode, or one of the wrong type, is dropped silently, in contrast to the
  // status.
  EXPECT_EQ(proposal(R"({"id":"p","conversationId":"c","approvalMode":"Queue"})").approvalMode,
            std::nullopt);
  EXPECT_EQ(proposal(R"({"id":"p","conversationId":"c","approvalMode":2})").approvalMode,
            std::nullopt);
  EXPECT_EQ(proposal(R"({"id":"p","conversationId":"c","approvalMode":"start"})").approvalMode,
            RivuPlanProposalApprovalMode::start);
}

// The trimmed id comes first. The repeated "p1", the blank entry and the request generation alias
// are removed, and " other " is trimmed, which leaves three of the names.
TEST(RivuPlanProposalTest, IdentityAliases) {
  const RivuPlanProposal p = proposal(
      R"({"id":" p1 ","conversationId":"c","canonicalActionId":"act",
          "identityAliases":["p1"," ","planner-request-generation-alias-7","act"," other "]})");
  EXPECT_EQ(p.identityAliases(), (Texts{"p1", "act", "other"}));
  EXPECT_EQ(p.canonicalActionId(), "act");
}

// With a blank id and no stored action id, the result comes from the aliases. It is not simply the
// first fitting entry: "planner-b-proposal" is listed earlier but "planner-a-proposal" is
// returned. An alias such as "x" does not qualify and gives an empty text, and a usable id is
// returned trimmed.
TEST(RivuPlanProposalTest, CanonicalActionIdFallsBackToPlannerAliases) {
  const RivuPlanProposal p = proposal(
      R"({"id":"  ","conversationId":"c",
          "identityAliases":["planner-b-proposal","x","planner-a-proposal","planner-c"]})");
  EXPECT_EQ(p.canonicalActionId(), "planner-a-proposal");
  EXPECT_EQ(
      proposal(R"({"id":"","conversationId":"c","identityAliases":["x"]})").canonicalActionId(),
      "");
  EXPECT_EQ(proposal(R"({"id":" p ","conversationId":"c"})").canonicalActionId(), "p");
}

// The input has neither action id nor aliases, so both encoded values are computed from the id. A
// missing approval mode is written as null.
TEST(RivuPlanProposalTest, EncodesDerivedIdentities) {
  const Value encoded = proposal(R"({"id":"p","conversationId":"c"})").toMap();
  EXPECT_EQ(encoded["canonicalActionId"], "p");
  EXPECT_EQ(encoded["canonicalTicketIds"], Value::array());
  EXPECT_EQ(encoded["identityAliases"], parseJson(R"(["p"])"));
  EXPECT_TRUE(encoded["approvalMode"].is_null());
}

TEST(RivuPlanProposalTest, CopyWith) {
  const RivuPlanProposal p = proposal(
      R"({"id":"p","conversationId":"c","identityAliases":["old","planner-request-generation-alias-1"]})");
  const RivuPlanProposal copy = p.copyWith({.id = "q", .status = RivuPlanProposalStatus::accepted});
  EXPECT_EQ(copy.id, "q");
  EXPECT_EQ(copy.status, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(copy.canonicalTicketIds, Texts{});
  // The copy stores the cleaned list of the original, so the former id "p" survives as an alias
  // and the request generation alias is gone. Reading the list then puts the new id "q" in front.
  EXPECT_EQ(copy.storedIdentityAliases, (Texts{"p", "old"}));
  EXPECT_EQ(copy.identityAliases(), (Texts{"q", "p", "old"}));
  // Aliases that are passed in replace the earlier ones, so "old" is not carried over, but the id
  // is still added in front.
  const RivuPlanProposal withTickets =
      p.copyWith({.canonicalTicketIds = Texts{"t"}, .identityAliases = Texts{"z"}});
  EXPECT_EQ(withTickets.canonicalTicketIds, Texts{"t"});
  EXPECT_EQ(withTickets.identityAliases(), (Texts{"p", "z"}));
}

}  // namespace
}  // namespace trevix

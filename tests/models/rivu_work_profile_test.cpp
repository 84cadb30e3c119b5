/*
 * Checks two kinds of work configuration: the profile that assigns a model and reasoning level to
 * each backend and tier, and the organization policy on merging and consent. Profile keys are
 * normalised both when a map is decoded and when an assignment is looked up or changed, so
 * spelling variants meet at one entry. Changes return a new profile and leave the source as it
 * was. Many expectations compare JSON text, which makes key order part of the check, although
 * equality and hashing ignore it. The policy tests run tables of JSON inputs against the answers
 * derived from them.
 */
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_ticket_work_profile.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;
using testing::roundTripCaseWith;

// Each case brings its own decode-and-encode function. The tier assignment needs one because
// tryFromMap returns an optional; dereferencing it relies on the sample having both model and
// reasoning.
INSTANTIATE_TEST_SUITE_P(
    WorkProfiles, RecordRoundTrip,
    ::testing::Values(
        roundTripCaseWith("work profile",
                          parseJson(R"({"codex":{"simple":{"model":"a","reasoning":"low"}},)"
                                    R"("claude":{"complex":{"model":"b","reasoning":"high"},)"
                                    R"("normal":{"model":"c","reasoning":"medium"}}})"),
                          [](const Value& map) {
                            return RivuTicketWorkProfile::fromMap(map).toMap();
                          }),
        roundTripCaseWith("empty work profile", Value::object(),
                          [](const Value& map) {
                            return RivuTicketWorkProfile::fromMap(map).toMap();
                          }),
        roundTripCaseWith("tier assignment", parseJson(R"({"model":"m","reasoning":"r"})"),
                          [](const Value& map) {
                            return RivuWorkTierAssignment::tryFromMap(map)->toMap();
                          })),
    roundTripCaseName);

RivuTicketWorkProfile profile(const char* json) {
  return RivuTicketWorkProfile::fromMap(parseJson(json));
}

// Keys are trimmed and lowercased, so " Claude " and "NORMAL" are stored as "claude" and "normal".
// The model is trimmed as well, and lookups apply the same rule to their arguments.
TEST(RivuTicketWorkProfileTest, NormalisesKeysAndFindsAssignments) {
  const RivuTicketWorkProfile p =
      profile(R"({" Claude ":{"NORMAL":{"model":" opus ","reasoning":"high"}}})");
  EXPECT_EQ(toJson(p.toMap()), R"({"claude":{"normal":{"model":"opus","reasoning":"high"}}})");
  const auto found = p.assignmentFor("CLAUDE", " normal");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->toString(), "RivuWorkTierAssignment(opus, high)");
  EXPECT_EQ(p.assignmentFor("codex", "normal"), std::nullopt);
}

// An assignment needs a non-blank model and reasoning, both text. "codex" loses its first tier to
// a blank model and its second to a numeric reasoning, and then disappears because nothing is left
// in it. Blank tier or backend names are dropped too.
TEST(RivuTicketWorkProfileTest, DropsIncompleteAssignmentsAndEmptyBackends) {
  const RivuTicketWorkProfile p = profile(
      R"({"codex":{"simple":{"model":" ","reasoning":"low"},"normal":{"model":"m","reasoning":3}},
          "claude":{"complex":{"model":"m","reasoning":"r"},"  ":{"model":"x","reasoning":"y"}},
          "":{"simple":{"model":"m","reasoning":"r"}},"other":"text"})");
  EXPECT_EQ(toJson(p.toMap()), R"({"claude":{"complex":{"model":"m","reasoning":"r"}}})");
  // Input that is not an object gives an empty profile instead of an error.
  EXPECT_TRUE(profile("[1]").isEmpty());
  EXPECT_TRUE(profile("null").toMap().empty());
}

// Normalising can make two keys equal. "Codex" then replaces the whole earlier "codex" entry
// without merging tiers, so only "complex" remains, yet it keeps its place ahead of "claude".
TEST(RivuTicketWorkProfileTest, LaterDuplicateKeysReplaceInTheirFirstPosition) {
  const RivuTicketWorkProfile p = profile(
      R"({"codex":{"simple":{"model":"a","reasoning":"r"},"normal":{"model":"n","reasoning":"r"},
                   "SIMPLE":{"model":"b","reasoning":"r"}},
          "claude":{"simple":{"model":"c","reasoning":"r"}},
          "Codex":{"complex":{"model":"d","reasoning":"r"}}})");
  EXPECT_EQ(toJson(p.toMap()), R"({"codex":{"complex":{"model":"d","reasoning":"r"}},)"
                               R"("claude":{"simple":{"model":"c","reasoning":"r"}}})");
  // The same rule one level down: "SIMPLE" replaces model a with b, and "simple" still comes
  // before "normal".
  const RivuTicketWorkProfile q = profile(
      R"({"codex":{"simple":{"model":"a","reasoning":"r"},"normal":{"model":"n","reasoning":"r"},
                   "SIMPLE":{"model":"b","reasoning":"r"}}})");
  EXPECT_EQ(toJson(q.toMap()), R"({"codex":{"simple":{"model":"b","reasoning":"r"},)"
                               R"("normal":{"model":"n","reasoning":"r"}}})");
}

// Passing an assignment sets it and passing nullopt removes it. The source profile must stay
// unchanged, which the lookup on p confirms.
TEST(RivuTicketWorkProfileTest, WithAssignmentCopies) {
  const RivuTicketWorkProfile p = profile(R"({"codex":{"simple":{"model":"a","reasoning":"r"}}})");
  const RivuTicketWorkProfile added =
      p.withAssignment(RivuWorkTierAssignment{.model = "m", .reasoning = "high"}, " Claude", "X");
  EXPECT_EQ(added.assignmentFor("claude", "x")->model, "m");
  EXPECT_EQ(p.assignmentFor("claude", "x"), std::nullopt);
  // Removing the last tier of "codex" removes the backend as well, so no empty object is written.
  const RivuTicketWorkProfile removed = added.withAssignment(std::nullopt, "codex", "simple");
  EXPECT_EQ(toJson(removed.toMap()), R"({"claude":{"x":{"model":"m","reasoning":"high"}}})");
  // Removing something that was never there gives an equal profile and no error.
  EXPECT_EQ(removed.withAssignment(std::nullopt, "nobody", "none"), removed);
}

// Profiles a and b list the same assignments in different order. Equal objects must hash alike, so
// the hash may not depend on position.
TEST(RivuTicketWorkProfileTest, EqualityAndHashIgnoreOrder) {
  const RivuTicketWorkProfile a = profile(
      R"({"codex":{"simple":{"model":"a","reasoning":"r"},"normal":{"model":"b","reasoning":"r"}},
          "claude":{"simple":{"model":"c","reasoning":"r"}}})");
  const RivuTicketWorkProfile b = profile(
      R"({"claude":{"simple":{"model":"c","reasoning":"r"}},
          "codex":{"normal":{"model":"b","reasoning":"r"},"simple":{"model":"a","reasoning":"r"}}})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // Swaps the models of the two tiers. The same words occur as in a, so a hash that mixed keys and
  // models without tying them together would collide here.
  const RivuTicketWorkProfile c = profile(
      R"({"claude":{"simple":{"model":"c","reasoning":"r"}},
          "codex":{"normal":{"model":"a","reasoning":"r"},"simple":{"model":"b","reasoning":"r"}}})");
  EXPECT_FALSE(a == c);
  EXPECT_NE(a.hash(), c.hash());
  // A set declared without a hasher needs std::hash for the assignment type; the lookup uses a
  // separate but equal object.
  std::unordered_set<RivuWorkTierAssignment> set;
  set.insert(RivuWorkTierAssignment{.model = "m", .reasoning = "r"});
  EXPECT_EQ(set.count(RivuWorkTierAssignment{.model = "m", .reasoning = "r"}), 1u);
  EXPECT_FALSE(RivuWorkTierAssignment::tryFromMap(Value("x")).has_value());
}

// Consent is current when it is accepted for the required version. A refusal of that version is
// also a decision, so nothing more is asked; an acceptance of another version, such as "v0",
// counts as neither.
TEST(RivuOrganizationWorkPolicyTest, ConsentRules) {
  const struct {
    const char* json;
    bool current;
    bool decided;
  } cases[] = {
      {R"({})", false, false},
      {R"({"automaticMergeConsent":{"status":"accepted","version":"automatic-merge-v1"}})", true,
       true},
      {R"({"automaticMergeConsent":{"status":"accepted","version":"v0"}})", false, false},
      {R"({"automaticMergeConsent":{"status":"declined","version":"automatic-merge-v1"}})", false,
       true},
      {R"({"requiredAutomaticMergeConsentVersion":"v2",
           "automaticMergeConsent":{"status":"accepted","version":"v2"}})",
       true, true},
      {R"({"automaticMergeConsentStatus":"accepted",
           "automaticMergeConsentVersion":"automatic-merge-v1"})",
       true, true},
      {R"({"automaticMergeConsent":"accepted"})", false, false},
  };
  // Requiring consent is the exact opposite of having decided, so the table needs no third column.
  for (const auto& c : cases) {
    const auto policy = RivuOrganizationWorkPolicy::fromMap(parseJson(c.json));
    EXPECT_EQ(policy.hasCurrentAutomaticMergeConsent(), c.current) << c.json;
    EXPECT_EQ(policy.hasCurrentMergePolicyDecision(), c.decided) << c.json;
    EXPECT_EQ(policy.requiresAutomaticMergeConsent(), !c.decided) << c.json;
  }
  // The flat key's presence is enough to create a consent object, even with null in it; its status
  // is then unresolved. The pointer is asserted first because the next line dereferences it.
  const auto flatNull =
      RivuOrganizationWorkPolicy::fromMap(parseJson(R"({"automaticMergeConsentStatus":null})"));
  ASSERT_NE(flatNull.automaticMergeConsent, nullptr);
  EXPECT_EQ(flatNull.automaticMergeConsent->status, RivuAutomaticMergeConsentStatus::unresolved);
  EXPECT_EQ(
      RivuOrganizationWorkPolicy::fromMap(Value::object()).requiredAutomaticMergeConsentVersion,
      "automatic-merge-v1");
}

// An automatic ticket policy overrides a stricter quick-fix setting. Under a "review" ticket
// policy the quick-fix setting decides, and without one review applies. A null ticket policy means
// review, whereas a missing key means automatic.
TEST(RivuOrganizationWorkPolicyTest, QuickFixPolicy) {
  const std::pair<const char*, RivuMergePolicy> cases[] = {
      {R"({})", RivuMergePolicy::automatic},
      {R"({"ticketMergePolicy":"automatic","mainChatQuickFixMergePolicy":"review"})",
       RivuMergePolicy::automatic},
      {R"({"ticketMergePolicy":"review"})", RivuMergePolicy::review},
      {R"({"ticketMergePolicy":null})", RivuMergePolicy::review},
      {R"({"ticketMergePolicy":"review","mainChatQuickFixMergePolicy":"auto"})",
       RivuMergePolicy::automatic},
  };
  for (const auto& [json, policy] : cases) {
    EXPECT_EQ(
        RivuOrganizationWorkPolicy::fromMap(parseJson(json)).resolvedMainChatQuickFixMergePolicy(),
        policy)
        << json;
  }
  // Unknown or null policies are tolerated, but an identifier of the wrong type is an error.
  EXPECT_THROW(RivuOrganizationWorkPolicy::fromMap(parseJson(R"({"organizationId":1})")),
               RecordDecodeError);
}

}  // namespace
}  // namespace trevix

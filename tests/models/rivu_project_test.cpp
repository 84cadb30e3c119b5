/*
 * Pins how projects, organizations and memberships are decoded, and which values stand in for
 * absent or unusable input. A project goes from a map through fromMap into typed fields and back
 * through toMap, and some fields come out differently from how they went in, such as the derived
 * colour key. Fields differ in strictness: some throw RecordDecodeError on a wrong type, others
 * quietly fall back. New fields need a decision on that, and a case here to hold it.
 */
#include "models/rivu_project.h"
#include "base/field_reader.h"

#include "models/rivu_membership.h"
#include "models/rivu_organization.h"
#include "models/rivu_project_defaults.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// Many values differ on purpose from the defaults checked below: paused instead of running,
// working instead of idle, skipReviews true and autoUpdatePreviews false. A field lost in decoding
// would come back as its default and not as the value given here.
Value projectSample() {
  return parseJson(R"({"id":"p1","name":"App","repoPath":".","baseBranch":"main",
    "branchPrefix":"rivu/","designUrl":"https://design","ticketPrefix":"APP","subtitle":"acme/app",
    "description":"d","iconKey":"catalog:material:star","colorKey":"violet","technology":"flutter",
    "createdAtIso8601":"2026-01-01T00:00:00.000Z","executionMode":"paused","workModel":"m",
    "workReasoningEffort":"high","workServiceTier":null,"agentBackend":"claude",
    "codexBackendEnabled":false,"claudeBackendEnabled":null,"agentBackendReservePercent":1015030,
    "skipReviews":true,"autoUpdatePreviews":false,"notificationsEnabled":false,
    "activityState":"working","activityUpdatedAtIso8601":"a","completedAtIso8601":"b",
    "completionSeenAtIso8601":"c","notificationPreference":"always","updatedAtIso8601":"u",
    "recentActivityAtIso8601":"2026-01-03T00:00:00.000Z",
    "latestNotification":{"id":"n1","title":"t","body":"b","createdAtIso8601":"c",
      "projectId":"p1","conversationId":"manager","messageId":"m","ticketId":null,"route":""}})");
}

}  // namespace

namespace testing {
// The default project is encoded once before it enters the suite, because an empty map gains keys
// on its first encoding and could not come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Projects, RecordRoundTrip,
    ::testing::Values(testing::roundTripCase<RivuProject>("project", projectSample()),
                      testing::roundTripCase<RivuProject>(
                          "default project", RivuProject::fromMap(Value::object()).toMap())),
    testing::roundTripCaseName);
}  // namespace testing

namespace {

// The hash starts at zero and does hash * 31 + unit for each UTF-16 unit, kept to 31 bits. For
// "abc" that is 97 * 961 + 98 * 31 + 99 = 96354. For "p1-App" the sum reaches 3253124085, and
// dropping the top bit leaves 1105640437. Hashing UTF-8 bytes instead would change the colour of
// names outside ASCII.
TEST(RivuProjectDefaultsTest, ColorKeyHashesUtf16Units) {
  const struct {
    const char* seed;
    const char* key;
  } cases[] = {
      {"-", "blue"},              // hash 45
      {"abc", "amber"},           // hash 96354
      {"p1-App", "pink"},         // hash 1105640437
      {"-\U0001F600", "violet"},  // a surrogate pair counts as two units: hash 1816144
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(RivuProjectDefaults::colorKey(c.seed), c.key);
  }
}

// The result is trimmed, and blank text or a value that is not a string gives nullopt, so callers
// can use it on fields that must not make a decode fail.
TEST(RivuProjectDefaultsTest, NullableStringNeverFails) {
  EXPECT_EQ(RivuProjectDefaults::nullableString(Value("  x ")), "x");
  EXPECT_EQ(RivuProjectDefaults::nullableString(Value("   ")), std::nullopt);
  EXPECT_EQ(RivuProjectDefaults::nullableString(Value(42)), std::nullopt);
  EXPECT_EQ(RivuProjectDefaults::nullableString(Value::object()), std::nullopt);
}

TEST(RivuProjectTest, DefaultsFromAnEmptyMap) {
  const auto project = RivuProject::fromMap(Value::object());
  // With id and name both empty the seed is just "-", which hashes to blue.
  EXPECT_EQ(project.colorKey, "blue");
  EXPECT_EQ(project.ticketPrefix, "RIVU");
  EXPECT_EQ(project.iconKey, "catalog:material:rivu_rounded");
  EXPECT_EQ(project.executionMode, RivuExecutionMode::running);
  EXPECT_TRUE(project.autoUpdatePreviews);
  EXPECT_FALSE(project.skipReviews);
  EXPECT_FALSE(project.notificationsEnabled.has_value());
  EXPECT_EQ(project.notificationPreference, RivuNotificationPreference::perTicket);
  EXPECT_EQ(project.latestNotification, nullptr);

  // Encoding settles the unset notificationsEnabled to true, so the absent state does not survive
  // a round trip. The two optional keys checked next are left out of the map entirely, not written
  // as null.
  const Value encoded = project.toMap();
  EXPECT_EQ(encoded["notificationsEnabled"], true);
  EXPECT_FALSE(encoded.contains("recentActivityAtIso8601"));
  EXPECT_FALSE(encoded.contains("latestNotification"));
  EXPECT_EQ(RivuProject::fromMap(encoded).notificationsEnabled, true);
}

TEST(RivuProjectTest, FieldTraps) {
  const auto colour = [](Value map) { return RivuProject::fromMap(map).colorKey; };
  // A blank colour counts as absent and is derived from the seed, while a stored one is only
  // trimmed.
  EXPECT_EQ(colour({{"colorKey", "   "}}), "blue");
  EXPECT_EQ(colour({{"colorKey", " teal "}}), "teal");
  // The seed is the id, a dash and the name: "p1-App", the pink row of the hash table above.
  EXPECT_EQ(colour({{"id", "p1"}, {"name", "App"}}), "pink");
  // The derived key is stored, so a later rename keeps the colour.
  Value renamed = RivuProject::fromMap({{"id", "p1"}, {"name", "App"}}).toMap();
  renamed["name"] = "abc";
  EXPECT_EQ(colour(renamed), "pink");

  EXPECT_EQ(RivuProject::fromMap({{"ticketPrefix", nullptr}}).ticketPrefix, "RIVU");
  // Only absent or null brings the default prefix; an empty prefix is kept.
  EXPECT_EQ(RivuProject::fromMap({{"ticketPrefix", ""}}).ticketPrefix, "");
  // iconKey falls back on a wrong type, whereas name on the next line throws.
  EXPECT_EQ(RivuProject::fromMap({{"iconKey", 42}}).iconKey, "catalog:material:rivu_rounded");
  EXPECT_THROW(RivuProject::fromMap({{"name", 42}}), RecordDecodeError);
  // Fractions are cut off, not rounded: 12.7 becomes 12.
  EXPECT_EQ(RivuProject::fromMap({{"agentBackendReservePercent", 12.7}}).agentBackendReservePercent,
            12);
  EXPECT_EQ(RivuProject::fromMap({{"executionMode", "sleeping"}}).executionMode,
            RivuExecutionMode::running);
  // Enum names match by exact case, so "Working" is unknown and becomes idle without an error.
  EXPECT_EQ(RivuProject::fromMap({{"activityState", "Working"}}).activityState,
            RivuProjectActivityState::idle);
  EXPECT_EQ(RivuProject::fromMap({{"recentActivityAtIso8601", "  "}}).recentActivityAtIso8601,
            std::nullopt);
  // A notification that is not an object is dropped, but one that is an object is decoded
  // strictly, so a bad ticketId inside it fails the whole project, as the last check shows.
  EXPECT_EQ(RivuProject::fromMap({{"latestNotification", "text"}}).latestNotification, nullptr);
  EXPECT_EQ(RivuProject::fromMap({{"workModel", 3}}).workModel, std::nullopt);
  // The types of these two website keys are not checked, unlike previewUrl and
  // supportsDesktopWidePreview below.
  EXPECT_NO_THROW(RivuProject::fromMap({{"websiteUrl", 3}, {"websiteSourcePath", false}}));
  EXPECT_THROW(RivuProject::fromMap({{"previewUrl", 3}}), RecordDecodeError);
  EXPECT_THROW(RivuProject::fromMap({{"supportsDesktopWidePreview", "yes"}}), RecordDecodeError);
  EXPECT_THROW(RivuProject::fromMap({{"skipReviews", "true"}}), RecordDecodeError);
  EXPECT_THROW(RivuProject::fromMap(parseJson(R"({"latestNotification":{"ticketId":7}})")),
               RecordDecodeError);
}

TEST(RivuProjectTest, UnseenCompletion) {
  const auto project = [](const char* completed, const char* seen) {
    return RivuProject::fromMap(
        {{"completedAtIso8601", completed}, {"completionSeenAtIso8601", seen}});
  };
  EXPECT_TRUE(project("2026-01-02T00:00:00Z", "").hasUnseenCompletion());
  EXPECT_FALSE(project("2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z").hasUnseenCompletion());
  // Times are compared as instants, not as text: 01:00 at +01:00 is midnight UTC, equal to the
  // completion, and equal counts as seen.
  EXPECT_FALSE(project("2026-01-02T00:00:00Z", "2026-01-02T01:00:00+01:00").hasUnseenCompletion());
  EXPECT_TRUE(project("2026-01-02T00:00:01Z", "2026-01-02T00:00:00Z").hasUnseenCompletion());
  EXPECT_FALSE(project("", "").hasUnseenCompletion());
  // A completion time that cannot be parsed counts as no completion.
  EXPECT_FALSE(project("soon", "").hasUnseenCompletion());
}

TEST(RivuProjectTest, SortOrderFromName) {
  EXPECT_EQ(projectSortOrderFromName("lastMessaged"), RivuProjectSortOrder::lastMessaged);
  // Names match by exact case, and anything unknown or absent sorts by name.
  EXPECT_EQ(projectSortOrderFromName("LastMessaged"), RivuProjectSortOrder::name);
  EXPECT_EQ(projectSortOrderFromName(std::nullopt), RivuProjectSortOrder::name);
}

TEST(RivuOrganizationTest, DecodesAndChecksIgnoredKeys) {
  const auto organization = RivuOrganization::fromMap(
      {{"id", "o1"}, {"name", "Acme"}, {"slug", "acme"}, {"personalForAccountId", "a1"}});
  EXPECT_EQ(organization.id, "o1");
  EXPECT_EQ(organization.personalForAccountId, "a1");
  EXPECT_FALSE(RivuOrganization::fromMap(Value::object()).personalForAccountId.has_value());
  EXPECT_THROW(RivuOrganization::fromMap({{"slug", 1}}), RecordDecodeError);
  // A wrong type under archivedAtIso8601 still fails the decode, so bad data is not passed over
  // silently.
  EXPECT_THROW(RivuOrganization::fromMap({{"archivedAtIso8601", true}}), RecordDecodeError);
}

TEST(RivuMembershipTest, ActiveUnlessRevoked) {
  EXPECT_TRUE(RivuMembership::fromMap(Value::object()).isActive());
  EXPECT_TRUE(RivuMembership::fromMap({{"revokedAtIso8601", ""}}).isActive());
  // Any non-empty text revokes; it need not be a valid time. Absent and empty both leave the
  // membership active.
  EXPECT_FALSE(RivuMembership::fromMap({{"revokedAtIso8601", "x"}}).isActive());
  // A role of the wrong type is tolerated, while accountId and revokedAtIso8601 must be strings.
  EXPECT_NO_THROW(RivuMembership::fromMap({{"role", 5}}));
  EXPECT_THROW(RivuMembership::fromMap({{"accountId", 5}}), RecordDecodeError);
  EXPECT_THROW(RivuMembership::fromMap({{"revokedAtIso8601", 5}}), RecordDecodeError);
}

}  // namespace
}  // namespace trevix

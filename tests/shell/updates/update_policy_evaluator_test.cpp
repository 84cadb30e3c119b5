/*
 * Checks how an update policy is applied to a running build: which requirement it gets, whether a
 * build number lies below a minimum, and whether the release Sparkle picked is the one the policy
 * names. Each test walks a table of cases. The helpers supply a policy and a snapshot that share
 * one feed, and a row's changes are laid over the policy before it is parsed.
 */
#include "shell/updates/update_policy_evaluator.h"

#include "base/value.h"
#include "models/rivu_app_release_policy.h"
#include "shell/updates/update_snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

const std::string kFeed = "https://updates.example.com/appcast.xml";
// Passed in as the current time, so results do not depend on the day of the run. Of the mandatory
// times in the table, 2026-02-01 has passed and 2026-04-01 is still ahead.
const Instant kNow = *parseIso8601("2026-03-01T12:00:00Z");

// A stable direct macOS policy for 2.0.0 build 12, changed by `changes`.
RivuAppReleasePolicy policyWith(const Value& changes = Value::object()) {
  Value map = {{"id", "macos-stable"},     {"platform", "macos"},
               {"channel", "stable"},      {"distribution", "direct"},
               {"latestVersion", "2.0.0"}, {"latestBuildNumber", "12"},
               {"updateFeedUrl", kFeed},   {"updatedAtIso8601", "2026-03-01T00:00:00Z"}};
  for (const auto& [key, value] : changes.items()) {
    // A null removes the key, which is how a case gets a policy without a build or a feed, while
    // an empty string stays in the map as a blank value. Anything else replaces the default or
    // adds a key the baseline lacks, such as mandatoryAtIso8601.
    if (value.is_null()) {
      map.erase(key);
    } else {
      map[key] = value;
    }
  }
  return RivuAppReleasePolicy::fromMap(map);
}

// Leaves the fields of a selected release untouched; the release test fills them in on top of
// this.
UpdateSnapshot running(std::string version, std::string build) {
  UpdateSnapshot snapshot;
  snapshot.bridgeAvailable = true;
  snapshot.currentVersion = std::move(version);
  snapshot.currentBuildNumber = std::move(build);
  snapshot.feedUrl = kFeed;
  return snapshot;
}

TEST(UpdatePolicyEvaluatorTest, EvaluatesTheRequirementOfThisBuild) {
  const struct {
    std::string name;
    Value changes;
    std::string version;
    std::string build;
    UpdateRequirement requirement;
  } cases[] = {
      {"up to date", {}, "2.0.0", "12", UpdateRequirement::none},
      {"newer version", {}, "1.9.0", "40", UpdateRequirement::standard},
      {"newer build", {}, "2.0.0", "11", UpdateRequirement::standard},
      {"build not a number", {}, "2.0.0", "eleven", UpdateRequirement::none},
      {"latest build not a number",
       {{"latestBuildNumber", "x"}},
       "2.0.0",
       "11",
       UpdateRequirement::none},
      {"running a newer build", {}, "2.1.0", "1", UpdateRequirement::none},
      {"no current version", {}, "", "", UpdateRequirement::standard},
      {"no latest version", {{"latestVersion", ""}}, "1.0.0", "1", UpdateRequirement::none},
      {"other platform", {{"platform", "windows"}}, "1.0.0", "1", UpdateRequirement::none},
      {"other distribution", {{"distribution", "store"}}, "1.0.0", "1", UpdateRequirement::none},
      {"mandatory time passed",
       {{"mandatoryAtIso8601", "2026-02-01T00:00:00Z"}},
       "1.9.0",
       "1",
       UpdateRequirement::required},
      {"mandatory time ahead",
       {{"mandatoryAtIso8601", "2026-04-01T00:00:00Z"}},
       "1.9.0",
       "1",
       UpdateRequirement::standard},
      {"required without a time",
       {{"requirement", "required"}},
       "1.9.0",
       "1",
       UpdateRequirement::required},
      {"standard despite a past time",
       {{"requirement", "standard"}, {"mandatoryAtIso8601", "2026-02-01T00:00:00Z"}},
       "1.9.0",
       "1",
       UpdateRequirement::standard},
      {"below the minimum version",
       {{"minimumSupportedVersion", "1.5.0"}},
       "1.4.9",
       "99",
       UpdateRequirement::incompatible},
      {"minimum with no current version",
       {{"minimumSupportedVersion", "1.5.0"}},
       "",
       "",
       UpdateRequirement::incompatible},
      {"below the minimum build",
       {{"minimumSupportedVersion", "1.4.0"}, {"minimumSupportedBuildNumber", "8"}},
       "1.4.0",
       "7",
       UpdateRequirement::incompatible},
      {"minimum build not a number",
       {{"minimumSupportedVersion", "1.4.0"}, {"minimumSupportedBuildNumber", "x"}},
       "1.4.0",
       "7",
       UpdateRequirement::standard},
      {"minimum without identifiers",
       {{"minimumSupportedVersion", "-"}},
       "1.0.0",
       "1",
       UpdateRequirement::standard},
  };
  for (const auto& c : cases) {
    // Does not stop at a failure, so one bad row cannot hide the others; the name tells which row
    // it was.
    EXPECT_EQ(
        UpdatePolicyEvaluator::evaluate(running(c.version, c.build), kNow, policyWith(c.changes)),
        c.requirement)
        << c.name;
  }
}

// An unreadable or empty current build counts as below a readable minimum, while an unreadable or
// absent minimum rules nothing out: x is below 8, but 7 is not below x. The last pair starts at 2
// to the power 64, one more than an unsigned 64-bit integer holds, so the comparison cannot rest
// on such a type.
TEST(UpdatePolicyEvaluatorTest, ComparesBuildNumbers) {
  const struct {
    std::string current;
    std::optional<std::string> minimum;
    bool below;
  } cases[] = {
      {"7", "8", true},  {"8", "8", false},
      {"9", "8", false}, {"x", "8", true},
      {"7", "x", false}, {"7", std::nullopt, false},
      {"", "8", true},   {"18446744073709551616", "18446744073709551617", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdatePolicyEvaluator::isBuildBelow(c.current, c.minimum), c.below)
        << c.current << " against " << c.minimum.value_or("(absent)");
  }
}

// A mismatch comes back as its exact sentence and a match as no value, so rewording a message
// breaks these rows. Versions compare by meaning, so v2.0 matches 2.0.0, and padding or letter
// case does not matter. A policy without a build or feed matches no release.
TEST(UpdatePolicyEvaluatorTest, AcceptsOnlyTheReleaseThePolicyNames) {
  const std::string noItem = "Sparkle has not selected a release item.";
  const std::string version = "Sparkle selected a release version that does not match policy.";
  const std::string build = "Sparkle selected a release build that does not match policy.";
  const std::string configured = "Sparkle is configured for a different release channel.";
  const std::string selected = "Sparkle selected an update from a different release channel.";
  const std::string feed = "Sparkle selected an update from a feed that does not match policy.";
  // The snapshot's own channel keeps its default, which the matching row accepts for a stable
  // policy.
  const auto selecting = [](std::optional<std::string> updateVersion,
                            std::optional<std::string> updateBuild,
                            std::optional<std::string> updateChannel) {
    UpdateSnapshot snapshot = running("1.9.0", "10");
    snapshot.updateVersion = std::move(updateVersion);
    snapshot.updateBuildNumber = std::move(updateBuild);
    snapshot.updateChannel = std::move(updateChannel);
    return snapshot;
  };
  const struct {
    std::string name;
    UpdateSnapshot snapshot;
    Value changes;
    std::optional<std::string> reason;
  } cases[] = {
      {"matching", selecting("2.0.0", "12", "stable"), {}, std::nullopt},
      {"matching with other spellings",
       selecting("v2.0", " 12 ", " Stable "),
       {{"channel", "STABLE"}},
       std::nullopt},
      {"nothing selected", selecting(std::nullopt, "12", "stable"), {}, noItem},
      {"blank build", selecting("2.0.0", "  ", "stable"), {}, noItem},
      {"other version", selecting("2.0.1", "12", "stable"), {}, version},
      {"version without identifiers", selecting("-", "12", "stable"), {}, version},
      {"other build", selecting("2.0.0", "13", "stable"), {}, build},
      {"build not a number", selecting("2.0.0", "twelve", "stable"), {}, build},
      {"policy build absent",
       selecting("2.0.0", "12", "stable"),
       {{"latestBuildNumber", nullptr}},
       build},
      {"configured for beta",
       [&] {
         UpdateSnapshot s = selecting("2.0.0", "12", "stable");
         // This is the channel the updater is configured for, while updateChannel belongs to the
         // picked item. The item stays on stable here, so the two channel messages are told apart.
         s.channel = UpdateChannel::beta;
         return s;
       }(),
       {},
       configured},
      {"item from beta", selecting("2.0.0", "12", "beta"), {}, selected},
      {"item without a channel", selecting("2.0.0", "12", std::nullopt), {}, selected},
      {"plain HTTP feed",
       selecting("2.0.0", "12", "stable"),
       {{"updateFeedUrl", "http://updates.example.com/appcast.xml"}},
       feed},
      {"no policy feed", selecting("2.0.0", "12", "stable"), {{"updateFeedUrl", nullptr}}, feed},
      {"other native feed",
       [&] {
         UpdateSnapshot s = selecting("2.0.0", "12", "stable");
         s.feedUrl = "https://mirror.example.com/appcast.xml";
         return s;
       }(),
       {},
       feed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdatePolicyEvaluator::selectedReleaseMismatch(c.snapshot, policyWith(c.changes)),
              c.reason)
        << c.name;
  }
}

}  // namespace
}  // namespace trevix

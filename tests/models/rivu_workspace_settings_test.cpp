/*
 * Checks workspace settings from decoding through derived answers to copying. Defaults and a full
 * sample must survive encoding unchanged, and wrong input is either replaced by a default or
 * rejected, depending on the field. The backend tests resolve loose names to "codex" or "claude"
 * and treat unknown names as "codex". One stored integer can carry a reserve percentage for each
 * backend, so reading it requires the backend's name.
 */
#include "models/rivu_workspace_settings.h"
#include "base/field_reader.h"

#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

RivuWorkspaceSettings settings(Value map) {
  return RivuWorkspaceSettings::fromMap(map);
}

}  // namespace

namespace testing {
// The reserve value in the full sample is in packed form, and encoding must return that raw
// number, not one backend's share.
INSTANTIATE_TEST_SUITE_P(
    WorkspaceSettings, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuWorkspaceSettings>(
            "default settings", RivuWorkspaceSettings::fromMap(Value::object()).toMap()),
        roundTripCase<RivuWorkspaceSettings>(
            "settings", parseJson(R"({"notificationPreference":"always","skipReviews":true,
              "workModel":"gpt-5","workReasoningEffort":"high","workServiceTier":null,
              "agentBackend":"claude","codexBackendEnabled":false,"claudeBackendEnabled":null,
              "agentBackendReservePercent":1015030,"managerChatMayUseUsageReserve":false,
              "projectSort":"lastMessaged","ticketWorkProfile":{},"updatedAtIso8601":"t"})"))),
    roundTripCaseName);
}  // namespace testing

namespace {

// The count includes keys whose value is null, such as agentBackend: unset settings are written
// out, not left out. Encoding the decoded defaults again must give the same text, key order
// included.
TEST(RivuWorkspaceSettingsTest, DefaultsHoldThirteenKeys) {
  const auto defaults = settings(Value::object());
  EXPECT_EQ(defaults.notificationPreference, RivuNotificationPreference::perTicket);
  EXPECT_FALSE(defaults.skipReviews);
  EXPECT_EQ(defaults.projectSort, RivuProjectSortOrder::name);
  EXPECT_TRUE(defaults.ticketWorkProfile.isEmpty());
  const Value encoded = defaults.toMap();
  EXPECT_EQ(encoded.size(), 13u);
  EXPECT_TRUE(encoded["agentBackend"].is_null());
  EXPECT_EQ(encoded["projectSort"], "name");
  EXPECT_EQ(toJson(settings(encoded).toMap()), toJson(encoded));
}

// Tolerance varies by field. An unknown sort name, even one differing in case alone, falls back to
// name order, but a number there throws. A number as workModel is just ignored.
TEST(RivuWorkspaceSettingsTest, FieldTraps) {
  EXPECT_EQ(settings({{"projectSort", "lastMessaged"}}).projectSort,
            RivuProjectSortOrder::lastMessaged);
  EXPECT_EQ(settings({{"projectSort", "LastMessaged"}}).projectSort, RivuProjectSortOrder::name);
  EXPECT_THROW(settings({{"projectSort", 1}}), RecordDecodeError);
  EXPECT_EQ(settings({{"workModel", 1}}).workModel, std::nullopt);
  EXPECT_EQ(settings({{"workModel", "  m  "}}).workModel, "m");
  EXPECT_TRUE(settings({{"ticketWorkProfile", "x"}}).ticketWorkProfile.isEmpty());
  EXPECT_THROW(settings({{"skipReviews", "no"}}), RecordDecodeError);
  // The fraction is cut off, not rounded.
  EXPECT_EQ(settings({{"agentBackendReservePercent", 12.7}}).agentBackendReservePercent, 12);
}

TEST(RivuWorkspaceSettingsTest, BackendChoice) {
  EXPECT_EQ(settings({{"agentBackend", " Claude "}}).resolvedAgentBackend(), "claude");
  EXPECT_EQ(settings({{"agentBackend", "other"}}).resolvedAgentBackend(), "codex");
  EXPECT_EQ(settings(Value::object()).resolvedAgentBackend(), "codex");

  const auto switches = settings({{"claudeBackendEnabled", false}, {"codexBackendEnabled", true}});
  EXPECT_FALSE(switches.backendEnabled("CLAUDE"));
  EXPECT_TRUE(switches.backendEnabled("codex"));
  // Unknown names follow the codex switch: on here, off in the next case. A switch that was never
  // set counts as on.
  EXPECT_TRUE(switches.backendEnabled("other"));
  const auto codexOff = settings({{"codexBackendEnabled", false}});
  EXPECT_FALSE(codexOff.backendEnabled("other"));
  EXPECT_TRUE(codexOff.backendEnabled(" claude "));
  EXPECT_TRUE(settings(Value::object()).backendEnabled("codex"));
}

TEST(RivuWorkspaceSettingsTest, ReservePercentUnpacking) {
  const auto reserve = [](std::optional<std::int64_t> value, const char* backend) {
    return RivuWorkspaceSettings::reservePercentForValue(value, backend);
  };
  // Packed values are 1,000,000 plus codex times 1000 plus claude. Here that is 1,015,030: taking
  // off the million leaves 15,030, which splits into 15 and a remainder of 30.
  const std::int64_t packed = 1'000'000 + 15 * 1000 + 30;
  EXPECT_EQ(reserve(packed, "codex"), 15);
  EXPECT_EQ(reserve(packed, " Claude "), 30);
  EXPECT_EQ(reserve(packed, "other"), 15);
  // The smallest packed value, which means zero for both backends and not a reserve of a million.
  EXPECT_EQ(reserve(1'000'000, "codex"), 0);
  EXPECT_EQ(reserve(1'000'000, "claude"), 0);
  EXPECT_EQ(reserve(20, "codex"), 20);
  EXPECT_EQ(reserve(20, "claude"), 20);
  // Anything below a million is one plain value shared by both backends, and it is returned
  // without a cap.
  EXPECT_EQ(reserve(999'999, "claude"), 999'999);
  EXPECT_EQ(reserve(std::nullopt, "codex"), std::nullopt);
  EXPECT_EQ(
      settings({{"agentBackendReservePercent", packed}}).agentBackendReservePercentFor("claude"),
      30);
}

// Fields not named in the argument keep the original's value. The designators must follow the
// declaration order of the argument's type.
TEST(RivuWorkspaceSettingsTest, CopyWithKeepsWhatIsNotGiven) {
  const auto original = settings({{"agentBackend", "codex"},
                                  {"workModel", "m"},
                                  {"skipReviews", true},
                                  {"updatedAtIso8601", "t1"}});
  const auto changed = original.copyWith({.agentBackend = "claude", .updatedAtIso8601 = "t2"});
  EXPECT_EQ(changed.agentBackend, "claude");
  EXPECT_EQ(changed.updatedAtIso8601, "t2");
  EXPECT_TRUE(changed.skipReviews);
  EXPECT_EQ(changed.workModel, "m");
  // An explicit false has to be told apart from "not given"; otherwise a flag that is on could
  // never be switched off.
  const auto reviews = original.copyWith({.skipReviews = false});
  EXPECT_FALSE(reviews.skipReviews);
  EXPECT_EQ(reviews.agentBackend, "codex");
}

}  // namespace
}  // namespace trevix

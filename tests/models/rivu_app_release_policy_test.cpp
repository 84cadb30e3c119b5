/*
 * Checks how two records turn loosely typed maps into decisions that depend on time. A release
 * policy resolves its requirement from two fields and then says whether an update is mandatory at
 * a given instant; a one-time code challenge says whether a new code may be requested. The current
 * time is passed in as an argument, so the tests can probe the exact boundary without a clock.
 */
#include "models/rivu_app_release_policy.h"
#include "base/field_reader.h"

#include "models/rivu_otp_challenge.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// The result is dereferenced unchecked, so pass only text that parses.
Instant at(const char* iso) {
  return *parseIso8601(iso);
}

TEST(RivuAppReleasePolicyTest, DefaultsAndIgnoredKeys) {
  const auto policy = RivuAppReleasePolicy::fromMap(Value::object());
  EXPECT_EQ(policy.channel, "stable");
  EXPECT_EQ(policy.distribution, "direct");
  EXPECT_EQ(policy.latestVersion, "");
  EXPECT_FALSE(policy.requirement.has_value());

  // A value of the wrong type is refused, not converted: "50" is no number and "yes" no boolean.
  EXPECT_THROW(RivuAppReleasePolicy::fromMap({{"rolloutPercentage", "50"}}), RecordDecodeError);
  EXPECT_THROW(RivuAppReleasePolicy::fromMap({{"automaticUpdates", "yes"}}), RecordDecodeError);
  EXPECT_THROW(RivuAppReleasePolicy::fromMap({{"downloadUrl", 3}}), RecordDecodeError);
  EXPECT_NO_THROW(RivuAppReleasePolicy::fromMap({{"rolloutPercentage", 12.5}}));
}

TEST(RivuAppReleasePolicyTest, ResolvedRequirement) {
  // The match is exact, so "Required" counts as unknown. The mandatory time then decides: with
  // none the result is "standard", while any text there, even the unreadable "x", gives
  // "required". An explicit "standard" wins over a time.
  const struct {
    Value map;
    const char* expected;
  } cases[] = {
      {{{"requirement", "required"}}, "required"},
      {{{"requirement", "standard"}, {"mandatoryAtIso8601", "2026-01-01T00:00:00Z"}}, "standard"},
      {{{"requirement", "Required"}}, "standard"},
      {{{"requirement", "Required"}, {"mandatoryAtIso8601", "x"}}, "required"},
      {Value::object(), "standard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toJson(c.map));
    EXPECT_EQ(RivuAppReleasePolicy::fromMap(c.map).resolvedRequirement(), c.expected);
  }
}

TEST(RivuAppReleasePolicyTest, MandatoryFromTheMandatoryInstantOn) {
  const Instant now = at("2026-03-01T12:00:00Z");
  const auto required = [](const char* mandatoryAt) {
    return RivuAppReleasePolicy::fromMap(
        {{"requirement", "required"}, {"mandatoryAtIso8601", mandatoryAt}});
  };
  // A required update whose time cannot be read is mandatory at once, just like one with no time
  // at all.
  EXPECT_TRUE(required("not a time").isMandatoryAt(now));
  EXPECT_TRUE(required("2026-03-01T12:00:00Z").isMandatoryAt(now));
  // 13:00 at an offset of +01:00 is 12:00 UTC, the same instant as now. The boundary itself counts
  // as mandatory, while one millisecond before it does not.
  EXPECT_TRUE(required("2026-03-01T13:00:00+01:00").isMandatoryAt(now));
  EXPECT_FALSE(required("2026-03-01T12:00:00.001Z").isMandatoryAt(now));
  EXPECT_TRUE(RivuAppReleasePolicy::fromMap({{"requirement", "required"}}).isMandatoryAt(now));
  // A null time is treated as absent, so the requirement falls back to "standard".
  EXPECT_FALSE(RivuAppReleasePolicy::fromMap({{"mandatoryAtIso8601", nullptr}}).isMandatoryAt(now));
  // Even a time long past does not make a "standard" update mandatory.
  EXPECT_FALSE(RivuAppReleasePolicy::fromMap(
                   {{"requirement", "standard"}, {"mandatoryAtIso8601", "2020-01-01T00:00:00Z"}})
                   .isMandatoryAt(now));
}

TEST(RivuOtpChallengeTest, ResendKeysAndTimes) {
  const auto legacy = RivuOtpChallenge::fromMap(
      {{"challengeId", "c1"}, {"resendAvailableAt", "2026-03-01T12:00:00Z"}});
  EXPECT_EQ(legacy.resendAvailableAtIso8601, "2026-03-01T12:00:00Z");
  // The key ending in Iso8601 wins when both are present, but a null there lets the older key
  // through.
  const auto both = RivuOtpChallenge::fromMap({{"resendAvailableAtIso8601", "2026-03-01T12:00:30Z"},
                                               {"resendAvailableAt", "2026-03-01T12:00:00Z"}});
  EXPECT_EQ(both.resendAvailableAtIso8601, "2026-03-01T12:00:30Z");
  const auto nullCurrent = RivuOtpChallenge::fromMap(
      {{"resendAvailableAtIso8601", nullptr}, {"resendAvailableAt", "2026-03-01T12:00:00Z"}});
  EXPECT_EQ(nullCurrent.resendAvailableAtIso8601, "2026-03-01T12:00:00Z");

  const Instant resendAt = at("2026-03-01T12:00:00Z");
  EXPECT_EQ(legacy.resendAvailableAt(), resendAt);
  EXPECT_TRUE(legacy.canResendAt(resendAt));
  EXPECT_FALSE(legacy.canResendAt(resendAt - std::chrono::microseconds(1)));
  // A missing or unreadable time does not block resending; only a readable time still ahead does.
  EXPECT_TRUE(RivuOtpChallenge::fromMap(Value::object()).canResendAt(resendAt));
  EXPECT_TRUE(
      RivuOtpChallenge::fromMap({{"resendAvailableAtIso8601", "soon"}}).canResendAt(resendAt));
  EXPECT_THROW(RivuOtpChallenge::fromMap({{"expiresAt", 5}}), RecordDecodeError);
  EXPECT_THROW(RivuOtpChallenge::fromMap({{"challengeId", 5}}), RecordDecodeError);
}

}  // namespace
}  // namespace trevix

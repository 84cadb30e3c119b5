/*
 * Checks how a raw usage reading from a provider is turned into the map that gets published, into
 * its tightest window, and into a fingerprint for telling changes apart. The decoders are static
 * calls that get the previous account key and the current time as arguments, so a result depends
 * on its inputs alone. Listed windows and Codex rate limits feed both decoders, but the published
 * map is stricter about which entries it keeps. Malformed entries are mostly skipped, whereas a
 * percentage of the wrong type fails the whole reading.
 */
#include "agents/usage/provider_usage_reading.h"

#include "base/value.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix {
namespace {

using test::ThrowsCode;

// Given in microseconds: 1,772,366,400 seconds, which is 12:00 UTC on 2026-03-01, the time used in
// the reset table below.
const Instant kReadingNow = Instant::fromMicrosecondsSinceEpoch(1'772'366'400'000'000);

// The default previous key is null, so tests that do not care about accounts can leave it out.
Value decodeUsage(const Value& reading, const Value& previousAccountKey = Value()) {
  return ProviderUsageReading::decodeProviderUsage("codex", reading, previousAccountKey,
                                                   kReadingNow);
}

TEST(ProviderUsageReadingTest, ResetsBecomeUtcTextWithMilliseconds) {
  struct Case {
    const char* what;
    Value value;
    std::optional<std::string> expected;
  };
  // Numbers are epoch seconds: a fraction of .1236 is 123.6 ms and becomes .124. Text is converted
  // to UTC, so 14:00 at +02:00 reads 12:00, and microseconds given as text keep their six digits.
  // Values that give no time yield nullopt instead of an error, even a number too large for a
  // date.
  const Case cases[] = {
      {"whole epoch seconds", 1'772'366'400, "2026-03-01T12:00:00.000Z"},
      {"fractions rounded to milliseconds", 1'772'366'400.1236, "2026-03-01T12:00:00.124Z"},
      {"text in UTC", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00.000Z"},
      {"text with an offset", "2026-03-01T14:00:00+02:00", "2026-03-01T12:00:00.000Z"},
      {"text with microseconds", "2026-03-01T12:00:00.123456Z", "2026-03-01T12:00:00.123456Z"},
      {"text that is no time", "soon", std::nullopt},
      {"null", Value(), std::nullopt},
      {"a bool", true, std::nullopt},
      {"a map", Value::object(), std::nullopt},
      {"seconds far past any calendar", 1e300, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProviderUsageReading::normalizedReset(c.value), c.expected);
  }
}

TEST(ProviderUsageReadingTest, ListedWindowsComeFirstThenCodexPrimaryAndSecondary) {
  // The listed entries with an empty id, with no id, or that are not maps must disappear, while
  // the numeric id 7 becomes text. The limited flag given as the text "true" does not count as
  // true. The secondary limit is written first here to show that the output order does not follow
  // the input.
  const Value reading = Value::parse(R"({
    "accountKey": "codex:abc",
    "observedAtIso8601": "2026-03-01T11:00:00Z",
    "windows": [
      {"id": "  session ", "remainingPercent": 40, "limited": "true", "resetsAtIso8601": 1772366400},
      {"id": "", "remainingPercent": 1},
      {"remainingPercent": 2},
      "not a window",
      {"id": 7, "limited": true}
    ],
    "rateLimits": {
      "secondary": {"usedPercent": 10, "windowDurationMins": 10080, "resetsAt": 1772366400},
      "primary": {"usedPercent": 25.5, "windowDurationMinutes": 300}
    }
  })");
  // Percentages are written as 40.0 because dumped text is compared, where an integer 40 would
  // look different. The primary entry has 25.5 used, which leaves 100 - 25.5 = 74.5.
  const Value expected = Value::parse(R"({
    "backend": "codex",
    "accountKey": "codex:abc",
    "windows": [
      {"id": "session", "remainingPercent": 40.0, "limited": false,
       "resetsAtIso8601": "2026-03-01T12:00:00.000Z"},
      {"id": "7", "remainingPercent": null, "limited": true, "resetsAtIso8601": null},
      {"id": "five_hour", "remainingPercent": 74.5, "limited": false, "resetsAtIso8601": null},
      {"id": "weekly", "remainingPercent": 90.0, "limited": false,
       "resetsAtIso8601": "2026-03-01T12:00:00.000Z"}
    ],
    "observedAtIso8601": "2026-03-01T11:00:00Z"
  })");
  // Key order is part of the published map.
  EXPECT_EQ(decodeUsage(reading).dump(), expected.dump());
}

TEST(ProviderUsageReadingTest, CodexWindowsAreNamedByLengthAndClamped) {
  struct Case {
    const char* what;
    Value entry;
    // Unset when the entry must produce no window.
    std::optional<std::string> id;
    double remaining = 0;
    bool limited = false;
  };
  // Lengths up to 360 minutes are five_hour; 361 and more, or no length, are weekly. What remains
  // is 100 minus the used percentage, kept within 0 to 100: 120 used gives 0 and -5 used gives
  // 100. The window counts as limited once nothing remains.
  const Case cases[] = {
      {"300 minutes", Value::parse(R"({"usedPercent": 0, "windowDurationMins": 300})"), "five_hour",
       100, false},
      {"360 minutes", Value::parse(R"({"usedPercent": 50, "windowDurationMins": 360})"),
       "five_hour", 50, false},
      {"361 minutes", Value::parse(R"({"usedPercent": 50, "windowDurationMins": 361})"), "weekly",
       50, false},
      {"a week", Value::parse(R"({"usedPercent": 100, "windowDurationMins": 10080})"), "weekly", 0,
       true},
      {"no length", Value::parse(R"({"usedPercent": 50})"), "weekly", 50, false},
      {"the long key", Value::parse(R"({"usedPercent": 50, "windowDurationMinutes": 60})"),
       "five_hour", 50, false},
      {"over the limit", Value::parse(R"({"usedPercent": 120, "windowDurationMins": 300})"),
       "five_hour", 0, true},
      {"below nothing", Value::parse(R"({"usedPercent": -5, "windowDurationMins": 300})"),
       "five_hour", 100, false},
      {"without a used percentage", Value::parse(R"({"windowDurationMins": 300})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value reading = Value::object();
    reading["rateLimits"] = Value{{"primary", c.entry}};
    const Value usage = decodeUsage(reading);
    const Value& windows = usage["windows"];
    // An entry without a used percentage is left out of the published windows, although
    // decodeProviderCapacity still counts it.
    if (!c.id) {
      EXPECT_TRUE(windows.empty());
      continue;
    }
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["id"], *c.id);
    EXPECT_EQ(windows[0]["remainingPercent"].get<double>(), c.remaining);
    EXPECT_EQ(windows[0]["limited"], c.limited);
  }
}

TEST(ProviderUsageReadingTest, TheCodexEntryOfLimitsByIdWinsOverPlainLimits) {
  const Value plain = Value{{"primary", Value{{"usedPercent", 10}}}};
  // The two sources differ on purpose: 70 used leaves 30, while the plain limits with 10 used
  // leave 90, so the result shows which one was read.
  const Value byId = Value{{"codex", Value{{"primary", Value{{"usedPercent", 70}}}}}};
  Value reading = Value::object();
  reading["rateLimits"] = plain;
  reading["rateLimitsByLimitId"] = byId;
  EXPECT_EQ(decodeUsage(reading)["windows"][0]["remainingPercent"], 30.0);
  // An entry that is not a map cannot win, so decoding falls back to the plain limits and gives
  // 90.
  reading["rateLimitsByLimitId"] = Value{{"codex", "not a map"}};
  EXPECT_EQ(decodeUsage(reading)["windows"][0]["remainingPercent"], 90.0);
}

TEST(ProviderUsageReadingTest, AccountKeyAndObservationTimeComeFromTheReadingWhenItHasThem) {
  // A key that is present counts even when its value is null, so the previous account is not
  // brought back. The observation time is passed on as it came, even though 12 is not a time text.
  const Value withKeys = Value::parse(R"({"accountKey": null, "observedAtIso8601": 12})");
  const Value usage = decodeUsage(withKeys, "codex:previous");
  EXPECT_TRUE(usage["accountKey"].is_null());
  EXPECT_EQ(usage["observedAtIso8601"], 12);

  // With both keys absent, the previous account and the time of the call fill in.
  const Value without = decodeUsage(Value::object(), "codex:previous");
  EXPECT_EQ(without["accountKey"], "codex:previous");
  EXPECT_EQ(without["observedAtIso8601"], kReadingNow.toIso8601());
}

TEST(ProviderUsageReadingTest, APercentageThatIsNoNumberFailsTheReading) {
  // Numeric text is not converted. Unlike an entry that is not a map, which is skipped, this one
  // makes both decoders throw.
  const Value reading = Value::parse(R"({"windows": [{"id": "a", "remainingPercent": "40"}]})");
  EXPECT_THAT([&] { decodeUsage(reading); }, ThrowsCode("invalid_record"));
  EXPECT_THAT([&] { ProviderUsageReading::decodeProviderCapacity(reading); },
              ThrowsCode("invalid_record"));
}

TEST(ProviderUsageReadingTest, TheTightestWindowHasTheLeastLeftThenTheEarliestReset) {
  struct Case {
    const char* what;
    const char* reading;
    // Nothing is expressed on two levels: nullopt means there was no window at all, while a window
    // with an empty percentage means that windows exist but none tells how much is left.
    std::optional<ProviderUsageTightestWindow> expected;
  };
  // A limited window without a percentage counts as 0 and so beats 5. In the row on comparing
  // times, text order would pick the later reset, since a dot or digit sorts before Z. In the
  // Codex row 60 used leaves 40, which is less than the listed 80 and the secondary's 70.
  const Case cases[] = {
      {"no window", R"({"windows": "none"})", std::nullopt},
      {"the least remaining",
       R"({"windows": [{"remainingPercent": 50}, {"remainingPercent": 20}]})",
       ProviderUsageTightestWindow{20.0, std::nullopt}},
      {"a limited window without a percentage is empty",
       R"({"windows": [{"remainingPercent": 5}, {"limited": true}]})",
       ProviderUsageTightestWindow{0.0, std::nullopt}},
      {"windows without percentages tell nothing", R"({"windows": [{"id": "a"}, {"id": "b"}]})",
       ProviderUsageTightestWindow{std::nullopt, std::nullopt}},
      {"a percentage beats none",
       R"({"windows": [{"id": "a"}, {"remainingPercent": 99, "resetsAtIso8601": 1}]})",
       ProviderUsageTightestWindow{99.0, "1970-01-01T00:00:01.000Z"}},
      {"the earlier reset on a tie",
       R"({"windows": [{"remainingPercent": 10, "resetsAtIso8601": "2026-03-02T00:00:00Z"},
                       {"remainingPercent": 10, "resetsAtIso8601": "2026-03-01T00:00:00Z"}]})",
       ProviderUsageTightestWindow{10.0, "2026-03-01T00:00:00.000Z"}},
      {"a reset that reads before one that does not",
       R"({"windows": [{"remainingPercent": 10, "resetsAtIso8601": "later"},
                       {"remainingPercent": 10, "resetsAtIso8601": "2026-03-01T00:00:00Z"}]})",
       ProviderUsageTightestWindow{10.0, "2026-03-01T00:00:00.000Z"}},
      {"resets compared as times, not as texts",
       R"({"windows": [{"remainingPercent": 10, "resetsAtIso8601": "2026-03-01T00:00:00.0001Z"},
                       {"remainingPercent": 10, "resetsAtIso8601": "2026-03-01T00:00:00Z"}]})",
       ProviderUsageTightestWindow{10.0, "2026-03-01T00:00:00.000Z"}},
      {"the Codex entries",
       R"({"windows": [{"remainingPercent": 80}],
           "rateLimits": {"primary": {"usedPercent": 60, "resetsAt": 1},
                          "secondary": {"usedPercent": 30}}})",
       ProviderUsageTightestWindow{40.0, "1970-01-01T00:00:01.000Z"}},
      {"a Codex entry without a used percentage", R"({"rateLimits": {"primary": {"resetsAt": 1}}})",
       ProviderUsageTightestWindow{std::nullopt, "1970-01-01T00:00:01.000Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Windows need no id here, whereas the published map drops those without one.
    EXPECT_EQ(ProviderUsageReading::decodeProviderCapacity(Value::parse(c.reading)), c.expected);
  }
}

TEST(ProviderUsageReadingTest, TheFingerprintIgnoresOnlyTheObservationTime) {
  const Value reading =
      Value::parse(R"({"accountKey": "k", "observedAtIso8601": "2026-03-01T00:00:00Z",
    "windows": [{"id": "a", "remainingPercent": 10}]})");
  Value later = reading;
  later["observedAtIso8601"] = "2026-03-01T00:10:00Z";
  Value emptier = reading;
  emptier["windows"][0]["remainingPercent"] = 5;
  // Decodes first, so the comparison covers the published form; both readings carry their own
  // observation time, and that is the part to be ignored.
  const auto fingerprint = [](const Value& r) {
    return ProviderUsageReading::providerUsageFingerprint(decodeUsage(r));
  };
  EXPECT_EQ(fingerprint(reading), fingerprint(later));
  EXPECT_NE(fingerprint(reading), fingerprint(emptier));
  // Having no usage still gives a fixed text, so it can be compared like the others.
  EXPECT_EQ(ProviderUsageReading::providerUsageFingerprint(std::nullopt), "{}");
}

}  // namespace
}  // namespace trevix

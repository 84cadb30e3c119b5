/*
 * Checks how a loosely typed value is read as a time in Unix seconds. One table pairs each value
 * with the expected ISO text, or with nothing where it must be refused, and a single loop runs
 * every row through UsageTime::dateTimeFromUnixSeconds.
 */
#include "agents/usage/usage_time.h"

#include "base/value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix {
namespace {

TEST(UsageTimeTest, UnixSecondsAboveZeroAreUtcTimes) {
  struct Case {
    const char* what;
    Value value;
    std::optional<std::string> expected;
  };
  // The last second accepted is 100,000,000 days of 86,400 seconds after 1970. Texts must consist
  // of digits alone, so a blank, sign or fraction refuses them, while a real number is cut to
  // whole seconds first.
  const Case cases[] = {
      {"a whole number", 1'772'366'400, "2026-03-01T12:00:00.000Z"},
      {"a real, its whole part", 1'772'366'400.9, "2026-03-01T12:00:00.000Z"},
      {"a text of digits", "1772366400", "2026-03-01T12:00:00.000Z"},
      {"one second", 1, "1970-01-01T00:00:01.000Z"},
      {"zero", 0, std::nullopt},
      {"below one second", 0.5, std::nullopt},
      {"negative", -60, std::nullopt},
      {"a signed text", "-60", std::nullopt},
      {"a text with blanks", " 1772366400", std::nullopt},
      {"a text with a fraction", "1772366400.5", std::nullopt},
      {"an empty text", "", std::nullopt},
      {"a bool", true, std::nullopt},
      {"null", Value(), std::nullopt},
      {"the last second in range", 8'640'000'000'000, "+275760-09-13T00:00:00.000Z"},
      {"past the range", 8'640'000'000'001, std::nullopt},
      {"far past the range as text", "999999999999999999", std::nullopt},
      {"a text too long to be a number", "99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Instant> at = UsageTime::dateTimeFromUnixSeconds(c.value);
    ASSERT_EQ(at.has_value(), c.expected.has_value());
    if (at) EXPECT_EQ(at->toIso8601(), *c.expected);
  }
}

}  // namespace
}  // namespace trevix

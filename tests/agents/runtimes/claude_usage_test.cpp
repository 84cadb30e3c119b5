/*
 * Checks how usage is read from two sources: the text of the usage screen, and rate limit events
 * that arrive during a run. The screen tests pass a fixed now, because the screen gives dates
 * without a year, and a fixed local zone, because it gives local times. The event test starts from
 * one stored window and sends events in sequence, so each step builds on the state the earlier
 * ones left.
 */
#include "agents/runtimes/claude/claude_usage.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace trevix {
namespace {

// Local time is two hours ahead of UTC, without daylight saving, for every case here.
class ClaudeUsageTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so the old value is copied into a string before setenv can
  // invalidate the pointer. POSIX counts the offset westward, so XST-2 means two hours ahead of
  // UTC.
  ClaudeUsageTest() {
    const char* zone = std::getenv("TZ");
    if (zone) saved = zone;
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
  }
  ~ClaudeUsageTest() override {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved;
  Instant now = *parseIso8601("2026-06-10T12:00:00Z");
};

TEST_F(ClaudeUsageTest, ReadsTheSessionAndTheFullestWeek) {
  const std::string screen =
      "Current session: 37% used \u00b7 resets Mar 4 at 2:30pm (Europe/Paris)\n"
      "Current week (all models): 12% used \u00b7 resets Jun 12 at 9am\n"
      "Current week (Opus): 58% used\n";
  // The zone in parentheses does not count: 2:30pm is taken as local time, two hours ahead, and
  // gives 12:30Z.
  const auto windows = ClaudeUsage::parseUsageWindows(screen, now);
  ASSERT_EQ(windows.size(), 2u);
  // March lies more than 30 days back: next year's March, 14:30 local.
  EXPECT_EQ(windows[0], (Value{{"id", "five_hour"},
                               {"remainingPercent", 63.0},
                               {"limited", false},
                               {"resetsAtIso8601", "2027-03-04T12:30:00.000Z"}}));
  // Of the two week lines the one with 58% used wins, leaving 42. It names no reset, and the reset
  // of the 12% line is not borrowed.
  EXPECT_EQ(windows[1], (Value{{"id", "weekly"},
                               {"remainingPercent", 42.0},
                               {"limited", false},
                               {"resetsAtIso8601", Value()}}));
  EXPECT_TRUE(ClaudeUsage::parseUsageWindows("Nothing to see.", now).empty());
}

TEST_F(ClaudeUsageTest, ReadsLimitsAndResetTimes) {
  struct Case {
    const char* line;
    double remaining;
    bool limited;
  };
  // Use above 100% is clamped, so 104% leaves 0 and not -4. The limit begins at exactly 100%.
  for (const auto& c : {Case{"Current session: 104% used", 0.0, true},
                        Case{"Current session: 100% used", 0.0, true},
                        Case{"Current session: 99% used", 1.0, false}}) {
    const auto windows = ClaudeUsage::parseUsageWindows(c.line, now);
    ASSERT_EQ(windows.size(), 1u) << c.line;
    EXPECT_EQ(windows[0]["remainingPercent"], c.remaining) << c.line;
    EXPECT_EQ(windows[0]["limited"], c.limited) << c.line;
  }
  // 12am is the start of the day and 12pm its middle: midnight on 11 June local is 22:00Z on 10
  // June. May 20 lies 21 days back, within the 30 days, so it keeps this year.
  EXPECT_EQ(ClaudeUsage::parseUsageReset("Jun 11 at 12am", now), "2026-06-10T22:00:00.000Z");
  EXPECT_EQ(ClaudeUsage::parseUsageReset(" jun 11 at 12:05PM", now), "2026-06-11T10:05:00.000Z");
  EXPECT_EQ(ClaudeUsage::parseUsageReset("May 20 at 1pm", now), "2026-05-20T11:00:00.000Z");
  EXPECT_FALSE(ClaudeUsage::parseUsageReset("Foo 1 at 1pm", now));
  EXPECT_FALSE(ClaudeUsage::parseUsageReset("tomorrow", now));
}

TEST_F(ClaudeUsageTest, RateLimitEventsUpdateTheirWindow) {
  ClaudeUsage usage;
  usage.replaceWindows({Value{{"id", "weekly"},
                              {"remainingPercent", 40.0},
                              {"limited", true},
                              {"resetsAtIso8601", "2026-06-12T00:00:00.000Z"}}});
  const std::int64_t reset = 1'781'222'400;  // 2026-06-12T00:00:00Z
  EXPECT_TRUE(usage.recordRateLimitInfo(Value{
      {"rateLimitType", "seven_day"}, {"status", "allowed_warning"}, {"resetsAt", reset + 30.7}}));
  // The fraction of 30.7 seconds is cut off, not rounded. A reset that moves by so little keeps
  // the 40 percent, and the allowed_warning status lifts the limit.
  EXPECT_EQ(usage.windows()[0], (Value{{"id", "weekly"},
                                       {"remainingPercent", 40.0},
                                       {"limited", false},
                                       {"resetsAtIso8601", "2026-06-12T00:00:30.000Z"}}));
  usage.recordRateLimitInfo(Value{{"rateLimitType", "seven_day"}, {"status", "rejected"}});
  usage.recordRateLimitInfo(
      Value{{"rateLimitType", "seven_day"}, {"status", "odd"}, {"resetsAt", reset + 7200}});
  // After the rejection and a reset two hours later, the old percentage is gone, and the unknown
  // status has not lifted the limit.
  EXPECT_EQ(usage.windows()[0]["limited"], true);
  EXPECT_TRUE(usage.windows()[0]["remainingPercent"].is_null());

  usage.recordRateLimitInfo(Value{{"rateLimitType", "five_hour"}, {"resetsAt", reset}});
  // An event for a window not yet held appends it, with a null percentage because the event tells
  // none.
  EXPECT_EQ(usage.windows()[1], (Value{{"id", "five_hour"},
                                       {"remainingPercent", Value()},
                                       {"limited", false},
                                       {"resetsAtIso8601", "2026-06-12T00:00:00.000Z"}}));
  EXPECT_FALSE(usage.recordRateLimitInfo(Value{{"status", "allowed"}}));
  EXPECT_FALSE(usage.recordRateLimitInfo(Value("nope")));
  EXPECT_THROW(usage.recordRateLimitInfo(Value{{"rateLimitType", "x"}, {"resetsAt", "soon"}}),
               Error);
}

}  // namespace
}  // namespace trevix

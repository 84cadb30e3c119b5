/*
 * Drives a DebugLog with a clock moved by hand and a sink that keeps the entries in memory. Lines
 * are throttled by kind: the first one is written and opens a 30 second window, later ones inside
 * it are counted, and the next one written after it reports that count. couldNot uses the action
 * as the kind, while write goes by the line itself unless it is given a kind.
 */
#include "base/log.h"

#include "base/clock.h"
#include "base/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace trevix {
namespace {

using std::chrono::seconds;

class DebugLogTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Built from the clock and the sink, so it has to be declared after both.
  DebugLog log{clock, sink, seconds(30)};
};

TEST_F(DebugLogTest, WritesTheFailureWithItsCauseOnTheNextLine) {
  const auto cause = std::make_exception_ptr(std::runtime_error("disk full"));
  log.couldNot("write the project warm cache",
               std::make_exception_ptr(Error("write_failed", "The cache was not written.", cause)));
  log.couldNot("read usage", std::make_exception_ptr(std::runtime_error("timed out")));
  log.failure("Trevix Rivu provider event stream failed",
              std::make_exception_ptr(Error("", "The stream ended.")));
  log.write("Trevix Rivu conversation ingress: claiming");

  const std::vector<std::string> expected = {
      "Trevix Rivu could not write the project warm cache: write_failed: The cache was not "
      "written.\nCaused by: disk full",
      "Trevix Rivu could not read usage: timed out",
      "Trevix Rivu provider event stream failed: The stream ended.",
      "Trevix Rivu conversation ingress: claiming",
  };
  EXPECT_EQ(sink->lines(), expected);
  EXPECT_EQ(sink->entries()[0].at, clock.now());
  EXPECT_EQ(sink->entries()[0].kind, "write the project warm cache");
}

TEST_F(DebugLogTest, ThrottlesEachKindAndReportsWhatWasHeldBack) {
  const auto error = std::make_exception_ptr(std::runtime_error("offline"));
  log.couldNot("sync", error);
  log.couldNot("sync", error);
  log.couldNot("sync", error);
  log.couldNot("prune", error);  // another kind is not held back
  clock.advance(seconds(29));
  // One second short of the window, so this line is held back as well: the third, after two at the
  // start.
  log.couldNot("sync", error);
  ASSERT_EQ(sink->lines().size(), 2u);

  clock.advance(seconds(1));  // the window since the first line is over
  log.couldNot("sync", error);
  log.couldNot("sync", error);
  clock.advance(seconds(30));
  // One line was held back since the last one written, so the note uses the singular.
  log.couldNot("sync", error);
  clock.advance(seconds(30));
  log.couldNot("sync", error);

  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].text, "Trevix Rivu could not sync: offline");
  EXPECT_EQ(entries[1].text, "Trevix Rivu could not prune: offline");
  EXPECT_EQ(entries[2].text, "Trevix Rivu could not sync: offline (3 similar lines held back)");
  EXPECT_EQ(entries[2].suppressed, 3u);
  EXPECT_EQ(entries[3].text, "Trevix Rivu could not sync: offline (1 similar line held back)");
  // Nothing was held back in the window before this line, so the count starts again from zero.
  EXPECT_EQ(entries[4].suppressed, 0u);
}

TEST_F(DebugLogTest, AnExplicitKindGroupsDifferentLines) {
  // The shared kind makes report 2 a repeat of report 1, whereas the two state lines each form a
  // kind of their own.
  log.write("report 1", {}, "traffic");
  log.write("report 2", {}, "traffic");
  log.write("state a");
  log.write("state b");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"report 1", "state a", "state b"}));
}

TEST_F(DebugLogTest, ManyKindsKeepTheirCounts) {
  for (int i = 0; i < 600; ++i) log.write("line " + std::to_string(i));
  log.write("line 0");  // still inside its window: held back even after the table was pruned
  EXPECT_EQ(sink->lines().size(), 600u);
  clock.advance(seconds(30));
  for (int i = 0; i < 600; ++i) log.write("fresh " + std::to_string(i));
  // The one line held back in the first window is still reported, though 600 other kinds have been
  // logged since.
  log.write("line 0");
  const auto entries = sink->entries();
  EXPECT_EQ(entries.back().text, "line 0 (1 similar line held back)");
}

}  // namespace
}  // namespace trevix

/*
 * Feeds byte chunks to a LineSplitter and compares the lines its callback receives, first over a
 * table of break styles and chunk boundaries, then with a limit of four bytes to a line. The tests
 * append their chunks in order and then call finish(), which hands over a last line that has no
 * break after it.
 */
#include "platform/process/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SplitsAtEveryKindOfBreak) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
  for (const auto& chunk : GetParam().chunks) {
    splitter.append(QByteArray(chunk.data(), static_cast<qsizetype>(chunk.size())));
  }
  splitter.finish();
  EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, LineSplitterTest,
    ::testing::Values(
        SplitCase{"line_feeds", {"a\nb\n"}, {"a", "b"}},
        SplitCase{"carriage_returns_alone_and_paired", {"a\rb\r\nc\n"}, {"a", "b", "c"}},
        SplitCase{"a_pair_split_across_chunks_is_one_break", {"a\r", "\nb\n"}, {"a", "b"}},
        SplitCase{"a_line_across_chunks", {"ab", "c", "d\n"}, {"abcd"}},
        SplitCase{"empty_lines_are_kept", {"\n\r\n\n"}, {"", "", ""}},
        SplitCase{"the_last_line_without_a_break", {"a\nlast"}, {"a", "last"}},
        SplitCase{"nothing_after_the_last_break", {"a\n"}, {"a"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LineSplitterLimit, ALineLongerThanTheLimitIsDroppedWholeAndReportedOnce) {
  std::vector<std::string> lines;
  int overflows = 0;
  LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); }, 4,
                        [&overflows] { ++overflows; });
  // The four bytes of abcd just fit. The fifth byte of abcde passes the limit and is reported
  // before its break arrives. The x bytes below continue that same line, so they add no second
  // report, and ok starts afresh after the break.
  splitter.append("abcd\nabcde");
  EXPECT_EQ(overflows, 1);
  splitter.append(QByteArray(1 << 20, 'x'));  // never held
  splitter.append("xx\nok\n");
  splitter.append("toolong-without-an-end");
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "ok"}));
  EXPECT_EQ(overflows, 2);
  EXPECT_TRUE(splitter.hasOverflowed());
}

}  // namespace
}  // namespace trevix

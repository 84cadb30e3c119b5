/*
 * Tests the trimming of surplus blank lines from the end of staged Dart files, driven by the text
 * output of a whitespace check. The length calculation and the report parser are tested on plain
 * strings. The remaining tests lay out files in a temporary folder, run the repair with a staged
 * list and a report, and compare the returned paths or the error code. Where files are laid out,
 * their contents are read back too, so a wrong write shows up even if the returned list is right.
 */
#include "platform/git/rivu_checkpoint_whitespace.h"

#include "platform/platform_test_helpers.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runTask;
using test::TempDir;
using test::writeFile;

// The trailing newline lets several reports be joined with + into one output, as the parser works
// line by line.
std::string report(const std::string& path, int line = 3) {
  return path + ":" + std::to_string(line) + ": new blank line at EOF.\n";
}

// Failures must leave here as exceptions, because the path test matches on their codes.
std::vector<std::string> repair(const std::vector<std::string>& staged, const std::string& output,
                                const fs::path& lane) {
  return runTask(RivuCheckpointWhitespace::repairDartEndings(staged, output, lane.string()));
}

TEST(RivuCheckpointWhitespace, TrimmedLengthKeepsOneFinalLineEndingInTheFilesStyle) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first line ending of the final run survives, so mixed "x\r\n\n" becomes "x\r\n". A file of
  // nothing but blank lines keeps one, and a missing final ending is not added.
  const std::vector<Case> cases = {
      {"x\n\n", "x\n"}, {"x\r\n\r\n", "x\r\n"}, {"x\n\n\n\n", "x\n"},   {"x\n", "x\n"}, {"x", "x"},
      {"\n\n\n", "\n"}, {"\r\n\r\n", "\r\n"},   {"x\n  \n", "x\n  \n"},  // a last line of spaces
                                                                         // stops the trim
      {"", ""},         {"x\r\n\n", "x\r\n"},
  };
  for (const auto& c : cases) {
    // The result is a byte count, not text: "x\r\n\r\n" gives 3, and the first 3 bytes are
    // "x\r\n".
    EXPECT_EQ(c.in.substr(0, RivuCheckpointWhitespace::trimmedLength(c.in)), c.out)
        << testing::PrintToString(c.in);
  }
}

TEST(RivuCheckpointWhitespace, ReportsAreReadAsWholeLines) {
  // "dir:1/d.dart:12" has a colon and digit inside the path, so splitting at the first colon would
  // cut it short. A bare ".dart", a line number of "x" and a stray "\r" at the end each disqualify
  // a line.
  const std::string output =
      "lib/a.dart:4: new blank line at EOF.\n"
      "lib/b.dart:2: trailing whitespace.\n"
      "+x  \n"
      "lib/c.txt:9: new blank line at EOF.\n"
      "dir:1/d.dart:12: new blank line at EOF.\n"
      ".dart:1: new blank line at EOF.\n"
      "lib/e.dart:x: new blank line at EOF.\n"
      "lib/f.dart:7: new blank line at EOF.\r\n";
  EXPECT_EQ(RivuCheckpointWhitespace::reportedDartEndings(output),
            (std::vector<std::string>{"lib/a.dart", "dir:1/d.dart"}));
}

TEST(RivuCheckpointWhitespace, RepairsStagedDartFilesOnly) {
  TempDir dir;
  writeFile(dir / "lib/a.dart", "x\n\n");
  writeFile(dir / "lib/crlf.dart", "x\r\n\r\n");
  writeFile(dir / "lib/spaces.dart", "x\n  \n");
  writeFile(dir / "lib/unstaged.dart", "x\n\n");
  writeFile(dir / "lib/other.txt", "x\n\n");
  const std::string output = report("lib/a.dart") + report("lib/crlf.dart") +
                             report("lib/spaces.dart") + report("lib/unstaged.dart") +
                             report("lib/other.txt") + "lib/a.dart:1: trailing whitespace.\n" +
                             report("lib/a.dart", 9);
  const auto rewritten = repair({"lib/a.dart", "lib/crlf.dart", "lib/spaces.dart", "lib/other.txt"},
                                output, dir.path());
  // lib/spaces.dart is staged and reported, yet trimming changes nothing, so it is not listed as
  // rewritten.
  EXPECT_EQ(rewritten, (std::vector<std::string>{"lib/a.dart", "lib/crlf.dart"}));
  EXPECT_EQ(readFile(dir / "lib/a.dart"), "x\n");
  EXPECT_EQ(readFile(dir / "lib/crlf.dart"), "x\r\n");
  EXPECT_EQ(readFile(dir / "lib/spaces.dart"), "x\n  \n");
  EXPECT_EQ(readFile(dir / "lib/unstaged.dart"), "x\n\n");
  EXPECT_EQ(readFile(dir / "lib/other.txt"), "x\n\n");
}

TEST(RivuCheckpointWhitespace, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "target.dart", "x\n\n");
  writeFile(outside / "real/b.dart", "x\n\n");
  fs::create_directories(dir / "lib");
  fs::create_symlink(outside / "target.dart", dir / "lib/link.dart");
  // Here the link is a parent folder and b.dart itself is a regular file, so checking only the
  // last path component would miss it.
  fs::create_directory_symlink(outside / "real", dir / "linked");
  const auto rewritten = repair({"lib/link.dart", "linked/b.dart"},
                                report("lib/link.dart") + report("linked/b.dart"), dir.path());
  EXPECT_TRUE(rewritten.empty());
  EXPECT_EQ(readFile(outside / "target.dart"), "x\n\n");
  EXPECT_EQ(readFile(outside / "real/b.dart"), "x\n\n");
}

TEST(RivuCheckpointWhitespace, WorksThroughALinkedLaneFolder) {
  TempDir dir;
  writeFile(dir / "lane/a.dart", "x\n\n\n");
  // The link ban covers paths below the lane; the lane folder itself may be reached through a
  // link.
  fs::create_directory_symlink(dir / "lane", dir / "alias");
  EXPECT_EQ(repair({"a.dart"}, report("a.dart"), dir / "alias"),
            (std::vector<std::string>{"a.dart"}));
  EXPECT_EQ(readFile(dir / "lane/a.dart"), "x\n");
}

TEST(RivuCheckpointWhitespace, AStagedPathThatIsNotRepositoryRelativeFails) {
  TempDir dir;
  // Each bad path is both staged and reported, so it cannot be skipped as unreported before the
  // path check.
  EXPECT_THAT([&] { repair({"../a.dart"}, report("../a.dart"), dir.path()); },
              test::ThrowsCode("invalid_path_segment"));
  EXPECT_THAT([&] { repair({"/a.dart"}, report("/a.dart"), dir.path()); },
              test::ThrowsCode("invalid_repository_relative_path"));
}

}  // namespace
}  // namespace trevix

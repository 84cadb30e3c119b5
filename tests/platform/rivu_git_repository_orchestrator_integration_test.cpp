/*
 * Feeds index listings and real files to two static functions of the orchestrator. The first group
 * passes text in the form git prints for unmerged index entries and compares the paths that come
 * back as trivial deletions, or the error code for a path that may not be used. The last test runs
 * the removal of a transient index against a temporary directory, moving from no files to regular
 * files, then a symbolic link, then a directory, with each step building on what the previous one
 * left on disk.
 */
#include "platform/rivu_git_repository_orchestrator.h"

#include "platform/platform_test_helpers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Orchestrator = RivuGitRepositoryOrchestrator;

// Two different ids of 40 digits. The cases need only their equality or difference, as no object
// stands behind them.
const std::string kBase = "1111111111111111111111111111111111111111";
const std::string kOther = "2222222222222222222222222222222222222222";

// Builds one line as "git ls-files --unmerged" prints it: mode, id and stage parted by spaces,
// then a tab and the path. Stage 1 is the common base; stages 2 and 3 are the two sides of the
// merge.
std::string entry(const std::string& mode, const std::string& id, int stage,
                  const std::string& path) {
  return mode + " " + id + " " + std::to_string(stage) + "\t" + path + "\n";
}

TEST(RivuGitRepositoryOrchestratorIntegration, TrivialDeletionsAreOnlyOneSidedUnchangedFiles) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::string> expected;
  };
  // Stage 2 is the default side here and stage 3 the candidate. A path counts when it has a base
  // entry and exactly one side whose mode and id both equal the base. So a.txt with stages 1 and 2
  // on the same id is listed, d.txt is not because its ids differ, and e.sh is not because 100644
  // became 100755 under the same id.
  const Case cases[] = {
      {"candidate deleted a file the default left unchanged",
       entry("100644", kBase, 1, "a.txt") + entry("100644", kBase, 2, "a.txt"),
       {"a.txt"}},
      {"default deleted a file the candidate left unchanged",
       entry("100644", kBase, 1, "dir/b.txt") + entry("100644", kBase, 3, "dir/b.txt"),
       {"dir/b.txt"}},
      {"deleted on both sides", entry("100644", kBase, 1, "c.txt"), {}},
      {"changed on one side, deleted on the other",
       entry("100644", kBase, 1, "d.txt") + entry("100644", kOther, 2, "d.txt"),
       {}},
      {"a mode change is a change",
       entry("100644", kBase, 1, "e.sh") + entry("100755", kBase, 3, "e.sh"),
       {}},
      {"changed on both sides",
       entry("100644", kBase, 1, "f.txt") + entry("100644", kOther, 2, "f.txt") +
           entry("100644", kBase, 3, "f.txt"),
       {}},
      {"added on one side only", entry("100644", kBase, 2, "g.txt"), {}},
      // Each malformed line would make h.txt a trivial deletion if it were read.
      {"malformed lines are skipped",
       std::string("no tab here\n") + "\t100644 " + kBase + " 2 h.txt\n" + "100644 " + kBase +
           " 2\t\n" + "100644 " + kBase + "\th.txt\n" + "100644 " + kBase + " 0\th.txt\n" +
           "100644 " + kBase + " 4\th.txt\n" + "100644 " + kBase + " two\th.txt\n" + "100644 " +
           kBase + " 2 extra\th.txt\n" + entry("100644", kBase, 1, "h.txt"),
       {}},
      {"a well-formed stage reads as an integer",
       entry("100644", kBase, 1, "h.txt") + "100644 " + kBase + " 02\th.txt\n",
       {"h.txt"}},
      {"order of first appearance, without a final line feed",
       entry("100644", kBase, 1, "z.txt") + entry("100644", kBase, 1, "a.txt") +
           entry("100644", kBase, 3, "a.txt") + "  100644 " + kBase + "  2\tz.txt",
       {"z.txt", "a.txt"}},
      {"empty listing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors are compared in order: z.txt comes before a.txt because its base line is read
    // first, although its matching side is the last line of the listing.
    EXPECT_EQ(Orchestrator::trivialLocalMergeDeletions(c.listing), c.expected);
  }
}

TEST(RivuGitRepositoryOrchestratorIntegration, AnUnsafeUnmergedPathRaises) {
  // Same shape as the first case of the table, so only the path keeps this from being a trivial
  // deletion.
  const std::string listing =
      entry("100644", kBase, 1, "../escape") + entry("100644", kBase, 2, "../escape");
  // A malformed line is skipped, but a path that climbs out of the directory fails the whole call.
  EXPECT_EQ(test::errorCode([&] { Orchestrator::trivialLocalMergeDeletions(listing); }),
            "invalid_path_segment");
}

TEST(RivuGitRepositoryOrchestratorIntegration, RemoveTransientIndexDeletesOnlyRegularFiles) {
  test::TempDir dir;
  const fs::path index = dir / "integration.index";
  // Only the index path is passed in below; the lock's path is derived from it by adding ".lock",
  // so the two names must keep this relation.
  const fs::path lock = dir / "integration.index.lock";

  // Nothing there: nothing to do.
  test::runTask(Orchestrator::removeTransientIndex(index.string()));

  test::writeFile(index, "index");
  test::writeFile(lock, "lock");
  test::runTask(Orchestrator::removeTransientIndex(index.string()));
  // symlink_status looks at the entry itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(index)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));

  // A link is never followed or removed, whatever it points at.
  const fs::path target = dir / "target";
  test::writeFile(target, "keep");
  // The index name now holds a link to a regular file. A check that followed links would take it
  // for a regular file.
  fs::create_symlink(target, index);
  EXPECT_EQ(
      test::errorCode([&] { test::runTask(Orchestrator::removeTransientIndex(index.string())); }),
      "local_integration_transient_path_unsafe");
  EXPECT_TRUE(fs::is_symlink(index));
  EXPECT_EQ(test::readFile(target), "keep");
  // Takes away the link, not its target. Without this the next write would go through the link
  // into the target.
  fs::remove(index);

  // A directory in place of the lock file: the index goes, the directory stays.
  test::writeFile(index, "index");
  fs::create_directory(lock);
  EXPECT_EQ(
      test::errorCode([&] { test::runTask(Orchestrator::removeTransientIndex(index.string())); }),
      "local_integration_transient_path_unsafe");
  EXPECT_TRUE(fs::is_directory(lock));
}

}  // namespace
}  // namespace trevix

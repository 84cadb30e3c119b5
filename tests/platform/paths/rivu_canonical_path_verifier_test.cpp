#include "platform/paths/rivu_canonical_path_verifier.h"

#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

using test::FailsWithCode;

namespace fs = std::filesystem;

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (temp / "root").string();
    fs::create_directories(temp / "root" / "a");
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(temp / "outside", temp / "root" / "escape");
    fs::create_directory_symlink(temp / "root" / "a", temp / "root" / "inner");
  }

  test::TempDir temp;
  std::string root;
  RivuCanonicalPathVerifier verifier;
};

TEST_F(VerifierTest, NearestExistingDirectory) {
  EXPECT_EQ(test::runTask(verifier.nearestExistingDirectory(root + "/x/y/z", root)), root);
  EXPECT_EQ(test::runTask(verifier.nearestExistingDirectory(root + "/a/new", root)), root + "/a");
  EXPECT_EQ(test::runTask(verifier.nearestExistingDirectory(root, root)), root);
  // Refused before any file-system access.
  EXPECT_THAT(verifier.nearestExistingDirectory("/elsewhere/x", root),
              FailsWithCode("path_outside_managed_root",
                            "managedCandidate must remain beneath its app-managed root."));
  EXPECT_THAT(
      verifier.nearestExistingDirectory((temp / "gone" / "x").string(), (temp / "gone").string()),
      FailsWithCode("managed_root_unavailable", "The app-managed filesystem root is unavailable."));
}

TEST_F(VerifierTest, ManagedDirectoriesStayInsideAfterLinks) {
  EXPECT_NO_THROW(test::runTask(verifier.requireManagedDirectories(
      {root, root + "/a/b", root + "/inner/new", root + "/missing/deeper"}, root)));
  EXPECT_THAT(verifier.requireManagedDirectories({root + "/a", root + "/escape/x"}, root),
              FailsWithCode("path_outside_managed_root",
                            "canonicalManagedCandidate must remain beneath its "
                            "app-managed root."));
  EXPECT_THAT(verifier.requireManagedDirectories({root + "x"}, root),
              FailsWithCode("path_outside_managed_root",
                            "managedCandidate must remain beneath its app-managed root."));
  EXPECT_THAT(
      verifier.requireManagedDirectories({}, (temp / "gone").string()),
      FailsWithCode("managed_root_unavailable", "The app-managed filesystem root is unavailable."));
  EXPECT_THAT(
      verifier.requireManagedDirectories({}, "relative"),
      FailsWithCode("invalid_absolute_path", "managedRoot must be an absolute macOS path."));
}

}  // namespace
}  // namespace trevix

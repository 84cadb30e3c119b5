#include "platform/paths/rivu_canonical_path_verifier.h"

#include "platform/rivu_platform_foundation_exception.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;

template <typename T>
std::string failureOf(QCoro::Task<T> task) {
  try {
    test::runTask(std::move(task));
  } catch (const Error& e) {
    return e.code() + ": " + e.message();
  }
  return "none";
}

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
  EXPECT_EQ(
      failureOf(verifier.nearestExistingDirectory("/elsewhere/x", root)),
      "path_outside_managed_root: managedCandidate must remain beneath its app-managed root.");
  EXPECT_EQ(failureOf(verifier.nearestExistingDirectory((temp / "gone" / "x").string(),
                                                        (temp / "gone").string())),
            "managed_root_unavailable: The app-managed filesystem root is unavailable.");
}

TEST_F(VerifierTest, ManagedDirectoriesStayInsideAfterLinks) {
  EXPECT_EQ(failureOf(verifier.requireManagedDirectories(
                {root, root + "/a/b", root + "/inner/new", root + "/missing/deeper"}, root)),
            "none");
  EXPECT_EQ(failureOf(verifier.requireManagedDirectories({root + "/a", root + "/escape/x"}, root)),
            "path_outside_managed_root: canonicalManagedCandidate must remain beneath its "
            "app-managed root.");
  EXPECT_EQ(
      failureOf(verifier.requireManagedDirectories({root + "x"}, root)),
      "path_outside_managed_root: managedCandidate must remain beneath its app-managed root.");
  EXPECT_EQ(failureOf(verifier.requireManagedDirectories({}, (temp / "gone").string())),
            "managed_root_unavailable: The app-managed filesystem root is unavailable.");
  EXPECT_EQ(failureOf(verifier.requireManagedDirectories({}, "relative")),
            "invalid_absolute_path: managedRoot must be an absolute macOS path.");
}

}  // namespace
}  // namespace trevix

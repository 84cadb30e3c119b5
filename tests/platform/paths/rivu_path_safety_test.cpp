#include "platform/paths/rivu_path_safety.h"

#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace trevix {
namespace {

using namespace std::string_literals;

// An empty `message` matches any.
void expectRejected(const std::function<void()>& rule, const std::string& code,
                    const std::string& message = {}) {
  if (message.empty()) {
    EXPECT_THAT(rule, test::ThrowsCode<RivuPlatformFoundationException>(code));
  } else {
    EXPECT_THAT(rule, test::ThrowsCode<RivuPlatformFoundationException>(code, message));
  }
}

TEST(RivuPathSafety, AbsolutePathsAreNormalisedOrRejected) {
  EXPECT_EQ(RivuPathSafety::requireAbsolutePath("p", "//a///b/"), "/a/b");
  EXPECT_EQ(RivuPathSafety::requireAbsolutePath("p", "/"), "/");
  EXPECT_EQ(RivuPathSafety::requireAbsolutePath("p", "/usr//bin/git/"), "/usr/bin/git");
  EXPECT_EQ(RivuPathSafety::requireAbsolutePath("p", "/a/.trevixx/..b"), "/a/.trevixx/..b");
  EXPECT_EQ(RivuPathSafety::requireAbsolutePath("p", "/a/.GIT/x.trevix"), "/a/.GIT/x.trevix");

  const struct {
    std::string path;
    std::string code;
  } rejected[] = {
      {"a/b", "invalid_absolute_path"},
      {"", "invalid_absolute_path"},
      {"/a\0b"s, "invalid_absolute_path"},
      {" /a", "invalid_absolute_path"},
      {"/a/./b", "unsafe_path_traversal"},
      {"/a/../b", "unsafe_path_traversal"},
      {"/a/..", "unsafe_path_traversal"},
      {"/repo/.trevix/x", "repository_metadata_path_forbidden"},
      {"/.trevix", "repository_metadata_path_forbidden"},
      // A case-insensitive file system resolves these to .trevix.
      {"/repo/.TREVIX/x", "repository_metadata_path_forbidden"},
      {"/repo/.Trevix", "repository_metadata_path_forbidden"},
      {"/repo/.trevix./x", "repository_metadata_path_forbidden"},
      {"/repo/.trevix ./x", "repository_metadata_path_forbidden"},
  };
  for (const auto& row : rejected) {
    SCOPED_TRACE(row.path);
    expectRejected([&] { RivuPathSafety::requireAbsolutePath("repositoryPath", row.path); },
                   row.code);
  }
  expectRejected([] { RivuPathSafety::requireAbsolutePath("repositoryPath", "x"); },
                 "invalid_absolute_path", "repositoryPath must be an absolute macOS path.");
  expectRejected([] { RivuPathSafety::requireAbsolutePath("p", "/a/../b"); },
                 "unsafe_path_traversal", "p must not contain traversal segments.");
  expectRejected([] { RivuPathSafety::requireAbsolutePath("p", "/.trevix"); },
                 "repository_metadata_path_forbidden",
                 "p must not use a repository .trevix directory.");
}

TEST(RivuPathSafety, DescendantsStayStrictlyBelowTheirRoot) {
  EXPECT_EQ(RivuPathSafety::requireDescendant("/root//a/", "c", "/root"), "/root/a");
  EXPECT_EQ(RivuPathSafety::requireDescendant("/root", "c", "/root/", true), "/root");
  EXPECT_EQ(RivuPathSafety::requireDescendant("/a", "c", "/"), "/a");
  expectRejected([] { RivuPathSafety::requireDescendant("/root", "c", "/root"); },
                 "path_outside_managed_root", "c must remain beneath its app-managed root.");
  expectRejected([] { RivuPathSafety::requireDescendant("/rootx", "c", "/root"); },
                 "path_outside_managed_root");
  expectRejected([] { RivuPathSafety::requireDescendant("/", "c", "/", false); },
                 "path_outside_managed_root");
  expectRejected([] { RivuPathSafety::requireDescendant("/root/a", "c", "root"); },
                 "invalid_absolute_path", "root must be an absolute macOS path.");
}

TEST(RivuPathSafety, JoinsAndParents) {
  EXPECT_EQ(RivuPathSafety::joinAbsolute("/a//", {" b ", "c"}), "/a/b/c");
  EXPECT_EQ(RivuPathSafety::joinAbsolute("/a", {}), "/a");
  EXPECT_EQ(RivuPathSafety::joinAbsolute("/", {"x"}), "/x");
  expectRejected([] { RivuPathSafety::joinAbsolute("/a", {".."}); }, "invalid_path_segment",
                 "path segment is not a safe filesystem path segment.");
  EXPECT_EQ(RivuPathSafety::parentAbsolute("p", "/a/b/c"), "/a/b");
  EXPECT_EQ(RivuPathSafety::parentAbsolute("p", "/a"), "/");
  EXPECT_EQ(RivuPathSafety::parentAbsolute("p", "/"), "/");
}

TEST(RivuPathSafety, SafeSegments) {
  EXPECT_EQ(RivuPathSafety::requireSafePathSegment("s", std::string(180, 'a')),
            std::string(180, 'a'));
  // 90 characters above U+FFFF are 180 UTF-16 units; one more is too many.
  std::string astral;
  for (int i = 0; i < 90; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(RivuPathSafety::requireSafePathSegment("s", astral), astral);
  EXPECT_EQ(RivuPathSafety::requireSafePathSegment("s", "  name  "), "name");
  for (const std::string& near : {".gitignore"s, ".github"s, "x.git"s, ".git-x"s, "..git"s}) {
    EXPECT_EQ(RivuPathSafety::requireSafePathSegment("s", near), near);
  }
  for (const std::string& bad :
       {std::string(181, 'a'), astral + "a", ""s, "   "s, "."s, ".."s, ".trevix"s, ".git"s, "a/b"s,
        "a\\b"s, "a\tb"s, "a\0b"s, "a\x1f"s, ".GIT"s, ".Git"s, ".TREVIX"s, ".git."s, ".Git. ."s,
        ".trevix.."s}) {
    SCOPED_TRACE(bad);
    expectRejected([&] { RivuPathSafety::requireSafePathSegment("s", bad); },
                   "invalid_path_segment");
  }
}

TEST(RivuPathSafety, RepositoryRelativePaths) {
  EXPECT_EQ(RivuPathSafety::requireRepositoryRelativePath("r", ".trevix/settings.json"),
            ".trevix/settings.json");
  EXPECT_EQ(RivuPathSafety::requireRepositoryRelativePath("r", "src/ main.c"), "src/ main.c");
  for (const char* metadata : {".git/config", ".GIT/hooks/pre-commit", "a/.Git./config",
                               ".TREVIX/settings.json", ".trevix./settings.json"}) {
    SCOPED_TRACE(metadata);
    expectRejected([&] { RivuPathSafety::requireRepositoryRelativePath("r", metadata); },
                   "invalid_path_segment");
  }
  expectRejected([] { RivuPathSafety::requireRepositoryRelativePath("r", "a//b"); },
                 "invalid_path_segment");
  expectRejected([] { RivuPathSafety::requireRepositoryRelativePath("r", "a/"); },
                 "invalid_path_segment");
  expectRejected([] { RivuPathSafety::requireRepositoryRelativePath("r", "/a"); },
                 "invalid_repository_relative_path", "r must be repository-relative.");
  expectRejected([] { RivuPathSafety::requireRepositoryRelativePath("r", "a\\b"); },
                 "invalid_repository_relative_path");
  expectRejected([] { RivuPathSafety::requireRepositoryRelativePath("r", ""); },
                 "invalid_repository_relative_path");
}

TEST(RivuPathSafety, ProcessArgumentsAndObjectIds) {
  EXPECT_EQ(RivuPathSafety::requireProcessArgument(" a b "), " a b ");
  expectRejected([] { RivuPathSafety::requireProcessArgument("a\0b"s); },
                 "invalid_process_argument", "commandArgument must not contain a null byte.");

  const std::string sha1 = "0123456789ABCDEFabcdef0123456789abcdef01";
  EXPECT_EQ(RivuPathSafety::requireGitObjectId("o", " " + sha1 + "\n"),
            "0123456789abcdefabcdef0123456789abcdef01");
  EXPECT_EQ(RivuPathSafety::requireGitObjectId("o", std::string(64, 'F')), std::string(64, 'f'));
  for (const std::string& bad : {sha1.substr(0, 39), sha1 + "0", std::string(40, 'g'), ""s}) {
    expectRejected([&] { RivuPathSafety::requireGitObjectId("o", bad); }, "invalid_git_object_id",
                   "o must be a complete Git object ID.");
  }
}

TEST(RivuPathSafety, GitReferences) {
  EXPECT_EQ(RivuPathSafety::requireGitReference("g", " trevix/tickets/t-1 "), "trevix/tickets/t-1");
  for (const std::string& bad :
       {"trevix/x.lock"s, "-x"s, "a..b"s, "a b"s, "x@{1}"s, "a/"s, "refs/heads/main."s, ".a"s,
        "a//b"s, "a~1"s, "a^"s, "a:b"s, "a?"s, "a*"s, "a[b"s, "a\\b"s, "a\x01"s, ""s}) {
    SCOPED_TRACE(bad);
    expectRejected([&] { RivuPathSafety::requireGitReference("g", bad); }, "invalid_git_reference",
                   "g is not a safe Git reference.");
  }
}

TEST(RivuPathSafety, RemoteLocatorsAndNames) {
  EXPECT_EQ(RivuPathSafety::requireRemoteLocator(" git@github.com:o/r.git "),
            "git@github.com:o/r.git");
  EXPECT_EQ(RivuPathSafety::requireRemoteLocator("https://github.com/o/r.git"),
            "https://github.com/o/r.git");
  EXPECT_EQ(RivuPathSafety::requireRemoteLocator("file:///srv/repo.git"), "file:///srv/repo.git");
  for (const std::string& bad :
       {"https://user:token@github.com/o/r"s, "https://token@github.com/x"s,
        "https://@github.com/x"s, "://github.com/x"s}) {
    SCOPED_TRACE(bad);
    expectRejected([&] { RivuPathSafety::requireRemoteLocator(bad); },
                   "credentialed_git_remote_forbidden",
                   "Git remote URLs must not contain embedded credentials.");
  }
  for (const std::string& bad : {"-uhack"s, ""s, "a\nb"s, "a\rb"s, "a\0b"s}) {
    expectRejected([&] { RivuPathSafety::requireRemoteLocator(bad); }, "invalid_git_remote_locator",
                   "The Git remote locator is invalid.");
  }
  EXPECT_EQ(RivuPathSafety::requireRemoteName(" origin "), "origin");
  expectRejected([] { RivuPathSafety::requireRemoteName("-o"); }, "invalid_git_remote_name",
                 "The Git remote name must not begin with a dash.");
  expectRejected([] { RivuPathSafety::requireRemoteName("a/b"); }, "invalid_path_segment",
                 "remoteName is not a safe filesystem path segment.");
}

TEST(RivuPathSafety, CommitMessages) {
  EXPECT_EQ(RivuPathSafety::requireCommitMessage("  " + std::string(4096, 'm') + "\n"),
            std::string(4096, 'm'));
  for (const std::string& bad : {std::string(4097, 'm'), ""s, " \n "s, "a\0b"s}) {
    expectRejected([&] { RivuPathSafety::requireCommitMessage(bad); }, "invalid_checkpoint_message",
                   "The checkpoint commit message is invalid.");
  }
}

TEST(RivuPlatformFoundationException, TextForm) {
  const RivuPlatformFoundationException e("some_code", "A sentence.");
  EXPECT_EQ(e.toString(), "RivuPlatformFoundationException(some_code): A sentence.");
}

}  // namespace
}  // namespace trevix

/*
 * Checks the settings text that keeps a worker from writing to Git metadata, using real
 * repositories made with the git command in a temporary folder. The tests encode the settings for
 * a path, parse them back and compare the deny lists, first for a main checkout and then for a
 * linked worktree whose metadata lies elsewhere. Further cases spoil the worktree step by step and
 * compare the refusal text. The last test covers the version check, which needs no repository.
 */
#include "agents/runtimes/claude/claude_workspace_sandbox_settings.h"

#include "base/error.h"
#include "base/value.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// The identity is given on the command line, so commits work on a machine without a Git
// configuration. The path stands in single quotes and must not contain one. A failed ASSERT leaves
// this helper alone, and the calling test goes on.
void git(const fs::path& in, const std::string& arguments) {
  const std::string command = "git -C '" + in.string() + "' -c user.name=t -c user.email=t@e " +
                              arguments + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Encoding the settings for `path`, as a call that EXPECT_THAT can match.
auto encoding(const fs::path& path) {
  // The path is captured by value because callers pass temporaries, and the encoding runs when the
  // matcher calls the result.
  return [path] { ClaudeWorkspaceSandboxSettings::encodedFor(path.string()); };
}

// Any error code matches; the message alone is compared.
auto refusedWith(const std::string& message) {
  return test::ThrowsCode(::testing::_, message);
}

class ClaudeWorkspaceSandboxTest : public ::testing::Test {
 protected:
  // The temporary folder may itself be reached through a link, while the expected paths are
  // resolved ones. The folder must be declared before root, which is computed from it.
  ClaudeWorkspaceSandboxTest() : root(fs::canonical(dir.path())) {}
  fs::path repository(const std::string& name) {
    const fs::path path = root / name;
    fs::create_directories(path);
    git(path, "init -q");
    git(path, "commit -q --allow-empty -m init");
    return path;
  }
  TempDir dir;
  fs::path root;
};

TEST_F(ClaudeWorkspaceSandboxTest, AMainCheckoutDeniesItsGitFolder) {
  const fs::path checkout = repository("main");
  // The spaces around the path are trimmed before it is used.
  const Value settings =
      parseJson(ClaudeWorkspaceSandboxSettings::encodedFor(" " + checkout.string() + " "));
  const std::string r = checkout.string();
  EXPECT_EQ(settings["sandbox"]["filesystem"]["denyWrite"],
            Value::array({r + "/.git", r + "/**/.git", r + "/**/.git/**"}));
  // The path already begins with a slash, so the absolute rules start with two, as in
  // Edit(//tmp/x/main/.git).
  EXPECT_EQ(settings["permissions"]["deny"],
            Value::array({"Edit(.git)", "Edit(.git/**)", "Edit(**/.git)", "Edit(**/.git/**)",
                          "Edit(/" + r + "/.git)", "Edit(/" + r + "/.git/**)"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  // Comparing the complete list of keys makes an added or dropped top-level setting fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"disableAllHooks", "disableBypassPermissionsMode",
                                            "permissions", "sandbox"}));
  EXPECT_EQ(settings["sandbox"]["failIfUnavailable"], true);
  EXPECT_EQ(settings["sandbox"]["allowUnsandboxedCommands"], false);
}

TEST_F(ClaudeWorkspaceSandboxTest, ALinkedWorktreeReachedThroughALinkDeniesBothGitFolders) {
  const fs::path main = repository("main");
  // Git runs inside main, so ../lane lands beside it, directly under root.
  git(main, "worktree add -q ../lane -b lane");
  fs::create_directory_symlink(root / "lane", root / "via-link");
  const Value settings =
      parseJson(ClaudeWorkspaceSandboxSettings::encodedFor((root / "via-link").string()));
  // The expected paths name lane and not via-link: the link has to be resolved before the rules
  // are written.
  const std::string lane = (root / "lane").string();
  const std::string gitdir = (main / ".git" / "worktrees" / "lane").string();
  const std::string common = (main / ".git").string();
  EXPECT_EQ(
      settings["sandbox"]["filesystem"]["denyWrite"],
      Value::array({lane + "/.git", lane + "/**/.git", lane + "/**/.git/**", gitdir, common}));
  const Value deny = settings["permissions"]["deny"];
  // The worktree's metadata folder comes first at index 4, and the shared folder closes the list
  // at index 7.
  ASSERT_EQ(deny.size(), 8u);
  EXPECT_EQ(deny[4], "Edit(/" + gitdir + ")");
  EXPECT_EQ(deny[7], "Edit(/" + common + "/**)");
}

TEST_F(ClaudeWorkspaceSandboxTest, RefusesWorktreesItCannotIsolate) {
  // A bracket opens a character class in a glob, so the rules for this path could match something
  // else.
  const fs::path bracket = repository("a[b");
  EXPECT_THAT(encoding(bracket),
              refusedWith("Claude Worker isolation cannot safely encode the path " +
                          bracket.string() + "."));
  EXPECT_THAT(encoding(" "),
              refusedWith("Claude cannot start an isolated Worker without a ticket worktree."));
  EXPECT_THAT(encoding(root / "missing"),
              refusedWith("Claude cannot isolate a missing ticket worktree: " +
                          (root / "missing").string() + "."));

  const fs::path plain = root / "plain";
  fs::create_directories(plain);
  EXPECT_THAT(encoding(plain), refusedWith("Claude Worker isolation requires a Git worktree at " +
                                           plain.string() + "."));

  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  // The target is a valid Git folder, yet a .git that is itself a link is refused.
  fs::create_directory_symlink(repository("real") / ".git", linked / ".git");
  EXPECT_THAT(encoding(linked), refusedWith("Claude Worker isolation requires a Git worktree at " +
                                            linked.string() + "."));

  const fs::path main = repository("main");
  git(main, "worktree add -q ../lane -b lane");
  // The spoiling goes from the inside out: the shared-folder pointer is blanked while the
  // worktree's .git file still leads to it. Overwriting that file first would hide this case.
  writeFile(main / ".git" / "worktrees" / "lane" / "commondir", "  \n");
  EXPECT_THAT(encoding(root / "lane"),
              refusedWith("Claude Worker isolation found an empty Git common-directory pointer."));
  // A relative gitdir is joined to the worktree's path, and the message shows the joined path
  // without folding the two dots.
  writeFile(root / "lane" / ".git", "gitdir: ../nowhere\n");
  EXPECT_THAT(encoding(root / "lane"),
              refusedWith("Claude Worker isolation could not find Git metadata at " +
                          (root / "lane").string() + "/../nowhere."));
  writeFile(root / "lane" / ".git", "gitdir:   \n");
  EXPECT_THAT(
      encoding(root / "lane"),
      refusedWith("Claude Worker isolation could not resolve the ticket worktree Git metadata."));
}

TEST(ClaudeWorkspaceVersionGate, AcceptsOnlyNewEnoughVersions) {
  struct Case {
    int exitCode;
    const char* output;
    bool supported;
  };
  // The boundary lies between 2.1.227 and 2.1.228. Parts compare as numbers, since as text 10.0.0
  // would sort before 2.1.228. Output without a version is refused, and so is a new enough version
  // from a command that exited with 1.
  for (const auto& c :
       {Case{0, "2.1.227 (Claude Code)", false}, Case{0, "2.1.228 (Claude Code)", true},
        Case{0, "2.2.0 (Claude Code)", true}, Case{0, "10.0.0", true},
        Case{0, "version unknown", false}, Case{1, "2.3.0", false}}) {
    EXPECT_EQ(ClaudeWorkspaceSandboxSettings::versionSupportsWorkspaceWrite(c.exitCode, c.output),
              c.supported)
        << c.output;
  }
}

}  // namespace
}  // namespace trevix

#pragma once

// A shared fixture for the git lane orchestrator's tests, on real git in a temporary folder:
//
//   <temp>/server.git          a bare "server" repository with one commit on "main"; its absolute
//                              path is the remote locator of remote mode
//   <temp>/<mac>/...           the managed folders of one Mac (support, cache, runtime); a second
//                              name acts as another Mac with its own object store and lanes
//   <temp>/checkout-<mac>      the user's own checkout of the server (attached mode's locator)
//   <temp>/scratch-<n>         throwaway clones that commit and push as "someone else"
//
// Setup git runs synchronously through QProcess (argument lists, fixed identity and locale);
// the orchestrator under test runs git through a real RivuProcessCommandRunner.

#include "base/clock.h"
#include "platform/git/git_command.h"
#include "platform/process/process_table.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix::test {

// The labels of the commands an operation ran, in order.
inline std::vector<std::string> labels(const RivuRepositoryOperationResult& result) {
  std::vector<std::string> out;
  for (const auto& command : result.commandResults()) out.push_back(command.command.label());
  return out;
}

inline bool ran(const RivuRepositoryOperationResult& result, const std::string& label) {
  const std::vector<std::string> all = labels(result);
  return std::find(all.begin(), all.end(), label) != all.end();
}

class GitLaneFixture : public ::testing::Test {
 protected:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;
  using Result = RivuRepositoryOperationResult;

  GitLaneFixture() {
    const std::filesystem::path seed = temp / "seed";
    std::filesystem::create_directories(seed);
    git(temp.path(), {"init", "--quiet", "--bare", "--initial-branch=main", server().string()});
    git(seed, {"init", "--quiet", "--initial-branch=main"});
    writeFile(seed / "README.md", "hello\n");
    git(seed, {"add", "README.md"});
    git(seed, {"commit", "--quiet", "-m", "Initial commit"});
    git(seed, {"push", "--quiet", server().string(), "main"});
    initialRevision = git(seed, {"rev-parse", "HEAD"});
  }

  std::filesystem::path server() const { return temp / "server.git"; }
  std::string remoteLocator() const { return server().string(); }

  // The managed folders of one Mac below <temp>/<mac>.
  RivuWorkspaceRootDescriptor workspaceRoot(const std::string& mac = "mac-a") const {
    const std::filesystem::path base = temp / mac;
    return RivuWorkspaceRootDescriptor::fromManagedPaths(
        RivuManagedPaths{(base / "support").string(), (base / "cache").string(),
                         (base / "runtime").string()},
        "workspace");
  }

  // Remote mode: the object store clones the server.
  Descriptor remoteDescriptor(const std::string& mac = "mac-a") const {
    return Descriptor::create("main", remoteLocator(), "repository", false, workspaceRoot(mac));
  }

  // Attached mode: the locator is the user's own checkout of the server, cloned on first use.
  Descriptor attachedDescriptor(const std::string& mac = "mac-a") {
    const std::filesystem::path checkout = userCheckout(mac);
    return Descriptor::create("main", checkout.string(), "repository", true, workspaceRoot(mac));
  }

  std::filesystem::path userCheckout(const std::string& mac = "mac-a") {
    const std::filesystem::path checkout = temp / ("checkout-" + mac);
    if (!std::filesystem::exists(checkout)) {
      git(temp.path(), {"clone", "--quiet", remoteLocator(), checkout.string()});
    }
    return checkout;
  }

  // A ticket lane of the descriptor, on branch "refs/heads/trevix/<branch>".
  static Lane ticketLane(const Descriptor& d, const std::string& branch = "ticket-1",
                         const std::string& ticketId = "ticket-1") {
    return d.ticketLane(branch, ticketId);
  }

  // Writes `files` (path, content) in `worktree`, stages everything and commits; returns the id.
  static std::string commitIn(const std::filesystem::path& worktree,
                              const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& message = "Change") {
    for (const auto& [path, content] : files) writeFile(worktree / path, content);
    git(worktree, {"add", "--all"});
    git(worktree, {"commit", "--quiet", "--allow-empty", "-m", message});
    return git(worktree, {"rev-parse", "HEAD"});
  }

  // A fresh clone of the server in which `branch` is checked out (created from `startPoint`,
  // default the server's "main", when the server lacks it).
  std::filesystem::path scratchClone(const std::string& branch = "main",
                                     const std::string& startPoint = "origin/main") {
    const std::filesystem::path scratch = temp / ("scratch-" + std::to_string(m_scratchCount++));
    git(temp.path(), {"clone", "--quiet", remoteLocator(), scratch.string()});
    if (tryGit(scratch, {"rev-parse", "--verify", "--quiet", "origin/" + branch}).exitCode == 0) {
      git(scratch, {"checkout", "--quiet", "-B", branch, "origin/" + branch});
    } else {
      git(scratch, {"checkout", "--quiet", "-B", branch, startPoint});
    }
    return scratch;
  }

  // Commits `files` on the server's `branch` as another party would; returns the new commit.
  std::string commitAndPush(const std::string& branch,
                            const std::vector<std::pair<std::string, std::string>>& files,
                            const std::string& message = "Change") {
    const std::filesystem::path scratch = scratchClone(branch);
    const std::string revision = commitIn(scratch, files, message);
    git(scratch, {"push", "--quiet", "origin", "HEAD:refs/heads/" + branch});
    return revision;
  }

  // Pushes the HEAD of `worktree` (a lane or a clone) to the server's `branch`, as a checkpoint
  // push from that Mac would; returns the pushed commit.
  std::string pushHead(const std::filesystem::path& worktree, const std::string& branch) {
    git(worktree, {"push", "--quiet", remoteLocator(), "HEAD:refs/heads/" + branch});
    return git(worktree, {"rev-parse", "HEAD"});
  }

  // The commit a reference names in a repository or worktree ("" when it does not exist).
  static std::string revisionOf(const std::filesystem::path& repository,
                                const std::string& reference) {
    GitOutcome outcome =
        tryGit(repository, {"rev-parse", "--verify", "--quiet", reference + "^{commit}"});
    return outcome.exitCode == 0 ? outcome.output : std::string();
  }

  // Runs an orchestrator coroutine on the event loop (bounded).
  template <typename T>
  T await(QCoro::Task<T> task) {
    return runTask(std::move(task), std::chrono::seconds(60));
  }

  // Materialises the descriptor and fails the test when that did not succeed.
  Result materialize(const Descriptor& d) {
    Result result = await(orchestrator.materializeRepository(d));
    EXPECT_TRUE(result.succeeded())
        << result.failureCode().value_or("") << ": " << result.failureMessage().value_or("");
    return result;
  }

  TempDir temp;
  ManualClock clock;
  PsProcessTable processTable{clock};
  RivuProcessCommandRunner runner{clock, processTable};
  RivuGitRepositoryOrchestrator orchestrator{runner, clock, RivuRepositoryIntegrationLock()};
  std::string initialRevision;  // the server's first commit on "main"

 private:
  int m_scratchCount = 0;
};

}  // namespace trevix::test

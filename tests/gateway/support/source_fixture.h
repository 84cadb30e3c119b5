#pragma once

// Source tests on real git in a temporary folder whose "home" HOME points at, so neither the
// user's git configuration nor their application data take part. Git under test runs through a
// real command runner; setup git runs synchronously (platform/git/git_lane_fixture.h).

#include "base/clock.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix::test {

// The folders, environment and command runner of a source test. The runner's own clock only
// bounds git's runs; it is never advanced.
struct SourceEnvironment {
  SourceEnvironment() {
    std::filesystem::create_directories(home());
    environment.set("HOME", home().string());
    environment.set("GIT_CONFIG_NOSYSTEM", "1");
    // Lanes' scratch folders live under $TMPDIR, named by install and session ids that tests
    // share: each test gets its own, so tests running side by side never meet there.
    std::filesystem::create_directories(temp / "tmp");
    environment.set("TMPDIR", (temp / "tmp").string());
    for (const char* name :
         {"TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "TREVIX_RIVU_CACHE_DIRECTORY",
          "TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "TREVIX_RIVU_REPOSITORY_STORAGE_KEY",
          "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      environment.unset(name);
    }
  }

  std::filesystem::path home() const { return temp / "home"; }
  // The folder with every link resolved, as the registry records it.
  static std::string canonical(const std::filesystem::path& path) {
    return std::filesystem::canonical(path).string();
  }

  // A work tree with one commit of `files` on `branch`.
  std::filesystem::path workTree(
      const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& files = {{"README.md", "hello\n"}},
      const std::string& branch = "main") {
    const std::filesystem::path folder = temp / name;
    std::filesystem::create_directories(folder);
    git(folder, {"init", "--quiet", "--initial-branch=" + branch});
    for (const auto& [path, content] : files) writeFile(folder / path, content);
    git(folder, {"add", "--all"});
    git(folder, {"commit", "--quiet", "--allow-empty", "-m", "Initial commit"});
    return folder;
  }

  // A bare "server.git" with one commit on main, cloned to "checkout" and attached on this host
  // as the organization's repository; the commit's revision.
  std::string attachedCheckout(RivuRepositoryAttachmentsImpl& attachments,
                               const std::string& organizationId,
                               const std::string& repositoryId) {
    const std::filesystem::path bare = temp / "server.git";
    git(temp.path(), {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
    const std::filesystem::path seedTree = workTree("seed");
    git(seedTree, {"push", "--quiet", bare.string(), "main"});
    const std::filesystem::path checkout = temp / "checkout";
    git(temp.path(), {"clone", "--quiet", bare.string(), checkout.string()});
    const std::string path = canonical(checkout);
    runTask(attachments.attach(RivuLocalRepositoryAttachment{
        .organizationId = organizationId,
        .repositoryId = repositoryId,
        .repositoryName = "checkout",
        .checkoutPath = path,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path),
    }));
    return git(seedTree, {"rev-parse", "HEAD"});
  }

  TempDir temp;
  ScopedEnvironment environment;
  ManualClock runnerClock;
  PsProcessTable processTable{runnerClock};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(runnerClock, processTable);
};

class SourceFixture : public ::testing::Test, protected SourceEnvironment {
 protected:
  template <typename T>
  T await(QCoro::Task<T> task) {
    return runTask(std::move(task), std::chrono::seconds(60));
  }
};

}  // namespace trevix::test

#pragma once

// The git lane fixture with what the delivery road's tests add: commits stored straight in the
// object store (as a lane's checkpoint or another integration would leave them), and an attached
// checkout whose origin is a git server URL.

#include "platform/git/git_lane_fixture.h"
#include "platform/scoped_environment.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class GitDeliveryFixture : public GitLaneFixture {
 protected:
  using Files = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* kServerUrl = "https://git.example.invalid/team/server.git";

  // A commit on top of `base` stored in the object store under a test branch. A file with no
  // content is deleted.
  std::string commitInStore(const Descriptor& d, const std::string& base, const Files& files,
                            const std::string& message = "Change") {
    const std::filesystem::path scratch = temp / ("store-commit-" + std::to_string(m_commits));
    git(temp.path(),
        {"clone", "--quiet", "--no-checkout", d.objectStoreDirectory(), scratch.string()});
    git(scratch, {"checkout", "--quiet", "--detach", base});
    for (const auto& [path, content] : files) {
      if (content.empty()) {
        git(scratch, {"rm", "--quiet", path});
      } else {
        writeFile(scratch / path, content);
      }
    }
    const std::string revision = commitIn(scratch, {}, message);
    git(scratch, {"push", "--quiet", d.objectStoreDirectory(),
                  "HEAD:refs/heads/test/commit-" + std::to_string(m_commits++)});
    return revision;
  }

  // Moves the managed local default branch as another writer would.
  static void setManagedDefault(const Descriptor& d, const std::string& revision) {
    git(d.objectStoreDirectory(),
        {"update-ref", std::string(Descriptor::kLocalDefaultRef), revision});
  }

  static std::string managedDefault(const Descriptor& d) {
    return revisionOf(d.objectStoreDirectory(), std::string(Descriptor::kLocalDefaultRef));
  }

  // Gives the user's checkout an origin on a git server URL, which git (through a global
  // configuration of this test alone) rewrites to `bareServer`.
  void serveCheckoutOrigin(const std::filesystem::path& checkout,
                           const std::filesystem::path& bareServer) {
    const std::filesystem::path config = temp / "gitconfig";
    writeFile(config, "[url \"" + bareServer.string() +
                          "\"]\n\tinsteadOf = " + std::string(kServerUrl) + "\n");
    m_environment.set("GIT_CONFIG_GLOBAL", config.string());
    // Set in place where it exists, so its remote-tracking references stay.
    if (tryGit(checkout, {"remote", "set-url", "origin", kServerUrl}).exitCode != 0) {
      git(checkout, {"remote", "add", "origin", kServerUrl});
    }
  }

 private:
  ScopedEnvironment m_environment;
  int m_commits = 0;
};

}  // namespace trevix::test

// Publishing a managed local repository's tip: the host's object store in a temporary folder,
// the backend's real callable, the repository and project documents seeded as the backend wrote
// them.

#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"

#include "backend/api/callable_error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LocalManagedTipTest : public HostGatewayTest, protected SourceEnvironment {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    identity.emplace(registeredLaunch());
    fs::create_directories(descriptor.repositoryRootDirectory());
    git(temp.path(), {"init", "--quiet", "--bare", descriptor.objectStoreDirectory()});
    const fs::path work = temp / "work";
    git(temp.path(), {"init", "--quiet", "--initial-branch=main", work.string()});
    first = commit("one");
    second = commit("two");
    setTip(second);
    seed(repositoryPath(), Value{{"sourceControlProvider", "local"}, {"defaultBranch", "main"}});
    seed(projectPath(kProject), Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
    seed(projectPath("project-2"), Value{{"name", "Other"}, {"repositoryId", "repo-1"}});
  }

  std::string commit(const std::string& message) {
    const fs::path work = temp / "work";
    git(work, {"commit", "--quiet", "--allow-empty", "-m", message});
    git(work, {"push", "--quiet", "--force", descriptor.objectStoreDirectory(),
               "HEAD:refs/heads/scratch"});
    return git(work, {"rev-parse", "HEAD"});
  }
  void setTip(const std::string& revision) {
    git(temp.path(), {"--git-dir", descriptor.objectStoreDirectory(), "update-ref",
                      descriptor.mainLane().revisionRef(), revision});
  }
  static std::string repositoryPath() {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1";
  }
  static std::string projectPath(const std::string& projectId) {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + projectId;
  }
  std::size_t reconcileCalls() const {
    return std::count_if(recorded->calls.begin(), recorded->calls.end(), [](const auto& call) {
      return call.name == "reconcileLocalManagedRepositoryTip";
    });
  }
  QCoro::Task<std::string> reconcile(std::optional<std::string> expected = std::nullopt) {
    RivuLocalManagedRepositoryTipGatewayImpl tips(
        {backend->services().documents, recorded, runner, RivuRepositoryIntegrationLock()});
    return tips.reconcile(descriptor, std::move(expected), *identity, kProject);
  }

  RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", (temp / "nowhere").string(), "repo-1", true,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{(temp / "support").string(), (temp / "cache").string(),
                               (temp / "runtime").string()},
              kOrganization));
  std::optional<RivuHostLaunchIdentity> identity;
  std::string first;
  std::string second;
};

TEST_F(LocalManagedTipTest, AFirstPublicationRecordsTheTipEverywhereAndARepeatCallsNothing) {
  EXPECT_EQ(runTask(reconcile(second)), second);
  EXPECT_EQ(stored(repositoryPath())["localManagedDefaultBranchRevision"], second);
  EXPECT_EQ(stored(projectPath(kProject))["defaultBranchRevision"], second);
  EXPECT_EQ(stored(projectPath("project-2"))["defaultBranchRevision"], second);
  EXPECT_EQ(reconcileCalls(), 1u);
  const Value& payload = recorded->calls.back().payload;
  EXPECT_EQ(payload["sessionId"], identity->sessionId());
  EXPECT_TRUE(payload["expectedRepositoryRevision"].is_null());
  EXPECT_EQ(payload["managedRevisionRef"], descriptor.mainLane().revisionRef());

  EXPECT_EQ(runTask(reconcile()), second);
  EXPECT_EQ(reconcileCalls(), 1u);
}

TEST_F(LocalManagedTipTest, ADescendantIsPublishedAndRewrittenHistoryIsRefused) {
  setTip(first);
  runTask(reconcile());
  setTip(second);
  EXPECT_EQ(runTask(reconcile()), second);
  EXPECT_EQ(stored(repositoryPath())["localManagedDefaultBranchRevision"], second);

  git(temp / "work", {"reset", "--quiet", "--hard", first});
  const std::string rewritten = commit("rewritten");
  setTip(rewritten);
  EXPECT_THAT(reconcile(), FailsWithCode("failed-precondition",
                                         "Managed main does not contain the previously published "
                                         "source. Its authority was preserved."));
  EXPECT_EQ(stored(repositoryPath())["localManagedDefaultBranchRevision"], second);
}

TEST_F(LocalManagedTipTest, AMovedTipOrAChangedIdentityIsRefusedBeforeAnyCall) {
  EXPECT_THAT(reconcile(first),
              FailsWithCode("aborted",
                            "Managed main changed before its committed revision could "
                            "be verified."));
  seed(repositoryPath(), Value{{"sourceControlProvider", "github"}, {"defaultBranch", "main"}});
  EXPECT_THAT(reconcile(),
              FailsWithCode("invalid_state", "The local repository source identity changed."));
  EXPECT_EQ(reconcileCalls(), 0u);

  RivuRepositoryMaterializationDescriptor remote = RivuRepositoryMaterializationDescriptor::create(
      "main", (temp / "nowhere").string(), "repo-1", false,
      RivuWorkspaceRootDescriptor::fromManagedPaths(
          RivuManagedPaths{(temp / "support").string(), (temp / "cache").string(),
                           (temp / "runtime").string()},
          kOrganization));
  RivuLocalManagedRepositoryTipGatewayImpl tips(
      {backend->services().documents, recorded, runner, RivuRepositoryIntegrationLock()});
  EXPECT_THAT(
      tips.reconcile(remote, std::nullopt, *identity, kProject),
      FailsWithCode("invalid_state", "Only a managed local repository can publish its tip."));
}

// The backend moves its record only from what the host saw.
TEST_F(LocalManagedTipTest, TheBackendRefusesARecordThatChangedMeanwhile) {
  Value payload{{"organizationId", kOrganization},
                {"projectId", kProject},
                {"repositoryId", "repo-1"},
                {"hostId", identity->hostId()},
                {"sessionId", identity->sessionId()},
                {"hostProof", identity->hostProof()},
                {"defaultBranch", "main"},
                {"revision", second},
                {"expectedRepositoryRevision", first},
                {"expectedProjectRevision", nullptr},
                {"managedRevisionRef", descriptor.mainLane().revisionRef()},
                {"ancestryVerified", true}};
  EXPECT_THAT(backend->functions().call("reconcileLocalManagedRepositoryTip", payload),
              FailsWithCode<CallableError>("aborted"));
  payload["expectedRepositoryRevision"] = nullptr;
  payload["sessionId"] = "an-earlier-launch";
  EXPECT_THAT(backend->functions().call("reconcileLocalManagedRepositoryTip", payload),
              FailsWithCode<CallableError>("failed-precondition"));
  EXPECT_FALSE(stored(repositoryPath()).contains("localManagedDefaultBranchRevision"));
}

}  // namespace
}  // namespace trevix::test

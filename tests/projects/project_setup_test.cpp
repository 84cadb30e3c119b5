// Project setup on this machine over the embedded backend: which organization is bound, when the
// account is told it has a workspace, the project the host side acts on, attachment reads only
// where this process runs the work, and a failing stream behind the data notice.

#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "projects/setup/project_setup_provider_impl.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/project_navigation_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "support/source_fixture.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gtest/gtest.h>

namespace trevix::test {
namespace {

class Execution final : public ProjectExecutionAccess {
 public:
  Listenable& changes() const override { return m_changes; }
  bool runsLocally() const override { return local; }
  std::optional<std::string> connectedHostId() const override { return std::nullopt; }
  bool canConfigureFolders() const override { return local; }
  bool local = true;

 private:
  mutable Listenable m_changes;
};

class ProjectSetupTest : public WorkspaceGatewayTest, protected SourceEnvironment {
 protected:
  void TearDown() override {
    if (setup) setup->dispose();
    WorkspaceGatewayTest::TearDown();
  }

  void start(ProjectSetupProviderImpl::Inputs changes = {}) {
    ProjectSetupProviderImpl::Inputs inputs = std::move(changes);
    inputs.foundation = foundation;
    inputs.workspace = workspace;
    inputs.navigation = projectNavigation;
    inputs.execution = execution;
    inputs.rememberOrganization = [this](std::string id) { remembered.push_back(id); };
    inputs.confirmWorkspace = [this](bool available) { confirmations.push_back(available); };
    inputs.refreshRepositoryCapabilities = [this] { ++capabilityRefreshes; };
    inputs.currentAccountId = [this] { return accountId(); };
    inputs.attachments = attachments;
    setup = ProjectSetupProviderImpl::create(std::move(inputs));
    setup->start();
  }
  // A second project of the personal organization over a local repository, attached here.
  std::string localProject() {
    const std::filesystem::path checkout = workTree("web");
    const RivuLocalRepositoryInspection inspection =
        runTask(attachments->inspectCheckout(checkout.string(), "."), std::chrono::seconds(60));
    const RivuRepositoryProjectCreation created =
        runTask(foundation->createLocalRepositoryProject(
            {.defaultBranch = inspection.defaultBranch,
             .idempotencyKey = "local-repository-0000000001",
             .organizationId = organizationId,
             .projectName = "Web",
             .projectRootPath = ".",
             .repositoryName = inspection.repositoryName,
             .repositoryStorageKey = inspection.repositoryStorageKey,
             .ticketPrefix = "WEB"}));
    runTask(attachments->attach(RivuLocalRepositoryAttachment{
                .organizationId = organizationId,
                .repositoryId = created.repository.id,
                .repositoryName = inspection.repositoryName,
                .checkoutPath = inspection.repositoryPath,
                .repositoryStorageKey = inspection.repositoryStorageKey,
                .defaultBranch = inspection.defaultBranch,
            }),
            std::chrono::seconds(60));
    return created.project.id;
  }

  std::shared_ptr<NavigationProviderImpl> navigation = std::make_shared<NavigationProviderImpl>(
      "", [](std::string) -> QCoro::Task<void> { co_return; });
  std::shared_ptr<ProjectNavigationAdapter> projectNavigation =
      std::make_shared<ProjectNavigationAdapter>(navigation);
  std::shared_ptr<Execution> execution = std::make_shared<Execution>();
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<ProjectSetupProviderImpl> setup;
  std::vector<std::string> remembered;
  std::vector<bool> confirmations;
  int capabilityRefreshes = 0;
};

TEST_F(ProjectSetupTest, TheAccountsPersonalOrganizationIsBoundAndItsProjectTargeted) {
  // A remembered organization is bound at once; the list then replaces it, being no longer
  // accessible, by the personal one.
  start({.rememberedOrganizationId = "org-gone"});
  EXPECT_EQ(setup->organizationId(), "org-gone");
  ASSERT_TRUE(spinUntil([&] { return setup->project().has_value(); }));
  EXPECT_EQ(setup->organizationId(), organizationId);
  EXPECT_EQ(remembered, (std::vector<std::string>{"org-gone", organizationId}));
  EXPECT_EQ(setup->project()->name, "Shop");
  EXPECT_EQ(confirmations, (std::vector<bool>{true}));
  EXPECT_GE(capabilityRefreshes, 1);
  // The workspace gateway now knows the project's organization without a list.
  EXPECT_EQ(runTask(workspace->organizationIdForProject(projectId)), organizationId);
}

TEST_F(ProjectSetupTest, TheWorkspaceIsConfirmedOnlyWhenItsAvailabilityChanges) {
  start();
  ASSERT_TRUE(spinUntil([&] { return setup->project().has_value(); }));
  runTask(foundation->updateProjectSettings(organizationId, *setup->project()));
  flushEvents();
  EXPECT_EQ(confirmations, (std::vector<bool>{true}));

  // The account's last project goes (its membership ends): setup is required, once.
  removeTrusted("ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
                "/members/" + accountId());
  ASSERT_TRUE(spinUntil([&] { return !setup->project().has_value(); }));
  flushEvents();
  EXPECT_EQ(confirmations, (std::vector<bool>{true, false}));
}

TEST_F(ProjectSetupTest, TheSelectedLocalRepositoryIsReadOnlyWhereThisProcessRunsTheWork) {
  const std::string web = localProject();
  runTask(projectNavigation->selectProject(web, true));
  start({.canRunLocalWorker = true});
  ASSERT_TRUE(spinUntil([&] { return setup->attachment().has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(setup->project()->id, web);
  EXPECT_EQ(setup->repository()->sourceControlProvider, "local");
  EXPECT_EQ(setup->attachment()->repositoryName, "web");

  // The attachment goes; a refresh (a return to the foreground) reads it again.
  std::filesystem::remove_all(attachments->registryDirectory());
  setup->refreshAttachments();
  ASSERT_TRUE(spinUntil([&] { return !setup->attachment().has_value(); }));
}

TEST_F(ProjectSetupTest, NoAttachmentIsReadWhereThisProcessRunsNoWork) {
  const std::string web = localProject();
  runTask(projectNavigation->selectProject(web, true));
  execution->local = false;
  start({.canRunLocalWorker = true});
  ASSERT_TRUE(spinUntil([&] { return setup->repository().has_value(); }));
  setup->refreshAttachments();
  flushEvents();
  EXPECT_FALSE(setup->canAttachRepository());
  EXPECT_FALSE(setup->attachment().has_value());
}

TEST_F(ProjectSetupTest, AFailingStreamStandsBehindTheDataNotice) {
  int notified = 0;
  // Pinned to an organization the account does not belong to: its streams are refused.
  start({.pinnedOrganizationId = "org-elsewhere"});
  setup->addListener([&] { ++notified; });
  ASSERT_TRUE(spinUntil([&] { return setup->workspaceDataUnavailable(); }));
  EXPECT_GT(notified, 0);
  EXPECT_EQ(setup->organizationId(), "org-elsewhere");
  EXPECT_FALSE(setup->project().has_value());
  EXPECT_TRUE(confirmations.empty());
}

}  // namespace
}  // namespace trevix::test

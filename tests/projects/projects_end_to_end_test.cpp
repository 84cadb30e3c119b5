// The projects feature over the real workspace gateway on the embedded backend, with a code folder
// of this machine in real git.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/log.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "projects/catalog/project_cache.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/creation/new_project_provider_impl.h"
#include "projects/creation/project_creation_error_text.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/source/project_source_provider_impl.h"
#include "projects/workspace_projects_gateway.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/project_navigation_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "support/source_fixture.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace trevix::test {
namespace {

// This machine runs the account's work.
class HostedHere final : public ProjectExecutionAccess {
 public:
  Listenable& changes() const override { return m_changes; }
  bool runsLocally() const override { return true; }
  std::optional<std::string> connectedHostId() const override { return std::nullopt; }
  bool canConfigureFolders() const override { return true; }

 private:
  mutable Listenable m_changes;
};

// Nobody hosts until the test starts hosting on this machine.
class HostingLater final : public ProjectExecutionAccess {
 public:
  Listenable& changes() const override { return m_changes; }
  bool runsLocally() const override { return hosting; }
  std::optional<std::string> connectedHostId() const override { return std::nullopt; }
  bool canConfigureFolders() const override { return hosting; }

  bool hosting = false;

 private:
  mutable Listenable m_changes;
};

// One account's projects as the program makes them: the catalog over the workspace gateway and a
// client cache on disk, with the navigation of the feature bindings.
struct AccountProjects {
  AccountProjects(std::shared_ptr<ProjectsGateway> gateway, const std::string& accountId,
                  Value cache, Clock& clock, DebugLog& log) {
    navigation = std::make_shared<NavigationProviderImpl>(
        ProjectCache::selectedId(cache), [this](std::string projectId) -> QCoro::Task<void> {
          if (catalog) co_await catalog->bindProject(std::move(projectId));
        });
    projectNavigation = std::make_shared<ProjectNavigationAdapter>(navigation);
    catalog = ProjectCatalogProviderImpl::create({.accountId = accountId,
                                                  .cacheEnabled = true,
                                                  .gateway = std::move(gateway),
                                                  .sortOrder = RivuProjectSortOrder::name,
                                                  .navigation = projectNavigation,
                                                  .clock = &clock,
                                                  .log = &log});
    catalog->warmFromCache(cache);
  }
  ~AccountProjects() { catalog->dispose(); }

  std::vector<std::string> names() const {
    std::vector<std::string> shown;
    for (const RivuProject& project : catalog->state().projects) shown.push_back(project.name);
    return shown;
  }

  std::shared_ptr<NavigationProviderImpl> navigation;
  std::shared_ptr<ProjectNavigationAdapter> projectNavigation;
  std::shared_ptr<ProjectCatalogProviderImpl> catalog;
};

class ProjectsEndToEndTest : public WorkspaceGatewayTest, protected SourceEnvironment {
 protected:
  std::shared_ptr<WorkspaceProjectsGateway> projectsGateway() {
    RepositoryFolderServices folders;
    folders.runner = runner;
    return std::make_shared<WorkspaceProjectsGateway>(
        WorkspaceProjectsGateway::Parts{.workspace = workspace,
                                        .foundation = foundation,
                                        .cache = cache,
                                        .warmCaches = warmCaches,
                                        .folders = folders});
  }
  Value cached() { return runTask(cache->read()).value_or(Value::object()); }

  std::shared_ptr<PreferencesStore> preferences =
      EmbeddedPreferencesStore::create((SourceEnvironment::temp / "preferences.sqlite").string());
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
  std::shared_ptr<MemoryLogSink> logSink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, logSink};
  std::shared_ptr<RivuProjectConversationCacheStore> warmCaches =
      std::make_shared<RivuProjectConversationCacheStore>(preferences, log);
};

// New project over a checkout whose origin is on the code host: a pending row at once, then the
// project and its repository in the backend, the folder recorded on disk, and the project
// selected once it is listed; a second catalog over the same preferences starts from the cache.
TEST_F(ProjectsEndToEndTest, NewProjectOverACheckoutIsPendingThenCreatedRecordedAndSelected) {
  const std::filesystem::path checkout = workTree("rocket", {{"src/main.cpp", "int main() {}\n"}});
  git(checkout, {"remote", "add", "origin", "https://github.com/acme/rocket.git"});

  const std::shared_ptr<WorkspaceProjectsGateway> gateway = projectsGateway();
  {
    AccountProjects account(gateway, accountId(), Value::object(), clock, log);
    account.catalog->start();
    ASSERT_TRUE(spinUntil([&] { return account.names() == std::vector<std::string>{"Shop"}; }));

    RepositoryFolderServices folders = gateway->folders();
    folders.folderDialog =
        [checkout](std::optional<std::string>) -> QCoro::Task<std::optional<std::string>> {
      co_return checkout.string();
    };
    auto creation = ProjectCreationProviderImpl::create({.folders = folders,
                                                         .connectedHostId = std::nullopt,
                                                         .organizationId = organizationId,
                                                         .catalog = account.catalog,
                                                         .runsLocally = true,
                                                         .gateway = gateway,
                                                         .clock = &clock,
                                                         .log = &log});
    auto sheet = NewProjectProviderImpl::create(creation);
    runTask(sheet->chooseFolder(), std::chrono::seconds(60));
    ASSERT_TRUE(sheet->view().folder);
    EXPECT_EQ(sheet->view().name, "rocket");
    EXPECT_EQ(sheet->view().prefix, "ROCKET");
    ASSERT_TRUE(sheet->create());
    sheet->dispose();

    // The pending row stands at once, before any backend call returned.
    ASSERT_EQ(account.catalog->state().projects.size(), 2u);
    const RivuProject& pending = account.catalog->state().projects[0];
    EXPECT_TRUE(ProjectCatalogProviderImpl::isPendingProject(pending));
    EXPECT_EQ(pending.subtitle, "rocket");

    ASSERT_TRUE(spinUntil(
        [&] {
          const std::optional<RivuProject> selected = account.catalog->state().project();
          return selected && selected->name == "rocket" &&
                 !ProjectCatalogProviderImpl::isPendingProject(*selected);
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(account.names(), (std::vector<std::string>{"rocket", "Shop"}));
    EXPECT_FALSE(account.catalog->projectCreationFailure());
    const RivuProject created = *account.catalog->state().project();

    // The backend holds the project with its repository, and this machine the folder.
    const std::optional<RivuFoundationProject> foundationProject =
        workspace->foundationProjectFor(created);
    ASSERT_TRUE(foundationProject);
    EXPECT_FALSE(foundationProject->repositoryId.empty());
    RivuRepositoryAttachmentsImpl attachments(runner);
    const auto record = runTask(attachments.read(organizationId, foundationProject->repositoryId));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->checkoutPath, canonical(checkout));
    EXPECT_EQ(record->remoteUrl, "https://github.com/acme/rocket.git");
    EXPECT_TRUE(std::filesystem::exists(attachments.registryDirectory()));

    // The selection and the projects reached the client cache.
    ASSERT_TRUE(spinUntil([&] { return cached().value("selectedProjectId", "") == created.id; }));
  }

  // Another start over the same preferences shows the cached list before the backend answers.
  const Value snapshot = cached();
  AccountProjects again(projectsGateway(), accountId(), snapshot, clock, log);
  EXPECT_EQ(again.names(), (std::vector<std::string>{"rocket", "Shop"}));
  EXPECT_TRUE(again.catalog->loading());
  EXPECT_EQ(again.navigation->selectedProjectId(), ProjectCache::selectedId(snapshot));
}

// The folder status and a creation's organization read through the real gateways.
TEST_F(ProjectsEndToEndTest, TheSourcePreparesCreationsInTheSelectedProjectsOrganization) {
  AccountProjects account(projectsGateway(), accountId(), Value::object(), clock, log);
  account.catalog->start();
  ASSERT_TRUE(spinUntil([&] { return !account.catalog->state().projects.empty(); }));
  auto source = ProjectSourceProviderImpl::create({.catalog = account.catalog,
                                                   .execution = std::make_shared<HostedHere>(),
                                                   .gateway = account.catalog->gateway(),
                                                   .clock = &clock,
                                                   .log = &log});
  auto creation = runTask(source->prepareCreation(HostFolderChooser()));
  EXPECT_EQ(creation->organizationId(), organizationId);
  creation->dispose();
  // "Shop" has no repository: no folder to show.
  EXPECT_EQ(runTask(source->loadFolder(account.catalog->state().projects.front())), std::nullopt);
  EXPECT_EQ(source->folderConnectionKey(), "local");
  source->dispose();
}

// A sheet opened before this machine hosts chooses where the folder is at the time of the choice:
// without a host the choice fails in the sheet, once hosting is on it opens the folder dialog.
TEST_F(ProjectsEndToEndTest, ASheetOpenedBeforeHostingChoosesItsFolderOnceHostingIsOn) {
  const std::filesystem::path checkout = workTree("rocket", {{"src/main.cpp", "int main() {}\n"}});
  const std::shared_ptr<WorkspaceProjectsGateway> gateway = projectsGateway();
  AccountProjects account(gateway, accountId(), Value::object(), clock, log);
  account.catalog->start();
  ASSERT_TRUE(spinUntil([&] { return !account.catalog->state().projects.empty(); }));
  RepositoryFolderServices folders = gateway->folders();
  int dialogs = 0;
  folders.folderDialog = [checkout, &dialogs](
                             std::optional<std::string>) -> QCoro::Task<std::optional<std::string>> {
    ++dialogs;
    co_return checkout.string();
  };
  auto execution = std::make_shared<HostingLater>();
  auto source = ProjectSourceProviderImpl::create({.catalog = account.catalog,
                                                   .execution = execution,
                                                   .gateway = account.catalog->gateway(),
                                                   .folders = folders,
                                                   .clock = &clock,
                                                   .log = &log});
  auto creation = runTask(source->prepareCreation(HostFolderChooser()));
  auto sheet = NewProjectProviderImpl::create(creation);

  runTask(sheet->chooseFolder());
  EXPECT_FALSE(sheet->view().folder);
  EXPECT_FALSE(sheet->view().choosingFolder);
  ASSERT_TRUE(sheet->view().failure);
  EXPECT_TRUE(ProjectCreationErrorText::resolve(sheet->view().error, sheet->view().failure));
  EXPECT_EQ(dialogs, 0);

  execution->hosting = true;
  runTask(sheet->chooseFolder(), std::chrono::seconds(60));
  EXPECT_EQ(dialogs, 1);
  ASSERT_TRUE(sheet->view().folder);
  EXPECT_FALSE(sheet->view().failure);
  EXPECT_EQ(sheet->view().name, "rocket");
  sheet->dispose();
  source->dispose();
}

}  // namespace
}  // namespace trevix::test

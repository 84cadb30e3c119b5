/*
 * Checks linking a project's repository to a folder, from the controller that makes the link,
 * through the sheet and the relink dialog, to the folder status a project shows. The folders are
 * real git work trees, while the backend is an in-memory gateway that records its requests and can
 * hold a call at a named gate. ConnectionTest joins the two, and FolderStatusTest adds a started
 * catalog and a project bound to repository r1. Git work is awaited in real time, but the
 * 30-second lookups run on the fixture's clock, which a test must move itself with advance.
 */
#include "catalog_fixture.h"

#include "gateway/source/rivu_repository_attachments_impl.h"
#include "projects/connection/project_dialogs_impl.h"
#include "projects/connection/repository_connection_controller.h"
#include "projects/connection/repository_connection_sheet.h"
#include "projects/connection/repository_path_picker.h"
#include "projects/source/project_source_provider_impl.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/texts/app_string_resolver.h"
#include "support/error_matchers.h"
#include "support/source_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace trevix::projects_test {
namespace {

using namespace std::chrono_literals;


using test::FailsWithCode;

// Execution state that a test sets through public fields. Changing a field does not signal
// m_changes, so the new value shows only where the code under test asks again, as a second
// relinkFolder call does.
class FakeExecution final : public ProjectExecutionAccess {
 public:
  Listenable& changes() const override { return m_changes; }
  bool runsLocally() const override { return local; }
  std::optional<std::string> connectedHostId() const override { return hostId; }
  bool canConfigureFolders() const override { return configurable; }

  bool local = true;
  bool configurable = true;
  std::optional<std::string> hostId;

 private:
  // Mutable because changes() is const yet hands out a non-const reference.
  mutable Listenable m_changes;
};

// Resolves a text to the string a user would read, so tests compare the final wording with values
// such as a path filled in.
std::string connectionText(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

// Folders on this machine in real git, linked through the in-memory gateway; the desktop's
// folder dialog answers what the test puts in `chosen`.
class ConnectionTest : public CatalogTest, protected test::SourceEnvironment {
 protected:
  // Folder work runs on this machine for "org-1", the organization under which the tests later
  // read records back. Pass attachments when the test needs the same record store as the
  // controller, for instance to make its writes fail; otherwise the target receives null.
  std::shared_ptr<RepositoryConnectionController> controller(
      std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = nullptr) {
    return RepositoryConnectionController::create(
        {.folders = RepositoryFolderTarget::create({.runsLocally = true,
                                                    .organizationId = "org-1",
                                                    .connectedHostId = std::nullopt,
                                                    .attachments = std::move(attachments),
                                                    .services = folders()}),
         .gateway = gateway,
         .clock = &clock});
  }
  RepositoryFolderServices folders() {
    RepositoryFolderServices services;
    services.runner = runner;
    // Reads `chosen` when the dialog opens, not when the services are built, so a test can change
    // the pick between two calls on the same controller or sheet.
    services.folderDialog = [this](std::optional<std::string>) { return answer(chosen); };
    return services;
  }
  // Takes the path by value so the coroutine frame owns its copy and the task may outlive the
  // caller's argument. Being static, it also serves pickers that capture no fixture.
  static QCoro::Task<std::optional<std::string>> answer(std::optional<std::string> path) {
    co_return path;
  }
  template <typename T>
  T await(QCoro::Task<T> task) {
    // Real git processes run behind these tasks, so the limit is real time and does not depend on
    // the test clock.
    return runTask(std::move(task), std::chrono::seconds(60));
  }

  // Unset means the dialog was cancelled.
  std::optional<std::string> chosen;
};

// A link's key is its own: after the backend linked and the local record failed, a retry with
// the same folder sends the same key, another folder is another link with a key of its own.
TEST_F(ConnectionTest, ALinkRetriedWithAnotherFolderIsAnotherOperation) {
  const std::string first = canonical(workTree("first"));
  const std::string second = canonical(workTree("second"));
  // Counts rename calls across all attaches. With N = kRenameAttempts, calls 0 to N-1 throw and
  // use up the retries of the first attach; call N and later ones reach the real rename, so the
  // following attaches succeed. Failing fewer calls would let a retry rescue the first attach.
  int renames = 0;
  auto attachments = std::make_shared<RivuRepositoryAttachmentsImpl>(
      runner,
      RivuRepositoryAttachmentsImpl::Options{
          .environment = {},
          .approvedEnvironmentNames = {},
          .rename = [&renames](const std::filesystem::path& from, const std::filesystem::path& to) {
            // Every attempt of the first attach fails.
            if (renames++ < RivuRepositoryAttachmentsImpl::kRenameAttempts) {
              throw std::filesystem::filesystem_error(
                  "disk full", std::make_error_code(std::errc::no_space_on_device));
            }
            std::filesystem::rename(from, to);
          }});
  auto connection = controller(attachments);
  EXPECT_THAT(connection->attachLocalRepository(first, "p1", "."),
              FailsWithCode("repository_attachment_write_failed"));
  EXPECT_TRUE(connection->error());
  await(connection->attachLocalRepository(second, "p1", "."));
  // Two requests although the first attach failed: the backend was asked before the local record
  // was written, which is why the first link still has a key to reuse.
  ASSERT_EQ(gateway->localRequests.size(), 2u);
  EXPECT_NE(gateway->localRequests[1].idempotencyKey, gateway->localRequests[0].idempotencyKey);
  EXPECT_NE(gateway->localRequests[1].repositoryStorageKey,
            gateway->localRequests[0].repositoryStorageKey);
  // The first folder's link is still pending: retrying it sends its key again.
  await(connection->attachLocalRepository(first, "p1", "."));
  EXPECT_EQ(gateway->localRequests[2].idempotencyKey, gateway->localRequests[0].idempotencyKey);
  // The second folder's repository must keep its own record after the first folder was linked
  // again.
  const auto record = await(attachments->read("org-1", "repository-2"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->checkoutPath, second);
}

TEST_F(ConnectionTest, OneFolderActionAtATime) {
  const std::string folder = canonical(workTree("shop"));
  auto connection = controller();
  // Closed before the link starts, so the call stays held inside the gateway and the controller
  // remains busy for the checks below.
  gateway->gate("link").close();
  Future<RivuRepositoryProjectCreation> linking =
      toFuture(connection->attachLocalRepository(folder, "p1", "."));
  // Waiting until the call stands at the gate ensures the second action meets a running one
  // instead of racing its start.
  ASSERT_TRUE(test::spinUntil([this] { return gateway->gate("link").waiting() > 0; }));
  EXPECT_EQ(connection->action(), RepositoryConnectionAction::creatingLocalProject);
  EXPECT_THAT(connection->chooseLocalCheckout(),
              FailsWithCode("repository-connection-busy",
                            "Another repository action is already in progress."));
  // The refused action must not disturb the running one: once released, the link ends without
  // error and the controller is idle again.
  gateway->gate("link").open();
  ASSERT_TRUE(test::spinUntil([&linking] { return linking.isDone(); }));
  EXPECT_FALSE(linking.hasError());
  EXPECT_FALSE(connection->action());
}

// A subfolder of a repository: its root is recommended, and using it inspects the root.
TEST_F(ConnectionTest, ASubfolderRecommendsItsRepositoryRoot) {
  const std::filesystem::path tree = workTree("shop", {{"apps/web/index.html", "<p>\n"}});
  // The remote is in SSH form; the sheet is expected to reduce it to the owner and name,
  // "acme/shop".
  test::git(tree, {"remote", "add", "origin", "git@github.com:acme/shop.git"});
  chosen = (tree / "apps" / "web").string();
  auto connection = controller();
  auto sheet = RepositoryConnectionSheetState::create(
      connection, RivuFoundationProject{.id = "p1", .name = "Shop"}, std::nullopt);
  EXPECT_FALSE(await(sheet->chooseLocalCheckout()));
  // The pick was apps/web, yet the checkout is already the enclosing work tree; the subfolder
  // shows up as the recommendation.
  EXPECT_EQ(sheet->checkoutPath(), canonical(tree));
  EXPECT_TRUE(sheet->recommendsRepositoryRoot());
  EXPECT_EQ(connectionText(sheet->repositoryRootWarning()),
            "This folder is inside " + canonical(tree) +
                ". Trevix Rivu recommends using the repository root.");
  EXPECT_EQ(connectionText(sheet->gitHubRepository()), "GitHub repository: acme/shop");
  await(sheet->useRecommendedGitRoot());
  EXPECT_FALSE(sheet->recommendsRepositoryRoot());
  // "." is the repository root itself, so the picked apps/web no longer counts as the project
  // root.
  EXPECT_EQ(sheet->projectRootPath(), ".");
  // A folder without git is linked all the same, with the note that git is prepared.
  std::filesystem::create_directories(temp / "plain");
  chosen = (temp / "plain").string();
  await(sheet->chooseLocalCheckout());
  EXPECT_EQ(connectionText(sheet->initializeWarning()),
            "Linking this folder prepares Git for managed source work. Existing files stay in "
            "place and are not committed by setup.");
}

// Relinking tries the picked folder first: a subfolder becomes the project root.
TEST_F(ConnectionTest, ARelinkSavesThePickedSubfolderAsTheProjectRoot) {
  const std::filesystem::path tree = workTree("shop", {{"apps/web/index.html", "<p>\n"}});
  chosen = (tree / "apps" / "web").string();
  bool presented = false;
  // The presenter passed last answers nullopt, so a link can come back only if the picked folder
  // was accepted without opening the sheet.
  const auto linked = await(RepositoryConnectionSheet::show(
      {.connectedHostId = std::nullopt,
       .project = RivuFoundationProject{.id = "p1", .organizationId = "org-1", .name = "Shop"},
       .repository = RivuRepository{.id = "r1", .organizationId = "org-1", .name = "shop"},
       .organizationId = "org-1",
       .runsLocally = true,
       .folders = folders(),
       .gateway = gateway,
       .clock = &clock},
      [&presented](std::shared_ptr<RepositoryConnectionSheetState>)
          -> QCoro::Task<std::optional<RivuRepositoryProjectCreation>> {
        presented = true;
        co_return std::nullopt;
      }));
  ASSERT_TRUE(linked);
  EXPECT_FALSE(presented);
  EXPECT_EQ(linked->project.pathInRepository, "apps/web");
  // The result alone could carry a path the backend never received; the recorded call shows that
  // apps/web was sent for p1.
  EXPECT_NE(std::find(gateway->calls.begin(), gateway->calls.end(), "source-path:p1:apps/web"),
            gateway->calls.end());
}

TEST_F(ConnectionTest, AProjectFolderMustLieInsideItsRepository) {
  const std::string repository = canonical(workTree("shop"));
  const std::string elsewhere = canonical(workTree("other"));
  const RepositoryPathPicker picker(
      [elsewhere](std::optional<std::string>) { return answer(elsewhere); });
  EXPECT_THAT(picker.chooseProjectPath(repository),
              FailsWithCode("project_root_outside_repository",
                            "Choose a project folder inside the selected repository."));
  // The dialog would still answer a folder outside, but the missing repository is the error
  // reported, so that check takes precedence.
  EXPECT_THAT(picker.chooseProjectPath((temp / "gone").string()),
              FailsWithCode("repository_checkout_unavailable",
                            "The selected repository folder is no longer available."));
  // Cancelling is an empty answer, not an error.
  const RepositoryPathPicker cancelled(
      [](std::optional<std::string>) { return answer(std::nullopt); });
  EXPECT_EQ(await(cancelled.chooseCheckoutPath()), std::nullopt);
}

TEST_F(ConnectionTest, RelinkingAnswersFalseWhenFoldersCannotBeConfigured) {
  auto execution = std::make_shared<FakeExecution>();
  execution->configurable = false;
  ProjectDialogsImpl dialogs({.gateway = gateway,
                              .execution = execution,
                              .folders = folders(),
                              .presenter = {},
                              .clock = &clock});
  // The same call fails with an error once folders can be configured, so this refusal comes before
  // the project's source is looked up.
  EXPECT_FALSE(await(dialogs.relinkFolder(project("p1", "Shop"))));
  execution->configurable = true;
  EXPECT_THAT(
      dialogs.relinkFolder(project("p1", "Shop")),
      FailsWithCode("invalid_state", "Trevix Rivu could not resolve this project\u2019s source."));

  // A repository list that never comes resolves no repository after 30 seconds.
  gateway->foundationProjects["p1"] = RivuFoundationProject{
      .id = "p1", .organizationId = "org-1", .repositoryId = "r1", .pathInRepository = "."};
  // Flushing lets the lookup reach its wait before the clock moves; otherwise the 29 seconds could
  // pass before its timer exists. Still pending at 29 and done at 29 + 1 = 30 pins the limit from
  // both sides.
  Future<bool> relinking = toFuture(dialogs.relinkFolder(project("p1", "Shop")));
  flushEvents();
  advance(29s);
  flushEvents();
  EXPECT_FALSE(relinking.isDone());
  advance(1s);
  ASSERT_TRUE(spinUntil([&relinking] { return relinking.isDone(); }));
  EXPECT_THAT([&] { relinking.result(); },
              test::ThrowsCode("invalid_state",
                               "Trevix Rivu could not resolve this code repository."));
}

// ---- The folder status of a project

class FolderStatusTest : public ConnectionTest {
 protected:
  // Binds p1 to r1 but lists no repository, leaving each test to add one or let the list stay
  // away. The "web" path is what the expected statuses show.
  void SetUp() override {
    buildAndStart();
    gateway->folderServices = folders();
    gateway->foundationProjects["p1"] = RivuFoundationProject{
        .id = "p1", .organizationId = "org-1", .repositoryId = "r1", .pathInRepository = "web"};
  }
  // Makes a new source for each call, so a second load in one test reflects changed execution
  // fields and not a status kept from the first.
  std::optional<ProjectFolderStatus> load() {
    auto source = ProjectSourceProviderImpl::create({.catalog = catalog,
                                                     .execution = execution,
                                                     .gateway = gateway,
                                                     .folders = folders(),
                                                     .clock = &clock,
                                                     .log = &log});
    return await(source->loadFolder(project("p1", "Shop")));
  }

  std::shared_ptr<FakeExecution> execution = std::make_shared<FakeExecution>();
};

TEST_F(FolderStatusTest, AConnectedGitHubRepositoryIsLinkedWithoutARecord) {
  gateway->repositories.add({RivuRepository{.id = "r1",
                                            .name = "shop",
                                            .remoteUrl = "https://github.com/acme/shop",
                                            .sourceControlProvider = "github",
                                            .providerRepositoryId = "11",
                                            .providerInstallationId = "22"}});
  // No folder was attached in this test, so the linked state comes from the repository's own data.
  EXPECT_EQ(load(), (ProjectFolderStatus{.path = "web", .linked = true}));
}

TEST_F(FolderStatusTest, ALocalRepositoryWithoutARecordShowsItsPathUnlinked) {
  gateway->repositories.add(
      {RivuRepository{.id = "r1", .name = "shop", .sourceControlProvider = "local"}});
  EXPECT_EQ(load(), (ProjectFolderStatus{.path = "web", .linked = false}));
  execution->configurable = false;
  // The repository is still listed, so the empty answer is due to the execution alone: no status
  // at all, rather than an unlinked one.
  EXPECT_EQ(load(), std::nullopt);
}

// A repository list that never comes ends the load after 30 seconds rather than leaving the
// folder loading.
TEST_F(FolderStatusTest, ARepositoryListThatNeverComesEndsTheLoadAfterThirtySeconds) {
  // Built here instead of through load(), which waits for the result and would leave no chance to
  // move the clock while the load is pending.
  auto source = ProjectSourceProviderImpl::create({.catalog = catalog,
                                                   .execution = execution,
                                                   .gateway = gateway,
                                                   .folders = folders(),
                                                   .clock = &clock,
                                                   .log = &log});
  Future<std::optional<ProjectFolderStatus>> loading =
      toFuture(source->loadFolder(project("p1", "Shop")));
  flushEvents();
  advance(29s);
  flushEvents();
  EXPECT_FALSE(loading.isDone());
  advance(1s);
  ASSERT_TRUE(spinUntil([&loading] { return loading.isDone(); }));
  // Unlike relinking, which fails after the same wait, the load falls back to the project's own
  // path and reports it unlinked.
  EXPECT_EQ(loading.result(), (ProjectFolderStatus{.path = "web", .linked = false}));
}

}  // namespace
}  // namespace trevix::projects_test

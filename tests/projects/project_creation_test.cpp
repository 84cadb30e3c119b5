/*
 * Exercises how a new project comes into being, from the service that talks to the gateway up to
 * the state of the sheet the user types in. Service and catalog tests run over a fake gateway,
 * where failNext() scripts a refusal and a closed gate() holds a call open so that the state in
 * between can be read. Sheet tests replace the creation below them with a hand-completed fake.
 * Work that must be seen half done is started through toFuture() and moved on by flushEvents() and
 * advance(), in that order where a timer must first be set. Results are read from return values,
 * the recorded requests and the catalog's list.
 */
#include "catalog_fixture.h"

#include "gateway/core/rivu_foundation_exception.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "projects/creation/new_project_provider_impl.h"
#include "projects/creation/project_creation_error_text.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/creation/project_creation_service.h"
#include "projects/creation/project_ticket_prefix.h"
#include "projects/source/project_source_provider_impl.h"
#include "shell/texts/app_string_resolver.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

namespace trevix::projects_test {
namespace {

using namespace std::chrono_literals;
using test::FailsWithCode;

// Wraps a gateway exception for failNext(). The tests look for its message again in the resulting
// failure, so the text has to come through unchanged.
std::exception_ptr refusal(const std::string& message) {
  return std::make_exception_ptr(RivuFoundationException("unavailable", "test", message));
}

// The project root is ".", so the project directory and the repository path are the same. The same
// value serves as the folder passed to create() and as the answer of the inspection, so the two
// agree.
RivuLocalRepositoryInspection shopFolder() {
  return RivuLocalRepositoryInspection{.selectedPath = "/code/shop",
                                       .repositoryPath = "/code/shop",
                                       .repositoryName = "shop",
                                       .repositoryStorageKey = "shop-key",
                                       .projectRootPath = ".",
                                       .projectDirectory = "/code/shop",
                                       .defaultBranch = "main",
                                       .hasGitRepository = true};
}

// The color differs from the "blue" a project shows before its settings are applied, so a result
// in "pink" proves that the settings took effect. The key is fixed so that a test can find it
// unchanged in the request.
ProjectCreationEntry rocketEntry() {
  return ProjectCreationEntry{.colorKey = "pink",
                              .description = "Fast",
                              .iconKey = "catalog:material:rivu_rounded",
                              .idempotencyKey = "local-repository-1",
                              .name = "Rocket",
                              .ticketPrefix = "ROCKET"};
}

// Runs the service alone, without a catalog provider. The two local steps, inspecting a checkout
// and attaching it, are callbacks that record their arguments in the fixture.
class CreationServiceTest : public CatalogTest {
 protected:
  // Each call builds a new service around the gateway held at that moment. A test that swaps the
  // gateway has to do so before calling this. The callbacks capture the fixture, so the service's
  // work must end before the fixture does.
  std::shared_ptr<ProjectCreationService> service() {
    return std::make_shared<ProjectCreationService>(ProjectCreationService::Inputs{
        .gateway = gateway,
        .organizationId = "org-1",
        .inspectCheckout = [this](std::string path,
                                  std::string root) -> QCoro::Task<RivuLocalRepositoryInspection> {
          // Path and root are joined by a colon, so "/code/shop" with root "." is recorded as
          // "/code/shop:.".
          inspected.push_back(path + ":" + root);
          co_return shopFolder();
        },
        .attach = [this](RivuLocalRepositoryAttachment attachment) -> QCoro::Task<void> {
          // Recorded before the scripted failure is thrown, so a refused attachment still counts
          // as an attempt.
          attached.push_back(attachment);
          if (attachFailure) std::rethrow_exception(attachFailure);
          co_return;
        },
        .clock = &clock,
        .log = &log});
  }

  std::vector<std::string> inspected;
  std::vector<RivuLocalRepositoryAttachment> attached;
  // Null lets the attachment succeed. The pointer is not cleared after use, so once set it fails
  // each later attachment of the test.
  std::exception_ptr attachFailure;
};

TEST_F(CreationServiceTest, AFolderCreationRecordsTheFolderAndAppliesTheSettings) {
  const ProjectCreationResult result = runTask(service()->create(rocketEntry(), shopFolder(), {}));
  // Comparing the whole vector also proves that the folder was inspected exactly once.
  EXPECT_EQ(inspected, std::vector<std::string>{"/code/shop:."});
  ASSERT_EQ(gateway->localRequests.size(), 1u);
  EXPECT_EQ(gateway->localRequests[0].topology, RivuRepositoryTopology::dedicated);
  EXPECT_EQ(gateway->localRequests[0].idempotencyKey, "local-repository-1");
  ASSERT_EQ(attached.size(), 1u);
  // This id is in neither the entry nor the inspection, whose storage key is "shop-key". It has to
  // come from the gateway's answer, so attaching can only follow the creation.
  EXPECT_EQ(attached[0].repositoryId, "repository-1");
  EXPECT_EQ(attached[0].checkoutPath, "/code/shop");
  EXPECT_EQ(result.project.name, "Rocket");
  EXPECT_EQ(result.project.colorKey, "pink");
  EXPECT_FALSE(result.failure);
  // The "opened" call is looked for after the queue has run, because the result may be returned
  // before that call is made.
  flushEvents();
  EXPECT_NE(std::find(gateway->calls.begin(), gateway->calls.end(), "opened:created-1"),
            gateway->calls.end());
}

// The settings call failed: whether that is a failure depends on what the organization's list
// shows within 5 seconds.
TEST_F(CreationServiceTest, ACommittedSettingsCheckDecidesWhetherAFailedSettingsCallFailed) {
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "the settings were committed" : "they were not");
    // A new gateway for each round keeps the calls and the list of the first round out of the
    // second. It has to be in place before service() copies the pointer.
    gateway = std::make_shared<FakeProjectsGateway>();
    gateway->failNext("settings", refusal("The settings were refused."));
    Future<ProjectCreationResult> creating =
        toFuture(service()->create(rocketEntry(), shopFolder(), {}));
    // Runs the creation up to the point where it waits on the organization's list, before that
    // list has anything to show.
    flushEvents();
    // Built with the old name and prefix, then given the id of the project just created. Unless
    // the block below overwrites them, "Old" and "OLD" remain and tell the service that the
    // settings did not arrive.
    RivuFoundationProject listed = gateway->created("Old", "OLD", "repository-1");
    listed.id = "created-1";
    RivuProject shown = gateway->workspaceProject(listed, std::nullopt);
    if (committed) {
      shown.name = "Rocket";
      shown.ticketPrefix = "ROCKET";
      shown.description = "Fast";
      shown.colorKey = "pink";
    }
    // The project was edited as a copy, so it must be put back before the entry is added to the
    // list.
    listed.project = shown;
    gateway->organizationProjects.add({listed});
    flushEvents();
    // Uses up the whole 5 seconds, which the uncommitted round needs because its list does not
    // come to match. The flush afterwards runs what the timer set off.
    advance(5s);
    flushEvents();
    ASSERT_TRUE(creating.isDone());
    const ProjectCreationResult& result = creating.result();
    if (committed) {
      EXPECT_EQ(result.project.name, "Rocket");
      EXPECT_FALSE(result.failure);
      EXPECT_FALSE(result.requestedProject);
    } else {
      ASSERT_TRUE(result.failure);
      EXPECT_TRUE(result.failure->projectCreated);
      EXPECT_EQ(result.failure->message, "The settings were refused.");
      // The wanted values are handed back only beside a failure. The committed round above expects
      // none, since there the project itself already shows them.
      ASSERT_TRUE(result.requestedProject);
      EXPECT_EQ(result.requestedProject->name, "Rocket");
    }
  }
}

TEST_F(CreationServiceTest, AFailedAttachKeepsTheProjectAndNamesTheFailure) {
  // A platform exception this time, not a gateway one. Its message has to reach the failure in the
  // same way, and the project stays because it was created before the attachment failed.
  attachFailure = std::make_exception_ptr(
      RivuPlatformFoundationException("repository_checkout_unavailable", "The folder went."));
  const ProjectCreationResult result = runTask(service()->create(rocketEntry(), shopFolder(), {}));
  EXPECT_EQ(result.project.name, "Rocket");
  ASSERT_TRUE(result.failure);
  EXPECT_TRUE(result.failure->projectCreated);
  EXPECT_EQ(result.failure->message, "The folder went.");
}

TEST_F(CreationServiceTest, AProjectWithoutARepositoryShowsItsBackendDefaultsWhenSettingsFail) {
  gateway->failNext("settings", refusal("No settings."));
  const ProjectCreationResult result = runTask(service()->createUnbound(rocketEntry(), {}));
  EXPECT_EQ(gateway->createRequests.size(), 1u);
  // The entry asked for "pink". As the settings were refused, the result shows the color the
  // project was created with, while the failure below still carries the requested name.
  EXPECT_EQ(result.project.colorKey, "blue");
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->projectName, "Rocket");
  EXPECT_EQ(result.failure->message, "No settings.");
}

// ---- The provider of one sheet, over the catalog

class CreationProviderTest : public CatalogTest {
 protected:
  // The catalog must be running and hold its first list before the creation provider is built on
  // it. The one listed project takes index 0, so a provisional row is expected at index 1.
  void SetUp() override {
    buildAndStart();
    gateway->pushList({project("a", "Alpha")});
    flushEvents();
    // With no folder chosen, create() takes the path without a repository, and its requests land
    // in createRequests.
    creation = ProjectCreationProviderImpl::create({.folders = {},
                                                    .connectedHostId = std::nullopt,
                                                    .organizationId = "org-1",
                                                    .catalog = catalog,
                                                    .runsLocally = true,
                                                    .gateway = gateway,
                                                    .clock = &clock,
                                                    .log = &log});
  }
  void TearDown() override {
    // Disposed first, because it works with the catalog, gateway and clock that the base fixture
    // takes down next.
    creation->dispose();
    CatalogTest::TearDown();
  }

  std::shared_ptr<ProjectCreationProviderImpl> creation;
};

TEST_F(CreationProviderTest, ACreationWithoutARepositoryShowsItsProvisionalRowAndSendsItsKey) {
  // Holding the backend's answer keeps the provisional row on show while it is examined.
  gateway->gate("create").close();
  creation->create("pink", "Fast", "catalog:material:rivu_rounded", "Rocket", "ROCKET");
  ASSERT_EQ(catalog->state().projects.size(), 2u);
  // A reference into the catalog's list. It is read only up to the point where the gate opens,
  // since the list may change after that.
  const RivuProject& pending = catalog->state().projects[1];
  EXPECT_TRUE(ProjectCatalogProviderImpl::isPendingProject(pending));
  EXPECT_EQ(pending.name, "Rocket");
  EXPECT_EQ(pending.baseBranch, "main");
  EXPECT_EQ(pending.branchPrefix, "trevix/tickets/");
  EXPECT_EQ(pending.repoPath, "");
  EXPECT_EQ(pending.colorKey, "pink");
  // The backend refuses: a retry of the same creation sends the same key, another name a new one.
  gateway->failNext("create", refusal("Busy."));
  // The refusal was queued while the first call was held at the gate, so it is this call that
  // takes it.
  gateway->gate("create").open();
  flushEvents();
  ASSERT_TRUE(catalog->projectCreationFailure());
  EXPECT_FALSE(catalog->projectCreationFailure()->projectCreated);
  // Time moves on between the attempts, so an equal key below must be the one kept from the first
  // attempt and not a second one made at the same instant.
  advance(1s);
  // Only the case of the prefix differs from the first attempt, which still counts as the same
  // creation.
  creation->create("pink", "Fast", "catalog:material:rivu_rounded", "Rocket", "rocket");
  advance(1s);
  creation->create("pink", "Fast", "catalog:material:rivu_rounded", "Rockets", "ROCKET");
  flushEvents();
  ASSERT_EQ(gateway->createRequests.size(), 3u);
  EXPECT_EQ(gateway->createRequests[1].idempotencyKey, gateway->createRequests[0].idempotencyKey);
  EXPECT_NE(gateway->createRequests[2].idempotencyKey, gateway->createRequests[0].idempotencyKey);
}

// ---- The new-project sheet's state

class FakeCreation final : public ProjectCreationProvider {
 public:
  // Stays open until the test completes `folder`. The failure and the choice are read after that
  // wait, so a test can set them while the choice is running. A failure takes precedence over a
  // choice.
  QCoro::Task<std::optional<ProjectFolderChoice>> chooseFolder() override {
    co_await folder.future();
    if (folderFailure) std::rethrow_exception(folderFailure);
    co_return choice;
  }
  void create(std::string colorKey, std::string description, std::string iconKey, std::string name,
              std::string ticketPrefix) override {
    // Inside this class the name means the member, which hides the free function refusal(). It is
    // thrown straight out of create(), before anything is recorded.
    if (refusal) std::rethrow_exception(refusal);
    // An empty description leaves two slashes in a row, as in "Rocket Lab/ROCKET//amber/...".
    created.push_back(name + "/" + ticketPrefix + "/" + description + "/" + colorKey + "/" +
                      iconKey);
  }
  // Uses the real prefix rule, so the sheet tests check what a user would see and not an invented
  // prefix.
  std::string resolveTicketPrefix(std::string_view name, std::string_view prefix) const override {
    return ProjectTicketPrefix::resolve(name, prefix);
  }
  void dispose() override { disposed = true; }

  // Serves one choice. A test that chooses again has to put a new one here first.
  Completer<void> folder;
  std::optional<ProjectFolderChoice> choice;
  std::exception_ptr folderFailure;
  std::exception_ptr refusal;
  std::vector<std::string> created;
  bool disposed = false;
};

// Gives the text the sheet would show, or nothing when the view holds neither an error nor a
// failure to describe.
std::optional<std::string> errorLine(const NewProjectView& view) {
  const std::optional<StringValue> text =
      ProjectCreationErrorText::resolve(view.error, view.failure);
  if (!text) return std::nullopt;
  return text->resolve(AppStringResolver());
}

TEST(NewProjectProviderTest, ThePrefixFollowsTheNameUntilItIsEdited) {
  auto creation = std::make_shared<FakeCreation>();
  auto sheet = NewProjectProviderImpl::create(creation);
  EXPECT_EQ(sheet->view().iconKey, "catalog:material:rivu_rounded");
  EXPECT_EQ(sheet->view().colorKey, "amber");
  sheet->editName("Rocket");
  EXPECT_EQ(sheet->view().prefix, "ROCKET");
  // Emptying the field counts as an edit, so the prefix stops following the name and stays empty
  // when the name changes next.
  sheet->editPrefix("");
  sheet->editName("Rocket Lab");
  EXPECT_EQ(sheet->view().prefix, "");
  // An emptied prefix field derives the prefix from the name again at Create.
  EXPECT_TRUE(sheet->create());
  EXPECT_EQ(creation->created,
            std::vector<std::string>{"Rocket Lab/ROCKET//amber/catalog:material:rivu_rounded"});
  // The sheet takes the creation down with it, so its opener has only the sheet to dispose.
  sheet->dispose();
  EXPECT_TRUE(creation->disposed);
}

TEST(NewProjectProviderTest, CreateValidatesTheNameAndTheResolvedPrefix) {
  // The check applies to the resolved prefix, not to the typed one. "a" resolves to the single
  // letter "A" and is refused, while a typed "9" is accepted although it does not begin with a
  // letter itself.
  const struct {
    const char* name;
    const char* prefix;
    std::optional<std::string> error;
  } cases[] = {
      {"  ", "", "Project name is required."},
      {"a", "", "Ticket shorthand must be 2-8 letters or numbers and begin with a letter."},
      {"Rocket", "9", std::nullopt},
      {"Rocket", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creation = std::make_shared<FakeCreation>();
    auto sheet = NewProjectProviderImpl::create(creation);
    sheet->editName(c.name);
    // An empty prefix is not passed on, since even an empty edit would stop the prefix from
    // following the name.
    if (*c.prefix) sheet->editPrefix(c.prefix);
    EXPECT_EQ(sheet->create(), !c.error);
    EXPECT_EQ(errorLine(sheet->view()), c.error);
    EXPECT_EQ(creation->created.empty(), c.error.has_value());
  }
}

TEST(NewProjectProviderTest, AChosenFolderNamesAnUnnamedProjectAndBlocksCreateWhileChosen) {
  auto creation = std::make_shared<FakeCreation>();
  auto sheet = NewProjectProviderImpl::create(creation);
  creation->choice = ProjectFolderChoice{.folderName = "web", .label = "shop/apps/web"};
  Future<void> choosing = toFuture(sheet->chooseFolder());
  EXPECT_TRUE(sheet->view().choosingFolder);
  EXPECT_FALSE(sheet->create());
  // Completing the future resumes the waiting sheet directly, so the result can be checked without
  // flushing events.
  creation->folder.complete();
  ASSERT_TRUE(choosing.isDone());
  EXPECT_EQ(sheet->view().name, "web");
  EXPECT_EQ(sheet->view().prefix, "WEB");
  EXPECT_EQ(sheet->view().folder->label, "shop/apps/web");
  // With a name typed, another folder changes only the folder.
  sheet->editName("Shop");
  // The first completer is already done, and waiting on it again would end the second choice at
  // once.
  creation->folder = Completer<void>();
  creation->choice = ProjectFolderChoice{.folderName = "api", .label = "shop/api"};
  Future<void> again = toFuture(sheet->chooseFolder());
  creation->folder.complete();
  EXPECT_EQ(sheet->view().name, "Shop");
  EXPECT_EQ(sheet->view().folder->label, "shop/api");
}

TEST(NewProjectProviderTest, AFailedChoiceOrStartShowsItsKindAndKeepsWhatWasTyped) {
  auto creation = std::make_shared<FakeCreation>();
  auto sheet = NewProjectProviderImpl::create(creation);
  sheet->editName("Rocket");
  creation->folderFailure = std::make_exception_ptr(
      RivuFoundationException("host-unavailable", "configure-folder", "No host connected."));
  Future<void> choosing = toFuture(sheet->chooseFolder());
  creation->folder.complete();
  ASSERT_TRUE(choosing.isDone());
  // The flag has to fall on failure too, or the sheet would stay blocked as if a folder were still
  // being chosen.
  EXPECT_FALSE(sheet->view().choosingFolder);
  EXPECT_TRUE(errorLine(sheet->view()));
  EXPECT_EQ(sheet->view().name, "Rocket");
  // This time create() throws synchronously. The sheet has to turn that into a false result with
  // an error line and clear `creating`, so that the user can try again.
  creation->refusal = std::make_exception_ptr(PlatformStateError("refused"));
  EXPECT_FALSE(sheet->create());
  EXPECT_FALSE(sheet->view().creating);
  EXPECT_TRUE(errorLine(sheet->view()));
}

// ---- Preparing a creation: which organization

class PrepareCreationTest : public CatalogTest {
 protected:
  std::shared_ptr<ProjectSourceProviderImpl> source() {
    return ProjectSourceProviderImpl::create(
        {.catalog = catalog, .gateway = gateway, .clock = &clock, .log = &log});
  }
};

TEST_F(PrepareCreationTest, TheSelectedProjectsOrganizationElseTheFirstAccessibleOne) {
  buildAndStart();
  gateway->pushList({project("a", "Alpha")});
  flushEvents();
  auto provider = runTask(source()->prepareCreation(HostFolderChooser()));
  EXPECT_EQ(provider->organizationId(), "org-1");
  provider->dispose();

  // With the selected project's organization refused, the answer has to come from the list of
  // accessible ones, which holds only "org-2".
  gateway->failNext("organization", refusal("Not listed."));
  gateway->organizations.add({RivuOrganizationAccess{.organization = {.id = "org-2"}}});
  provider = runTask(source()->prepareCreation(HostFolderChooser()));
  EXPECT_EQ(provider->organizationId(), "org-2");
  provider->dispose();
}

// Streams that never answer end in their own failure after 30 seconds rather than hanging.
TEST_F(PrepareCreationTest, AnOrganizationThatNeverComesEndsInItsFailureAfterThirtySeconds) {
  buildAndStart();
  gateway->pushList({project("a", "Alpha")});
  flushEvents();
  gateway->gate("organization").close();
  Future<std::shared_ptr<ProjectCreationProviderImpl>> preparing =
      toFuture(source()->prepareCreation(HostFolderChooser()));
  // One period is not enough. The wait for the selected project's organization ends here, and the
  // fallback to the accessible ones then waits 30 seconds of its own. The flush lets that second
  // wait begin before the clock moves again.
  advance(30s);
  flushEvents();
  EXPECT_FALSE(preparing.isDone());
  advance(30s);
  flushEvents();
  ASSERT_TRUE(preparing.isDone());
  // result() rethrows the stored failure, so it is called inside a lambda for the matcher to
  // catch.
  EXPECT_THAT([&] { preparing.result(); },
              test::ThrowsCode("organization-unavailable",
                               "Trevix Rivu could not determine which organization to use."));
  // Lets go of the call still held at the gate before the fixture is taken down.
  gateway->gate("organization").open();
}

}  // namespace
}  // namespace trevix::projects_test

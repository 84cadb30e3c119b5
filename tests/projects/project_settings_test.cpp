// The project settings provider over the real catalog: which edits are written when, what is held
// back, how values are normalised, failures, the flush on close, deletion and the code folder.

#include "catalog_fixture.h"

#include "base/error.h"
#include "projects/settings/project_settings_provider_impl.h"
#include "projects/settings/project_settings_texts.h"
#include "projects/source/project_source_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix::projects_test {
namespace {

using ::testing::ElementsAre;

// The left panel's source over a real catalog, with a scripted code folder.
class ScriptedSource final : public ProjectSourceProvider {
 public:
  // Passes the catalog's changes on as its own, so the settings provider has to listen to this one
  // object only.
  explicit ScriptedSource(std::shared_ptr<ProjectCatalogProviderImpl> catalog)
      : m_catalog(std::move(catalog)) {
    m_listener = m_catalog->addListener([this] { notifyListeners(); });
  }
  // The listener captures this object, and the catalog can live longer, so it has to be removed
  // here.
  ~ScriptedSource() override { m_catalog->removeListener(m_listener); }

  const std::vector<RivuProject>& projects() const override { return m_catalog->state().projects; }
  std::string selectedProjectId() const override { return m_catalog->state().selectedProjectId(); }
  std::optional<RivuProject> project() const override { return m_catalog->state().project(); }
  QCoro::Task<void> selectProject(RivuProject) override { co_return; }
  void openProject(const RivuProject&) override {}
  void updateNavigation(OpenProject) override {}
  // Goes to the real catalog, so its prediction and the withdrawal after a failure are part of
  // what is tested.
  QCoro::Task<RivuProject> updateProject(RivuProject project) override {
    return m_catalog->updateProject(std::move(project));
  }
  void startProjectDeletion(RivuProject project) override {
    m_catalog->startProjectDeletion(std::move(project));
  }
  bool isPendingProject(const RivuProject& project) const override {
    return ProjectCatalogProviderImpl::isPendingProject(project);
  }
  std::optional<ProjectOperationFailure> projectCreationFailure() const override { return {}; }
  std::optional<ProjectOperationFailure> projectDeletionFailure() const override { return {}; }
  void dismissProjectCreationFailure() override {}
  void dismissProjectDeletionFailure() override {}
  std::optional<RivuProjectActivityState> activityStateForProject(const RivuProject&) override {
    return {};
  }
  RivuConversationActivity conversationActivityForProject(const std::string&) override {
    return RivuConversationActivity::idle;
  }
  std::optional<std::string> folderConnectionKey() const override { return connectionKey; }
  // Each load waits for an answer of its own. The stored completer is a copy that shares its state
  // with the local one, so completing folderAnswers[n] ends the load recorded at folderLoads[n].
  // Tests can therefore answer in whatever order they need.
  QCoro::Task<std::optional<ProjectFolderStatus>> loadFolder(RivuProject project) override {
    folderLoads.push_back(project.id);
    Completer<std::optional<ProjectFolderStatus>> answer;
    folderAnswers.push_back(answer);
    co_return co_await answer.future();
  }
  QCoro::Task<std::shared_ptr<ProjectCreationProviderImpl>> prepareCreation(
      HostFolderChooser) override {
    co_return std::shared_ptr<ProjectCreationProviderImpl>();
  }
  void dispose() override { Listenable::dispose(); }

  // The connection changed (another Mac, hosting on or off).
  void connect(std::optional<std::string> key) {
    connectionKey = std::move(key);
    notifyListeners();
  }

  // Empty means that no folder can be configured here. Tests change it through connect(), since
  // setting it directly would notify nobody.
  std::optional<std::string> connectionKey;
  std::vector<std::string> folderLoads;
  std::vector<Completer<std::optional<ProjectFolderStatus>>> folderAnswers;

 private:
  std::shared_ptr<ProjectCatalogProviderImpl> m_catalog;
  Listenable::ListenerId m_listener = 0;
};

class SettingsTest : public CatalogTest {
 protected:
  // The list has to arrive before a sheet is opened, because open() takes its project from the
  // catalog.
  void SetUp() override {
    buildAndStart();
    gateway->pushList({project("p1", "Rocket"), project("p2", "Other")});
    flushEvents();
    source = std::make_shared<ScriptedSource>(catalog);
  }
  // Disposing may still write a field, so the events are flushed while the gateway and catalog
  // exist. The pointer is null when a test has reset it. A test that disposed the sheet but kept
  // the pointer makes dispose() run a second time here.
  void TearDown() override {
    if (settings) settings->dispose();
    flushEvents();
    CatalogTest::TearDown();
  }
  void open(const std::string& id = "p1") {
    for (const RivuProject& listed : catalog->state().projects) {
      if (listed.id == id) settings = ProjectSettingsProviderImpl::create(listed, source, icons);
    }
    ASSERT_TRUE(settings);
  }
  // Types into a text field: it takes focus, changes, and is left when `leave` says so.
  void type(const std::string& key, const std::string& value, bool leave = true) {
    // Focus comes first because it marks the field as being edited. Losing it is what starts the
    // save of a text field.
    settings->focusChanged(key, true);
    settings->edit(key, value);
    if (leave) settings->focusChanged(key, false);
    flushEvents();
  }
  std::string said(const StringValue& value) const { return value.resolve(AppStringResolver()); }
  // What the catalog lists, as opposed to settings->project(), which also contains edits not yet
  // saved. Gives an empty project when the id is not listed.
  RivuProject shown(const std::string& id) const {
    for (const RivuProject& listed : catalog->state().projects) {
      if (listed.id == id) return listed;
    }
    return RivuProject();
  }

  // Must stay declared before `icons`, whose path is built from it. Members are initialised in the
  // order of their declaration.
  test::TempDir temp;
  ProjectIconFile icons{temp / "project_icons"};
  std::shared_ptr<ScriptedSource> source;
  std::shared_ptr<ProjectSettingsProviderImpl> settings;
};

TEST_F(SettingsTest, TextFieldsAreWrittenWhenLeftAndChoicesAtOnce) {
  open();
  type("name", "Rocket Two", /*leave=*/false);
  EXPECT_TRUE(gateway->updates.empty());
  // The sheet shows the typed name at once, although nothing has been sent.
  EXPECT_EQ(settings->project().name, "Rocket Two");

  settings->focusChanged("name", false);
  flushEvents();
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].name, "Rocket Two");
  EXPECT_TRUE(settings->editedFields().empty());

  // A choice has no focus to lose, so the edit itself starts the save.
  settings->edit("colorKey", "mint");
  flushEvents();
  ASSERT_EQ(gateway->updates.size(), 2u);
  EXPECT_EQ(gateway->updates[1].colorKey, "mint");
  // The saved project keeps the name written before.
  EXPECT_EQ(gateway->updates[1].name, "Rocket Two");

  // The notification switch saves at once too; nothing changes, nothing is written.
  settings->edit("notificationsEnabled", true);
  flushEvents();
  EXPECT_EQ(gateway->updates.size(), 2u);
}

TEST_F(SettingsTest, APrefixIsSavedTrimmedAndUpperCasedAndShownSo) {
  open();
  type("ticketPrefix", "  rk2 ");
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].ticketPrefix, "RK2");
  // The sheet takes over the normalised value, so "  rk2 " does not stay in the field once "RK2"
  // is saved.
  EXPECT_EQ(settings->project().ticketPrefix, "RK2");
  type("description", "  Flies  ");
  // A description is only trimmed. Its case stays as typed.
  EXPECT_EQ(gateway->updates.back().description, "Flies");
}

TEST_F(SettingsTest, AnEmptyNameHoldsEveryEditUntilItIsFilledIn) {
  open();
  // An update carries the whole project, so a blank name also holds back the color chosen next,
  // valid as that is.
  type("name", "  ");
  settings->edit("colorKey", "coral");
  flushEvents();
  EXPECT_TRUE(gateway->updates.empty());
  // Being held back is not a failed save, so no error is shown, but both fields remain listed as
  // edited.
  EXPECT_EQ(settings->saveError(), nullptr);
  EXPECT_THAT(settings->editedFields(), ElementsAre("name", "colorKey"));

  type("name", "Rocket III");
  // One update brings the new name and the color that was waiting for it.
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].name, "Rocket III");
  EXPECT_EQ(gateway->updates[0].colorKey, "coral");
  EXPECT_TRUE(settings->editedFields().empty());
}

TEST_F(SettingsTest, TextTypedWhileAChoiceIsWrittenStaysAndIsWrittenWhenItsFieldIsLeft) {
  open();
  // The gateway records an update before waiting at the gate, so the first write is already
  // counted while its answer is held.
  gateway->gate("update").close();
  settings->edit("colorKey", "violet");
  flushEvents();
  ASSERT_EQ(gateway->updates.size(), 1u);
  type("description", "Typed meanwhile", /*leave=*/false);
  // A second choice during the pass folds into one further pass.
  settings->edit("iconKey", "catalog:material:star_rounded");
  gateway->gate("update").open();
  flushEvents();
  // The answer to the first write must not replace text that was typed while it was under way.
  EXPECT_EQ(settings->project().description, "Typed meanwhile");
  ASSERT_EQ(gateway->updates.size(), 2u);
  EXPECT_EQ(gateway->updates[1].iconKey, "catalog:material:star_rounded");
  // The description still has focus, so the second write goes out with its saved value, which is
  // empty, and not with the half-typed text.
  EXPECT_EQ(gateway->updates[1].description, "");

  settings->focusChanged("description", false);
  flushEvents();
  ASSERT_EQ(gateway->updates.size(), 3u);
  EXPECT_EQ(gateway->updates[2].description, "Typed meanwhile");
  // The last write still has the color of the first one, so the later passes build on what was
  // saved before.
  EXPECT_EQ(gateway->updates[2].colorKey, "violet");
}

TEST_F(SettingsTest, AFailedSaveKeepsTheValuesAndSaysWhyUntilTheNextOneSucceeds) {
  open();
  // Only the next update fails, so the retry further down goes through.
  gateway->failNext("update", std::make_exception_ptr(Error("unavailable", "Backend down.")));
  settings->edit("colorKey", "teal");
  flushEvents();
  ASSERT_NE(settings->saveError(), nullptr);
  EXPECT_THAT(settings->editedFields(), ElementsAre("colorKey"));
  // The two views differ here: the sheet keeps "teal" for a retry, while the catalog goes back to
  // "blue".
  EXPECT_EQ(settings->project().colorKey, "teal");
  // The catalog withdrew its prediction.
  EXPECT_EQ(shown("p1").colorKey, "blue");
  EXPECT_THAT(said(ProjectSettingsTexts::saveFailed(settings->saveError())),
              ::testing::StartsWith("Project settings were not saved: "));

  // No new edit is needed to try again, since the kept value is still marked as edited.
  settings->save();
  flushEvents();
  EXPECT_EQ(settings->saveError(), nullptr);
  EXPECT_TRUE(settings->editedFields().empty());
  EXPECT_EQ(shown("p1").colorKey, "teal");
}

TEST_F(SettingsTest, ClosingTheSheetWritesTheFieldThatStillHadFocus) {
  open();
  type("description", "Unsaved thought", /*leave=*/false);
  EXPECT_TRUE(gateway->updates.empty());
  // Disposing counts as leaving the field. The pointer is dropped right after it, so the write has
  // to finish without the test holding the provider.
  settings->dispose();
  settings.reset();
  flushEvents();
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].description, "Unsaved thought");
}

TEST_F(SettingsTest, TheDeleteConfirmationHoldsSavesBackAndAConfirmedDeletionWritesNothing) {
  open();
  settings->setDeleting(true);
  // A choice would normally be saved at once. While the confirmation is open it is only
  // remembered, and closing the confirmation writes it.
  settings->edit("colorKey", "navy");
  flushEvents();
  EXPECT_TRUE(gateway->updates.empty());
  // Cancelled: what was edited meanwhile is written.
  settings->setDeleting(false);
  flushEvents();
  ASSERT_EQ(gateway->updates.size(), 1u);

  settings->setDeleting(true);
  // The field is even left, which would otherwise save it. The open confirmation holds it back.
  type("name", "Never saved");
  settings->deleteProject();
  // Closing normally writes what is pending, as the test before shows. After a confirmed deletion
  // it must not, or an update would go out for a project being deleted, so the count below stays
  // at 1.
  settings->dispose();
  flushEvents();
  EXPECT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(std::count(gateway->calls.begin(), gateway->calls.end(), "delete:p1"), 1);
  EXPECT_EQ(idsOf(catalog->state().projects), (std::vector<std::string>{"p2"}));
}

TEST_F(SettingsTest, ChangesMadeElsewhereShowInFieldsTheUserIsNotEditing) {
  open();
  type("description", "Mine", /*leave=*/false);
  // The later update time lets this snapshot win over the entry in the catalog. It changes two
  // fields, but only the name shows, because the description has focus.
  RivuProject renamed = project("p1", "Renamed elsewhere", "2027-02-01T00:00:00.000000Z");
  renamed.description = "Theirs";
  gateway->pushList({renamed, project("p2", "Other")});
  flushEvents();
  EXPECT_EQ(settings->project().name, "Renamed elsewhere");
  EXPECT_EQ(settings->project().description, "Mine");
}

TEST_F(SettingsTest, AnImageChosenAsIconIsImportedAtTheSaveAndItsKeyWritten) {
  const std::filesystem::path image = temp / "logo.PNG";
  // The contents play no part in this test. It follows the file from the choice to the stored
  // icon.
  test::writeFile(image, "not really a png");
  open();
  settings->chooseIcon("catalog:material:rivu_rounded", image.string());
  // The update goes out only after the image has been imported, so the test waits for it to appear
  // instead of flushing once.
  spinUntil([&] { return !gateway->updates.empty(); });
  const std::string key = gateway->updates[0].iconKey;
  // The written key is that of the imported file, not the catalog key passed to chooseIcon().
  EXPECT_TRUE(ProjectIconFile::isCustomKey(key)) << key;
  EXPECT_TRUE(std::filesystem::exists(*icons.pathForKey(key)));
  EXPECT_EQ(settings->project().iconKey, key);
  EXPECT_EQ(settings->pendingIconImage(), std::nullopt);
}

TEST_F(SettingsTest, TheCodeFolderLoadsForEachConnectionAndDropsOvertakenAnswers) {
  open();
  // Without a connection key there is nothing to ask, so opening the sheet starts no load.
  EXPECT_FALSE(settings->canConfigureFolder());
  EXPECT_TRUE(source->folderLoads.empty());

  source->connect("local");
  flushEvents();
  ASSERT_EQ(source->folderLoads.size(), 1u);
  EXPECT_TRUE(settings->loadingFolder());
  // The host changes before the answer comes: the old answer is dropped, the new one shows.
  source->connect("host-2");
  flushEvents();
  ASSERT_EQ(source->folderLoads.size(), 2u);
  // The overtaken answer comes first and says "linked", so letting it through would show in both
  // the path and the subtitle.
  source->folderAnswers[0].tryComplete(ProjectFolderStatus{.path = "old", .linked = true});
  source->folderAnswers[1].tryComplete(ProjectFolderStatus{.path = "shop/web", .linked = false});
  flushEvents();
  ASSERT_TRUE(settings->folderStatus());
  EXPECT_EQ(settings->folderStatus()->path, "shop/web");
  EXPECT_FALSE(settings->loadingFolder());
  EXPECT_EQ(said(ProjectSettingsTexts::folderSubtitle(false, false, settings->folderStatus())),
            "shop/web \u00b7 Not linked on this Mac");
}

TEST_F(SettingsTest, RelinkingOpensOneDialogAndReloadsTheFolderWhenLinked) {
  open();
  int dialogs = 0;
  Completer<bool> answer;
  // The lambda refers to the counter and the completer above, so both have to outlive the two
  // relink tasks. Both tasks are run to their end before the test returns.
  const auto dialog = [&]() -> QCoro::Task<bool> {
    ++dialogs;
    co_return co_await answer.future();
  };
  // Nothing to relink while folders cannot be configured here.
  runTask(settings->relink(dialog));
  EXPECT_EQ(dialogs, 0);

  source->connect("local");
  // connect() notifies at once and the load starts within that call, so its answer is already
  // there to complete. at() would throw if it were not.
  source->folderAnswers.at(0).tryComplete(ProjectFolderStatus{.path = "shop", .linked = false});
  flushEvents();
  QCoro::Task<void> first = settings->relink(dialog);
  // Started while the first dialog is open. It must end without opening another, which the counter
  // shows.
  QCoro::Task<void> second = settings->relink(dialog);
  flushEvents();
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(settings->relinkingFolder());
  answer.tryComplete(true);
  flushEvents();
  ASSERT_EQ(source->folderLoads.size(), 2u);
  // A confirmed dialog causes the second load. It is answered before the tasks are awaited, so
  // that neither can be left waiting for it.
  source->folderAnswers.at(1).tryComplete(ProjectFolderStatus{.path = "shop", .linked = true});
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_FALSE(settings->relinkingFolder());
  EXPECT_TRUE(settings->folderStatus()->linked);
}

}  // namespace
}  // namespace trevix::projects_test

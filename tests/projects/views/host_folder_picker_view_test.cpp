// The host folder picker's sheet over a scripted picker state, headless: the crumbs, the rows and
// "More folders", the failure with Retry, the new-folder form, and when "Use this folder" may be
// pressed.

#include "projects_view_fixture.h"

#include "projects/host_folders/host_folder_provider.h"
#include "projects/views/host_folder_picker_view.h"

namespace trevix::test {
namespace {

// The picker's state as a test sets it; operations are recorded.
class ScriptedHostFolders final : public HostFolderProvider {
 public:
  // The getters hand back the public fields below, so a test sets a field directly and the view
  // sees it at its next read. Only the form operations notify on their own; after any other change
  // the test must call changed().
  const std::optional<std::string>& path() const override { return listedPath; }
  const std::vector<RivuHostFolderEntry>& folders() const override { return listed; }
  const std::optional<std::string>& nextPageName() const override { return nextPage; }
  bool loading() const override { return isLoading; }
  std::exception_ptr failure() const override { return listFailure; }
  bool showingCreateForm() const override { return formShown; }
  bool creatingFolder() const override { return false; }
  const std::string& newFolderName() const override { return typedName; }
  std::exception_ptr createFailure() const override { return nullptr; }
  std::vector<RivuHostFolderHost> hosts() const override { return {{"mac-1", "Studio Mac"}}; }
  std::optional<std::string> hostDisplayName() const override { return "Studio Mac"; }

  // Records the request and leaves listedPath and listed alone, so the same crumbs and rows stay
  // on screen for the next click. QCoro tasks start running when called, so the entry is in calls
  // even if nobody awaits the task.
  QCoro::Task<void> load(std::optional<std::string> path) override {
    calls.push_back("load:" + path.value_or(""));
    co_return;
  }
  QCoro::Task<void> loadMore() override {
    calls.push_back("more");
    co_return;
  }
  QCoro::Task<void> selectHost(std::string hostId) override {
    calls.push_back("host:" + hostId);
    co_return;
  }
  void beginCreateFolder() override {
    formShown = true;
    notifyListeners();
  }
  void cancelCreateFolder() override {
    formShown = false;
    notifyListeners();
  }
  void editNewFolderName(std::string name) override {
    typedName = std::move(name);
    notifyListeners();
  }
  QCoro::Task<void> createFolder() override {
    // Records the name held at this moment, which ties the request to the edits made before it.
    // The form stays open, since formShown is not touched here.
    calls.push_back("create:" + typedName);
    co_return;
  }
  void dispose() override { Listenable::dispose(); }

  std::optional<std::string> listedPath;
  std::vector<RivuHostFolderEntry> listed;
  std::optional<std::string> nextPage;
  bool isLoading = false;
  std::exception_ptr listFailure;
  bool formShown = false;
  std::string typedName;
  std::vector<std::string> calls;
};

class HostFolderPickerViewTest : public ProjectsViewTest {
 protected:
  void SetUp() override {
    ProjectsViewTest::SetUp();
    // The state is complete before the sheet is built, so its first picture already has rows and a
    // further page.
    folders->listedPath = "/Users/me/code";
    folders->listed = {{"api", "/Users/me/code/api"}, {"web", "/Users/me/code/web"}};
    folders->nextPage = "web";
    picker = new HostFolderPickerView(folders, std::make_shared<AppStringResolver>(), engine.get());
    // The QML below looks up testPicker by name, so the property has to be set before show().
    engine->rootContext()->setContextProperty(QStringLiteral("testPicker"), picker);
    show(QStringLiteral(R"(
      import TrevixProjects
      AppTheme {
        palette: Quilm.lightPalette
        HostFolderPickerSheet { anchors.fill: parent; picker: testPicker }
      })"),
         420, 900);
    settle();
  }
  // Needed after writing to the scripted fields: they are plain data, and without the notification
  // the sheet would keep its earlier picture.
  void changed() {
    folders->notifyListeners();
    settle();
  }

  std::shared_ptr<ScriptedHostFolders> folders = std::make_shared<ScriptedHostFolders>();
  HostFolderPickerView* picker = nullptr;
};

TEST_F(HostFolderPickerViewTest, TheListedFolderItsCrumbsRowsAndMoreFolders) {
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-host-folder-row-1")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-host-folder-more")));
  EXPECT_TRUE(item(QStringLiteral("trevix-code-host-folder-choose"))->isEnabled());
  // One host offered: no host buttons.
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-host-folder-host-mac-1")));

  // For "/Users/me/code" crumbs 1, 2 and 3 are Users, me and code; crumb 2 therefore loads
  // "/Users/me".
  click(QStringLiteral("trevix-code-host-folder-crumb-2"));  // "me"
  click(QStringLiteral("trevix-code-host-folder-crumb-3"));  // the listed folder itself
  click(QStringLiteral("trevix-code-host-folder-row-0"));
  click(QStringLiteral("trevix-code-host-folder-more"));
  // Four clicks but three entries: pressing the crumb of the folder already listed must not load
  // it again. Comparing the whole vector also checks the order.
  EXPECT_EQ(folders->calls, (std::vector<std::string>{"load:/Users/me", "load:/Users/me/code/api",
                                                      "more"}));
}

TEST_F(HostFolderPickerViewTest, AFailedListingOffersRetryAndNoChoice) {
  // The two rows are still in listed, so their absence shows that a failure hides them. Retry asks
  // for the listed path again.
  folders->listFailure = std::make_exception_ptr(std::runtime_error("offline"));
  changed();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-host-folder-failure")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-host-folder-row-0")));
  EXPECT_FALSE(item(QStringLiteral("trevix-code-host-folder-choose"))->isEnabled());
  click(QStringLiteral("trevix-code-host-folder-retry"));
  EXPECT_EQ(folders->calls, (std::vector<std::string>{"load:/Users/me/code"}));

  folders->listFailure = nullptr;
  // With the failure gone, loading alone must keep the choice disabled.
  folders->isLoading = true;
  changed();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-host-folder-loading")));
  EXPECT_FALSE(item(QStringLiteral("trevix-code-host-folder-choose"))->isEnabled());
}

TEST_F(HostFolderPickerViewTest, TheNewFolderFormCreatesOnlyANamedFolder) {
  // An empty folder is still a valid choice, unlike a failed or loading one.
  folders->listed.clear();
  folders->nextPage.reset();
  changed();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-host-folder-empty")));
  EXPECT_TRUE(item(QStringLiteral("trevix-code-host-folder-choose"))->isEnabled());
  click(QStringLiteral("trevix-code-host-folder-new"));
  // Stops the test if the form is missing, because the next line dereferences the button without a
  // null check.
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-host-folder-create-form")));
  EXPECT_FALSE(item(QStringLiteral("trevix-code-host-folder-create"))->isEnabled());
  // The fake stores the spaces as they are, so it is the code under test that must treat a blank
  // name as no name.
  picker->editNewFolderName(QStringLiteral("   "));
  settle();
  EXPECT_FALSE(item(QStringLiteral("trevix-code-host-folder-create"))->isEnabled());
  picker->editNewFolderName(QStringLiteral("fresh"));
  settle();
  click(QStringLiteral("trevix-code-host-folder-create"));
  EXPECT_EQ(folders->calls, (std::vector<std::string>{"create:fresh"}));
  click(QStringLiteral("trevix-code-host-folder-create-cancel"));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-host-folder-create-form")));
}

}  // namespace
}  // namespace trevix::test

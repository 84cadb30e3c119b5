/*
 * Checks the workspace view and its shell over recording providers: unseen marks on tabs, the
 * layout at each width, the sliding overlay, and how the settings sheet opens, follows its
 * providers and closes. A test changes a signature or a provider, has the change notified, and
 * then reads the view object, the QML items found by name, or both. Items are looked up in the
 * window, so a test that goes through several widths detaches each root before showing the next.
 * The workspace itself lives on across those widths and keeps its state.
 */
#include "shell/views/workspace_view.h"

#include "workspace_view_fixture.h"

#include "base/enum_names.h"
#include "base/error.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/environment/media_environment.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/notifications/notification_settings_rows.h"
#include "shell/views/hosts_view.h"
#include "shell/views/settings_view.h"
#include "support/fake_hosts_provider.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QColor>
#include <QtGui/QKeyEvent>
#include <QtQml/QJSValue>

#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class WorkspaceViewTest : public test::WorkspaceViewFixture {};

TEST_F(WorkspaceViewTest, TabsMarkUnseenWorkAndClearTheMarkWhenShown) {
  workspace->setRightPaneVisible(true);
  EXPECT_EQ(workspace->shownTab(), QStringLiteral("work"));

  // Activity on the tab in front marks nothing; on the other one it marks that tab.
  workSignature = "w2";
  // Both signatures change in one notification, so the different marks can come only from which
  // tab is in front.
  previewSignature = "p2";
  activityChanged();
  EXPECT_FALSE(workspace->workIndicator());
  EXPECT_TRUE(workspace->previewIndicator());
  EXPECT_EQ(workspace->unseenTabs(), QStringList{QStringLiteral("preview")});

  // Selecting the tab counts "p2" as seen, which is why the next step needs a new value, "p3", to
  // raise a mark again.
  workspace->selectRightTab(QStringLiteral("preview"));
  EXPECT_FALSE(workspace->previewIndicator());
  EXPECT_TRUE(workspace->unseenTabs().isEmpty());

  // A hidden pane marks even the tab it would show.
  workspace->setRightPaneVisible(false);
  previewSignature = "p3";
  activityChanged();
  // The two readings differ on purpose: unseenTabs still lists the preview, while previewIndicator
  // stays false because that tab is the selected one.
  EXPECT_EQ(workspace->unseenTabs(), QStringList{QStringLiteral("preview")});
  // The shown tab never shows its dot.
  EXPECT_FALSE(workspace->previewIndicator());
}

TEST_F(WorkspaceViewTest, ThePreviewStaysMountedWhileHiddenUntilAnotherProject) {
  ASSERT_NE(showShell(1200), nullptr);
  EXPECT_TRUE(shown("trevix-code-right-tab-bar"));
  EXPECT_FALSE(shown("trevix-code-open-preview"));
  // The preview pane is not created until its tab is first selected, so the lookup finds nothing
  // at all, not a hidden item.
  EXPECT_EQ(named("trevix-code-right-panel-preview"), nullptr);

  workspace->selectRightTab(QStringLiteral("preview"));
  advance(100ms);
  QQuickItem* preview = named("trevix-code-right-panel-preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(preview->isVisible());
  EXPECT_TRUE(preview->property("previewVisible").toBool());

  workspace->selectRightTab(QStringLiteral("work"));
  advance(100ms);
  // Comparing pointers shows that the same item was kept. A pane rebuilt under the same name would
  // pass a lookup by name but would have lost its state.
  EXPECT_EQ(named("trevix-code-right-panel-preview"), preview);
  EXPECT_FALSE(preview->isVisible());
  EXPECT_FALSE(preview->property("previewVisible").toBool());
  EXPECT_TRUE(shown("trevix-code-work-board"));

  // The provider's project is replaced directly, and the notification from activityChanged is what
  // tells the workspace. The preview is hidden at this point, so the change of project is what
  // unmounts it.
  graph.projects->current = RivuProject{.id = "p2", .name = "Two"};
  activityChanged();
  advance(100ms);
  EXPECT_EQ(named("trevix-code-right-panel-preview"), nullptr);
}

TEST_F(WorkspaceViewTest, TheRightPaneAtEachSideOfTheMobileWidth) {
  const struct {
    int width;
    // The rows 759 and 760 pin the boundary: 759 is still mobile, with the preview button and a
    // top inset of 56, and 760 has the tab bar and no inset.
    bool mobile;
  } cases[] = {{700, true}, {759, true}, {760, false}, {900, false}, {1200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    QQuickItem* root = showShell(c.width);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(workspace->mobile(), c.mobile);
    EXPECT_EQ(workspace->showsTabBar(), !c.mobile);
    EXPECT_EQ(workspace->showsPreviewButton(), c.mobile);
    EXPECT_EQ(workspace->workTopInset(), c.mobile ? 56 : 0);
    // The fixture owns it; out of the window, it no longer shows.
    root->setParentItem(nullptr);
    flushEvents();
  }
}

TEST_F(WorkspaceViewTest, TheShellShowsWithoutWarnings) {
  for (const int width : {1200, 700}) {
    SCOPED_TRACE(width);
    QQuickItem* root = showShell(width);
    ASSERT_NE(root, nullptr);
    root->setParentItem(nullptr);
    flushEvents();
  }
  // Read after the last shell is detached, so warnings raised while a shell leaves the window
  // count too, at either width.
  EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(WorkspaceViewTest, TheLeftOverlayKeepsItsContentWhileItSlidesOut) {
  // The third argument leaves animations on. With them disabled there would be no halfway state to
  // look at.
  ASSERT_NE(showShell(700, false, true), nullptr);
  auto* panes = test::findNamed(window()->contentItem(),
                                QStringLiteral("trevix-code-workspace-controller"));
  ASSERT_NE(panes, nullptr);
  // Pane 0 is the left one. The arguments are matched by type, so an undefined QJSValue is passed
  // for the second parameter.
  QMetaObject::invokeMethod(panes, "toggle", Q_ARG(int, 0), Q_ARG(QJSValue, QJSValue()));
  advance(600ms);
  ASSERT_TRUE(shown("trevix-code-left-layer"));
  QQuickItem* settings = named("trevix-code-global-settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isVisible());

  // Halfway through the 180 ms slide the pane still shows its header and controls.
  QMetaObject::invokeMethod(panes, "close", Q_ARG(int, 0), Q_ARG(QJSValue, QJSValue()));
  advance(80ms);
  EXPECT_TRUE(shown("trevix-code-left-layer"));
  // The same pointer as before closing means that the content was neither unloaded nor rebuilt
  // when the slide began.
  EXPECT_EQ(named("trevix-code-global-settings"), settings);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_TRUE(shown("trevix-code-left-panel"));
  advance(600ms);
  EXPECT_FALSE(shown("trevix-code-left-layer"));
}

// The settings sheet, opened from the left pane's control as a person would.
class GlobalSettingsSheetTest : public test::WorkspaceViewFixture {
 protected:
  // Opens the sheet through the panel's own function and returns its route, or null when the panel
  // is missing or no route comes back. Callers have to check. ASSERT macros return void and cannot
  // be used here, hence EXPECT with an explicit return.
  ModalSheetRoute* openSettings() {
    QQuickItem* panel = named("trevix-code-left-panel");
    EXPECT_NE(panel, nullptr);
    if (!panel) return nullptr;
    QVariant route;
    QMetaObject::invokeMethod(panel, "openGlobalSettings", Q_RETURN_ARG(QVariant, route));
    advance(600ms);
    return route.value<ModalSheetRoute*>();
  }
  // Calls the item's action property directly, so it works wherever the item stands and whatever
  // covers it; clickNamed is for tests where reaching the item matters. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  void press(const char* name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name;
    QJSValue action = item->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable()) << name;
    action.call();
    advance(600ms);
  }
  // Looked up anew on each call, as a stored pointer could outlive the view. Gives null when the
  // workspace has no SettingsView among its direct children.
  SettingsView* settings() const {
    return workspace->findChild<SettingsView*>(QString(), Qt::FindDirectChildrenOnly);
  }
};

TEST_F(GlobalSettingsSheetTest, ShowsTheRightFooterAndSavesTheProjectOrder) {
  graph.projects->catalog = {RivuProject{.id = "p1", .name = "One"}};
  ASSERT_NE(showShell(1200), nullptr);
  ASSERT_NE(openSettings(), nullptr);
  ASSERT_NE(named("trevix-code-global-settings-sheet"), nullptr);
  EXPECT_FALSE(shown("trevix-code-global-settings-project-sort"));
  EXPECT_FALSE(shown("trevix-code-global-settings-error"));

  // The sort row needs at least two projects: it is hidden with one and appears once the second is
  // in the catalog, while the sheet stays open.
  graph.projects->catalog.push_back(RivuProject{.id = "p2", .name = "Two"});
  // The failure is only stored here; the notification in activityChanged brings it to the sheet
  // together with the new project.
  graph.preferences->failure = std::make_exception_ptr(Error("unavailable", "Offline."));
  activityChanged();
  EXPECT_TRUE(shown("trevix-code-global-settings-project-sort"));
  ASSERT_NE(settings(), nullptr);
  EXPECT_TRUE(settings()->failureFooter().startsWith(
      QStringLiteral("Settings could not be saved, so the change was undone.")));
  EXPECT_TRUE(shown("trevix-code-global-settings-error"));

  // Index 1 is lastMessaged. The test has not cleared the failure set above, and the new order
  // must still reach the provider and read back from the view.
  settings()->setProjectOrder(1);
  flushEvents();
  EXPECT_EQ(graph.preferences->current.projectSort, RivuProjectSortOrder::lastMessaged);
  EXPECT_EQ(settings()->projectOrder(), 1);
}

TEST_F(GlobalSettingsSheetTest, NotificationTogglesInEachStatus) {
  using S = RivuNotificationRegistrationState;
  ASSERT_NE(showShell(1200), nullptr);
  ASSERT_NE(openSettings(), nullptr);
  // A row without an action expects an empty action label. The sheet stays open through all rows,
  // so each status is reached by a change and not by a fresh opening.
  const struct {
    S state;
    bool supported;
    const char* action;  // the row's action key, or none
    const char* recorded;
  } cases[] = {
      {S::denied, true, "trevix-code-notification-denied-action", "openSettings notifications"},
      {S::unavailable, true, "trevix-code-notification-unavailable-action", "refresh notifications"},
      {S::notDetermined, true, nullptr, nullptr},
      {S::registered, true, nullptr, nullptr},
      {S::unsupported, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(enumName(c.state)));
    graph.notifications->current.state = c.state;
    graph.notifications->supported = c.supported;
    activityChanged();
    // The expected value comes from the same rule the shell's code offers, so this checks that the
    // view follows that rule, not what the rule says.
    EXPECT_EQ(settings()->notificationRowShown(), notificationSectionShowsRow(c.state));
    QQuickItem* toggle = named("trevix-code-project-settings-notifications-toggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->isEnabled(), c.supported);
    if (c.action) {
      // Cleared first, so that the last entry after the press can only come from this press.
      graph.journal->clear();
      EXPECT_TRUE(shown(c.action));
      press(c.action);
      EXPECT_EQ(graph.journal->back(), c.recorded);
    } else {
      EXPECT_TRUE(settings()->notificationActionLabel().isEmpty());
    }
  }
  // The last row left notifications unsupported and the toggle disabled. This call goes to the
  // view itself, past the toggle, and still reaches the provider.
  settings()->setNotificationsEnabled(true);
  EXPECT_TRUE(graph.notifications->on);
  EXPECT_TRUE(settings()->notificationsEnabled());
}

TEST_F(GlobalSettingsSheetTest, SigningOutClosesTheSheetAndItsProvider) {
  ASSERT_NE(showShell(1200), nullptr);
  ModalSheetRoute* route = openSettings();
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(workspace->settingsOpen());
  press("trevix-code-sign-out");
  // The fixture's sign-out callback only counts and finishes at once, so the same workspace can
  // open the sheet again below.
  EXPECT_EQ(signOuts, 1);
  EXPECT_FALSE(workspace->settingsOpen());
  EXPECT_EQ(named("trevix-code-global-settings-sheet"), nullptr);

  // A new opening has a new sign-out provider.
  ASSERT_NE(openSettings(), nullptr);
  EXPECT_TRUE(workspace->settingsOpen());
  EXPECT_FALSE(settings()->signingOut());

  // The account going away (signed out, so its workspace goes) closes an open sheet too.
  delete workspace;
  // Deleting a QObject removes it from its parent, so the engine will not delete it a second time.
  // The null keeps the fixture from holding a dangling pointer.
  workspace = nullptr;
  advance(600ms);
  EXPECT_EQ(named("trevix-code-global-settings-sheet"), nullptr);
}

// Below the docking width Settings and Log out stand in the left overlay: clicks on them reach
// them as on the docked pane.
TEST_F(GlobalSettingsSheetTest, SettingsAndLogOutAreReachableFromTheOverlay) {
  // Both widths use the overlay but lie on different sides of the mobile boundary of 760: 900 has
  // the window layout and 600 the mobile one.
  for (const int width : {900, 600}) {
    SCOPED_TRACE(width);
    QQuickItem* root = showShell(width, false, true);
    ASSERT_NE(root, nullptr);
    QObject* panes =
        test::findNamed(window()->contentItem(), QStringLiteral("trevix-code-workspace-controller"));
    ASSERT_NE(panes, nullptr);
    QMetaObject::invokeMethod(panes, "toggle", Q_ARG(int, 0), Q_ARG(QJSValue, QJSValue()));
    advance(600ms);
    ASSERT_TRUE(shown("trevix-code-left-layer"));

    // A real click goes to whatever is on top at that place, so a layer covering the control would
    // make this fail where press would not.
    clickNamed(QStringLiteral("trevix-code-global-settings"));
    advance(600ms);
    ASSERT_TRUE(workspace->settingsOpen());
    ASSERT_TRUE(shown("trevix-code-sign-out"));
    clickNamed(QStringLiteral("trevix-code-sign-out"));
    advance(600ms);
    EXPECT_EQ(signOuts, 1);
    EXPECT_FALSE(workspace->settingsOpen());

    // The workspace and its counter carry over to the next width, where exactly one sign-out is
    // expected again.
    signOuts = 0;
    root->setParentItem(nullptr);
    flushEvents();
  }
}

// Opened from the docked pane or from the overlay, the sheet hears Escape.
TEST_F(GlobalSettingsSheetTest, EscapeClosesTheSheet) {
  for (const int width : {1200, 900}) {
    SCOPED_TRACE(width);
    QQuickItem* root = showShell(width);
    ASSERT_NE(root, nullptr);
    // At 1200 the left pane is docked and the control already shows. Where it does not, the
    // overlay has to be opened first.
    if (!shown("trevix-code-global-settings")) {
      QMetaObject::invokeMethod(
          test::findNamed(window()->contentItem(), QStringLiteral("trevix-code-workspace-controller")),
          "toggle", Q_ARG(int, 0), Q_ARG(QJSValue, QJSValue()));
      advance(600ms);
    }
    clickNamed(QStringLiteral("trevix-code-global-settings"));
    advance(600ms);
    ASSERT_TRUE(workspace->settingsOpen());
    // The keys go to the window, which hands them to the item with focus, so the sheet closes only
    // if it took the focus when it opened. The release follows the press so that the key is not
    // left down.
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(window(), &event);
    }
    advance(600ms);
    EXPECT_FALSE(workspace->settingsOpen());
    EXPECT_EQ(named("trevix-code-global-settings-sheet"), nullptr);
    root->setParentItem(nullptr);
    flushEvents();
  }
}

TEST_F(GlobalSettingsSheetTest, AKeyboardRaisedOverTheSheetLeavesTheWorkspaceAsItWas) {
  ASSERT_NE(showShell(1200), nullptr);
  MediaEnvironment& media = QuilmServices::of(*engine).media();
  QQuickItem* viewport = named("trevix-code-workspace-keyboard-viewport");
  ASSERT_NE(viewport, nullptr);
  // The viewport's first child is the body it resizes. value(0) gives null for an empty list,
  // which the check below catches.
  QQuickItem* scaffold = viewport->childItems().value(0);
  ASSERT_NE(scaffold, nullptr);
  const double fullHeight = scaffold->height();

  // The workspace's own keyboard shortens its body.
  media.setKeyboardInset(200);
  advance(50ms);
  EXPECT_EQ(viewport->property("bottomInset").toDouble(), 200);
  EXPECT_EQ(scaffold->height(), fullHeight - 200);
  // Lowered before the sheet opens, so that the workspace starts from its full height again.
  media.setKeyboardInset(0);
  advance(50ms);

  // The sheet's keyboard does not reach the workspace beneath it.
  ASSERT_NE(openSettings(), nullptr);
  // The environment is shared by the whole engine, so the workspace could see this inset as well.
  // It must keep 0 while the sheet is open, though the environment says 300.
  media.setKeyboardInset(300);
  advance(50ms);
  EXPECT_EQ(viewport->property("bottomInset").toDouble(), 0);
  EXPECT_EQ(scaffold->height(), fullHeight);
}

TEST_F(WorkspaceViewTest, ChromeInsetsAndKeyboardGeometryComeFromTheNearestScope) {
  // Two readers of the same type stand side by side: bare lies outside both scopes and inner lies
  // inside both, so any difference comes from the scopes above them.
  QQuickItem* root = show(QStringLiteral(R"(
    import QtQuick
    import TrevixShell
    Item {
      property alias bare: bare
      property alias inner: inner
      property alias chrome: chrome
      component Reader: Item {
        readonly property bool chromePresent: WorkspaceChromeInsets.present
        readonly property real chromeTop: WorkspaceChromeInsets.top
        readonly property real chromeBottom: WorkspaceChromeInsets.bottom
        readonly property bool keyboardPresent: WorkspaceKeyboardGeometry.present
        readonly property real keyboardInset: WorkspaceKeyboardGeometry.bottomInset
        readonly property real keyboardPadding: WorkspaceKeyboardGeometry.bottomPadding
        readonly property bool keyboardShown: WorkspaceKeyboardGeometry.keyboardShown
      }
      Reader { id: bare }
      WorkspaceKeyboardViewport {
        keyboardInset: 120
        padding: 16
        WorkspaceChromeInsets {
          id: chrome
          topInset: 56
          bottomInset: 90
          Reader { id: inner }
        }
      }
    })"),
                          400, 400);
  ASSERT_NE(root, nullptr);
  QObject* bare = root->property("bare").value<QObject*>();
  QObject* inner = root->property("inner").value<QObject*>();
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(inner, nullptr);

  // Without any scope above: all zero.
  for (const char* name : {"chromeTop", "chromeBottom", "keyboardInset", "keyboardPadding"}) {
    EXPECT_EQ(bare->property(name).toDouble(), 0) << name;
  }
  // The present flags tell a missing scope from one whose insets happen to be zero.
  EXPECT_FALSE(bare->property("chromePresent").toBool());
  EXPECT_FALSE(bare->property("keyboardPresent").toBool());

  EXPECT_TRUE(inner->property("chromePresent").toBool());
  EXPECT_EQ(inner->property("chromeTop").toDouble(), 56);
  EXPECT_EQ(inner->property("chromeBottom").toDouble(), 90);
  EXPECT_TRUE(inner->property("keyboardPresent").toBool());
  EXPECT_EQ(inner->property("keyboardInset").toDouble(), 120);
  EXPECT_EQ(inner->property("keyboardPadding").toDouble(), 16);
  // An inset of 120 given to the viewport does not by itself count as a shown keyboard.
  EXPECT_FALSE(inner->property("keyboardShown").toBool());

  // Dependents hear of a change.
  root->property("chrome").value<QObject*>()->setProperty("topInset", 64);
  // The reader's property is a binding, so it turns from 56 to 64 only if the scope announces its
  // change.
  EXPECT_EQ(inner->property("chromeTop").toDouble(), 64);
}

TEST_F(WorkspaceViewTest, TheOverlayStyleFollowsThePalettesBackground) {
  // A dark background asks for light icons and a white one does not. The shell below must reach
  // the same answer from the dark palette it is shown with.
  EXPECT_TRUE(workspace->overlayLightIcons(QColor(0x12, 0x12, 0x12)));
  EXPECT_FALSE(workspace->overlayLightIcons(QColor(0xFF, 0xFF, 0xFF)));
  ASSERT_NE(showShell(900, true), nullptr);
  QQuickItem* shell = named("trevix-code-workspace-shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->property("overlayLightIcons").toBool());
}

TEST_F(GlobalSettingsSheetTest, TheAgentSettingsFollowTheHostsAndTheWorkProfileTheAgents) {
  auto hosts = std::make_shared<test::FakeHostsProvider>();
  auto* hostsView = new HostsView(hosts, workspace);
  // The hosts are set before the shell is shown and the sheet opened, so the agent controls are
  // there from the start.
  workspace->setHosts(hosts, hostsView);
  ASSERT_NE(showShell(1200), nullptr);
  ASSERT_NE(openSettings(), nullptr);
  QQuickItem* controls = named("trevix-code-global-settings-agent-controls");
  ASSERT_NE(controls, nullptr);
  EXPECT_TRUE(shown("trevix-code-host-settings"));
  EXPECT_FALSE(shown("trevix-code-global-settings-ticket-work-profile"));

  // The rows fit one rule: available means hosting or connected, and neither loading nor changing
  // mode. The fourth row is connected but loading, so it gives false; the fifth is hosting but
  // changing mode, so it gives false too.
  const struct {
    const char* name;
    bool loading;
    bool changingMode;
    bool hosting;
    bool connected;
    bool available;
  } cases[] = {
      {"neither hosting nor connected", false, false, false, false, false},
      {"hosting", false, false, true, false, true},
      {"connected", false, false, false, true, true},
      {"connected while loading", true, false, false, true, false},
      {"hosting while changing mode", false, true, true, false, false},
  };
  for (const auto& c : cases) {
    hosts->loading = c.loading;
    hosts->changingMode = c.changingMode;
    hosts->hosting = c.hosting;
    hosts->connected = c.connected ? std::optional(test::FakeHostsProvider::host("h1", "Studio"))
                                   : std::nullopt;
    // Notified once, after all four fields are set, so the view does not see a mix of two rows.
    hosts->notify();
    flushEvents();
    EXPECT_EQ(controls->property("available").toBool(), c.available) << c.name;
  }

  // The ticket work profile stands where the agents can configure a host.
  graph.agents->worksLocally = true;
  activityChanged();
  EXPECT_TRUE(shown("trevix-code-global-settings-ticket-work-profile"));
}

}  // namespace
}  // namespace trevix

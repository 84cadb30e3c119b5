/*
 * Checks project selection with its two generation counters, the marks for unseen activity on the
 * right tabs, and the width at which the layout turns mobile. A selection changes the provider's
 * state before its bind finishes, so the tests look at the provider while the bind is held and
 * settle it afterwards. The marks come from comparing the signatures of successive
 * synchronisations of the same project.
 */
#include "shell/navigation/navigation_provider.h"

#include "base/async/future.h"
#include "shell/navigation/app_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

// A navigation provider whose binds the test completes or fails by hand.
struct Navigation {
  Navigation()
      : provider("p1", [this](std::string projectId) -> QCoro::Task<void> {
          // Recorded before the wait, so a test can see which project is being bound while the
          // bind is still held.
          bound.push_back(projectId);
          // All binds wait on the same completer, so one completion releases each selection still
          // under way.
          co_await bindResult.future();
        }) {
    provider.addListener([this] { ++notifications; });
  }

  std::vector<std::string> bound;
  Completer<void> bindResult;
  int notifications = 0;
  // Declared last, so the members its callbacks touch are built before it and destroyed after it.
  NavigationProviderImpl provider;
};

TEST(NavigationProviderTest, SelectingAProjectRaisesGenerationsAndBinds) {
  const struct {
    std::string name;
    std::string projectId;
    SelectProjectOptions options;
    std::string selected;
    std::int64_t selection;
    std::int64_t user;
    int notifications;
    std::vector<std::string> bound;
  } cases[] = {
      {"another project", "p2", {}, "p2", 1, 0, 1, {"p2"}},
      {"the same project", "p1", {}, "p1", 0, 0, 0, {}},
      {"the same project, asked by the user", "p1", {.userInitiated = true}, "p1", 0, 1, 0, {}},
      {"the same project, forced", "p1", {.force = true}, "p1", 1, 0, 1, {"p1"}},
      {"clearing, forced", "", {.force = true}, "", 1, 0, 1, {""}},
      {"another project, asked by the user", "p3", {.userInitiated = true}, "p3", 1, 1, 1, {"p3"}},
  };
  for (const auto& c : cases) {
    Navigation n;
    // The selection is started but not waited for; the checks below see the provider with its bind
    // still unanswered.
    auto selection = toFuture(n.provider.selectProject(c.projectId, c.options));
    // Asking for p1 again as the user raises just the user generation, with no notification and no
    // bind; forcing p1 raises the selection generation and binds it once more.
    EXPECT_EQ(n.provider.selectedProjectId(), c.selected) << c.name;
    EXPECT_EQ(n.provider.selectionGeneration(), c.selection) << c.name;
    EXPECT_EQ(n.provider.userSelectionGeneration(), c.user) << c.name;
    EXPECT_EQ(n.notifications, c.notifications) << c.name;
    EXPECT_EQ(n.bound, c.bound) << c.name;
    n.bindResult.complete();
    // The selection has to finish as soon as the bind does, with no events pumped in between.
    // Where nothing was bound, the completion has no one waiting on it.
    EXPECT_TRUE(selection.isDone()) << c.name;
  }
}

TEST(NavigationProviderTest, AFailedBindFailsTheSelectionButKeepsIt) {
  Navigation n;
  auto selection = toFuture(n.provider.selectProject("p2"));
  n.bindResult.completeError(std::make_exception_ptr(std::runtime_error("bind failed")));
  ASSERT_TRUE(selection.hasError());
  // The failure reaches the caller, but the selection is not rolled back: p2 stays selected with
  // the generation raised to 1.
  EXPECT_EQ(n.provider.selectedProjectId(), "p2");
  EXPECT_EQ(n.provider.selectionGeneration(), 1);
}

// The defaults describe a ready project with its pane open on the work tab, so a case names just
// what differs from that.
struct Sync {
  std::string work{};
  std::string previewSignature{};
  bool preview = true;
  bool paneVisible = true;
  bool ready = true;
  RightTab visible = RightTab::work;
};

RightTabActivity activityOf(const Sync& s) {
  // Both signatures are passed even when the preview is unavailable; it is up to the provider to
  // disregard the preview's one then.
  return {.previewAvailable = s.preview,
          .projectReady = s.ready,
          .rightPaneVisible = s.paneVisible,
          .signatures = {{RightTab::work, s.work}, {RightTab::preview, s.previewSignature}},
          .visibleTab = s.visible};
}

TEST(NavigationProviderTest, MarksRightTabsWithActivityTheUserDidNotSee) {
  using Tabs = std::set<RightTab>;
  const struct {
    std::string name;
    std::vector<Sync> steps;
    Tabs unseen;
  } cases[] = {
      {"the first synchronisation marks nothing", {{.work = "a", .paneVisible = false}}, {}},
      {"a change on the visible tab", {{.work = "a"}, {.work = "b"}}, {}},
      {"a change with the pane hidden",
       {{.work = "a", .paneVisible = false}, {.work = "b", .paneVisible = false}},
       {RightTab::work}},
      {"a change on the other tab",
       {{.previewSignature = "1"}, {.previewSignature = "2"}},
       {RightTab::preview}},
      {"seen once the pane shows the tab",
       {{.work = "a", .paneVisible = false}, {.work = "b", .paneVisible = false}, {.work = "b"}},
       {}},
      {"the preview goes away",
       {{.previewSignature = "1"}, {.previewSignature = "2"}, {.preview = false}},
       {}},
      {"no change while the preview is unavailable",
       {{.previewSignature = "1", .preview = false}, {.previewSignature = "2", .preview = false}},
       {}},
      {"a project that is not ready is left alone",
       {{.work = "a", .paneVisible = false}, {.work = "b", .paneVisible = false, .ready = false}},
       {}},
  };
  for (const auto& c : cases) {
    Navigation n;
    // With the pane hidden, work going from "a" to "b" marks the tab; a third look with "b"
    // unchanged but the pane open clears the mark again.
    for (const Sync& step : c.steps) n.provider.synchronizeRightTabActivity(activityOf(step));
    EXPECT_EQ(n.provider.unseenRightTabs(), c.unseen) << c.name;
    // Synchronising changes marks without notifying, so the count stays 0 even in the cases that
    // end with a mark.
    EXPECT_EQ(n.notifications, 0) << c.name;
  }
}

TEST(NavigationProviderTest, ActivityElsewhereIsMarkedWhenTheUserComesBack) {
  Navigation n;
  n.provider.synchronizeRightTabActivity(activityOf({.work = "a", .paneVisible = false}));
  auto away = toFuture(n.provider.selectProject("p2"));
  // The "x" belongs to p2 and must not replace the "a" remembered for p1.
  n.provider.synchronizeRightTabActivity(activityOf({.work = "x", .paneVisible = false}));
  auto back = toFuture(n.provider.selectProject("p1"));
  // Returning keeps the old signatures, so the change made meanwhile shows at the next look.
  n.provider.synchronizeRightTabActivity(activityOf({.work = "b", .paneVisible = false}));
  // The first look after the return marks nothing although "b" already differs from "a"; the
  // second look, with the same "b", sets the mark.
  EXPECT_TRUE(n.provider.unseenRightTabs().empty());
  n.provider.synchronizeRightTabActivity(activityOf({.work = "b", .paneVisible = false}));
  EXPECT_EQ(n.provider.unseenRightTabs(), std::set<RightTab>{RightTab::work});
  // Releases both selections, which still wait for their binds, while the provider is alive.
  n.bindResult.complete();
}

TEST(NavigationProviderTest, TheRightTabIsSharedAndSelectingItMarksItSeen) {
  Navigation n;
  EXPECT_EQ(n.provider.rightTab(), RightTab::work);
  n.provider.synchronizeRightTabActivity(activityOf({.previewSignature = "1"}));
  n.provider.synchronizeRightTabActivity(activityOf({.previewSignature = "2"}));
  ASSERT_EQ(n.provider.unseenRightTabs(), std::set<RightTab>{RightTab::preview});

  n.provider.selectRightTab(RightTab::preview);
  EXPECT_TRUE(n.provider.unseenRightTabs().empty());
  // The two synchronisations before added nothing to the count; the one notification comes from
  // selecting the tab.
  EXPECT_EQ(n.notifications, 1);
  auto other = toFuture(n.provider.selectProject("p2"));
  // The chosen tab belongs to the provider and not to a project, so it survives the move to p2.
  EXPECT_EQ(n.provider.rightTab(), RightTab::preview);
  n.provider.selectRightTab(RightTab::work);  // a project without marks
  // One for selecting the preview, one for changing the project and one for this tab, which
  // notifies although there was no mark to clear.
  EXPECT_EQ(n.notifications, 3);
  EXPECT_EQ(enumDebugText(RightTab::preview), "RightTab.preview");
  n.bindResult.complete();
}

TEST(AppProviderTest, NarrowWindowsUseTheMobileLayout) {
  const struct {
    double width;
    bool mobile;
  } cases[] = {{0, true}, {759.9, true}, {760, false}, {1440, false}};
  // The boundary itself is on the wide side: 759.9 is mobile, 760 is not.
  for (const auto& c : cases) EXPECT_EQ(AppProviderImpl(c.width).mobile(), c.mobile) << c.width;
}

}  // namespace
}  // namespace trevix

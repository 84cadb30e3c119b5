#include "shell/views/workspace_view.h"

#include "workspace_view_fixture.h"

#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class WorkspaceViewTest : public test::WorkspaceViewFixture {};

TEST_F(WorkspaceViewTest, TabsMarkUnseenWorkAndClearTheMarkWhenShown) {
  workspace->setRightPaneVisible(true);
  EXPECT_EQ(workspace->shownTab(), QStringLiteral("work"));

  // Activity on the tab in front marks nothing; on the other one it marks that tab.
  workSignature = "w2";
  previewSignature = "p2";
  activityChanged();
  EXPECT_FALSE(workspace->workIndicator());
  EXPECT_TRUE(workspace->previewIndicator());
  EXPECT_EQ(workspace->unseenTabs(), QStringList{QStringLiteral("preview")});

  workspace->selectRightTab(QStringLiteral("preview"));
  EXPECT_FALSE(workspace->previewIndicator());
  EXPECT_TRUE(workspace->unseenTabs().isEmpty());

  // A hidden pane marks even the tab it would show.
  workspace->setRightPaneVisible(false);
  previewSignature = "p3";
  activityChanged();
  EXPECT_EQ(workspace->unseenTabs(), QStringList{QStringLiteral("preview")});
  // The shown tab never shows its dot.
  EXPECT_FALSE(workspace->previewIndicator());
}

TEST_F(WorkspaceViewTest, ThePreviewStaysMountedWhileHiddenUntilAnotherProject) {
  ASSERT_NE(showShell(1200), nullptr);
  EXPECT_TRUE(shown("trevix-code-right-tab-bar"));
  EXPECT_FALSE(shown("trevix-code-open-preview"));
  EXPECT_EQ(named("trevix-code-right-panel-preview"), nullptr);

  workspace->selectRightTab(QStringLiteral("preview"));
  advance(100ms);
  QQuickItem* preview = named("trevix-code-right-panel-preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(preview->isVisible());
  EXPECT_TRUE(preview->property("previewVisible").toBool());

  workspace->selectRightTab(QStringLiteral("work"));
  advance(100ms);
  EXPECT_EQ(named("trevix-code-right-panel-preview"), preview);
  EXPECT_FALSE(preview->isVisible());
  EXPECT_FALSE(preview->property("previewVisible").toBool());
  EXPECT_TRUE(shown("trevix-code-work-board"));

  graph.projects->current = RivuProject{.id = "p2", .name = "Two"};
  activityChanged();
  advance(100ms);
  EXPECT_EQ(named("trevix-code-right-panel-preview"), nullptr);
}

TEST_F(WorkspaceViewTest, TheRightPaneAtEachSideOfTheMobileWidth) {
  const struct {
    int width;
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

}  // namespace
}  // namespace trevix

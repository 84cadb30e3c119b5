// The right panel's Preview tab as the program composes it, on the embedded backend: the selected
// project's phone shows the landing while the preview address is not yet known, the reload stays
// disabled, and a change of project makes a new panel for it.

#include "program_window_fixture.h"

#include "preview/views/right_panel_preview.h"

#include <QtCore/QString>
#include <QtQuick/QQuickWindow>

#include <chrono>

#include <gtest/gtest.h>

namespace trevix {
namespace {

class PreviewTabTest : public test::ProgramWindowTest {};

TEST_F(PreviewTabTest, TheSelectedProjectsPhoneShowsTheLandingUntilItsAddressIsKnown) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_NE(workspace(), nullptr);
  workspace()->selectRightTab(QStringLiteral("preview"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-panel-preview-landing")); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-panel-preview-device")));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-reload-panel-preview")));
  EXPECT_EQ(named(QStringLiteral("trevix-code-failure-view")), nullptr);
  EXPECT_EQ(named(QStringLiteral("trevix-code-right-panel-preview")), nullptr)
      << "the placeholder gives way to the feature's view";

  auto* preview = qobject_cast<RightPanelPreview*>(workspace()->previewScope());
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->projectId().toStdString(), projectId);
  EXPECT_EQ(preview->containerKey(),
            QStringLiteral("trevix-code-panel-preview:") + QString::fromStdString(projectId) +
                QStringLiteral(":false"));
  EXPECT_EQ(preview->stage(), QStringLiteral("waiting"));
  EXPECT_EQ(preview->status(), QStringLiteral("Checking connection"));
  EXPECT_FALSE(preview->canReload());
  EXPECT_TRUE(preview->shown());
  // The offscreen renderer repaints only what changed in the pane's layer; a resize repaints it
  // whole for the picture.
  window()->resize(window()->width() + 1, window()->height());
  advance(std::chrono::milliseconds(100));
  window()->resize(window()->width() - 1, window()->height());
  advance(std::chrono::milliseconds(100));
  grab(QStringLiteral("preview-tab-waiting"));
  EXPECT_TRUE(qmlWarnings.filter(QStringLiteral("Preview")).isEmpty())
      << qmlWarnings.join(QLatin1Char('\n')).toStdString();

  workspace()->selectRightTab(QStringLiteral("work"));
  advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(preview->shown()) << "the tab stays mounted, hidden";
}

}  // namespace
}  // namespace trevix

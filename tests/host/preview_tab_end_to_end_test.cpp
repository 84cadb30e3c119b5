// The right panel's Preview tab as the program composes it, on the embedded backend: the selected
// project's phone shows the landing while no page can be shown, here for a machine that hosts no
// previews (the host is unavailable, with a retry), and the tab stays mounted when hidden.

#include "program_window_fixture.h"

#include "chat/views/chat_page_view.h"
#include "preview/launch/preview_resource_provider_impl.h"
#include "preview/screens/design_preview_resource.h"
#include "preview/views/preview_resource_content.h"
#include "preview/views/right_panel_preview.h"
#include "shell/bindings/app_feature_bindings.h"

#include <QtCore/QString>
#include <QtQuick/QQuickWindow>

#include <chrono>

#include <gtest/gtest.h>

namespace trevix {
namespace {

class PreviewTabTest : public test::ProgramWindowTest {};

TEST_F(PreviewTabTest, TheSelectedProjectsPhoneShowsTheLandingWithARetryWithoutAHostingMachine) {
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
                QStringLiteral(":true"));
  ASSERT_TRUE(waitFor([&] { return preview->stage() == QStringLiteral("failed"); }))
      << preview->stage().toStdString();
  EXPECT_EQ(preview->status(), QStringLiteral("Preview is unavailable right now"));
  EXPECT_EQ(preview->action(), QStringLiteral("retry"));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-retry-panel-preview")));
  EXPECT_TRUE(preview->canReload());
  advance(std::chrono::milliseconds(300));  // the action's area grows in
  EXPECT_TRUE(preview->shown());
  // The offscreen renderer repaints only what changed in the pane's layer; a resize repaints it
  // whole for the picture.
  window()->resize(window()->width() + 1, window()->height());
  advance(std::chrono::milliseconds(100));
  window()->resize(window()->width() - 1, window()->height());
  advance(std::chrono::milliseconds(100));
  grab(QStringLiteral("preview-tab-host-unavailable"));
  EXPECT_TRUE(qmlWarnings.filter(QStringLiteral("Preview")).isEmpty())
      << qmlWarnings.join(QLatin1Char('\n')).toStdString();

  workspace()->selectRightTab(QStringLiteral("work"));
  advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(preview->shown()) << "the tab stays mounted, hidden";
}

TEST_F(PreviewTabTest, ACompactWindowsPreviewButtonOpensTheFullscreenPreviewThatThreeTapsLeave) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_NE(workspace(), nullptr);
  // A compact window: the shown root narrower than the mobile limit.
  ASSERT_FALSE(window()->contentItem()->childItems().isEmpty());
  window()->contentItem()->childItems().constFirst()->setWidth(700);
  ASSERT_TRUE(waitFor([&] { return workspace()->mobile(); }));
  auto* preview = qobject_cast<RightPanelPreview*>(workspace()->previewScope());
  ASSERT_NE(preview, nullptr);
  // The project updates its previews (the default): its fullscreen preview is built ahead,
  // hidden, before the right pane is even opened.
  ASSERT_TRUE(waitFor([&] { return preview->fullscreen() != nullptr; }));
  const QObject* ahead = preview->fullscreen();
  EXPECT_FALSE(ahead->property("shown").toBool());
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-fullscreen-preview")));
  // The chat header's right pane control opens the pane over the chat.
  auto* page = qobject_cast<ChatPageView*>(workspace()->chatPage());
  ASSERT_NE(page, nullptr);
  Q_EMIT page->paneToggleRequested(1);
  ASSERT_TRUE(waitFor([&] { return workspace()->previewButtonEnabled(); }));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-open-preview")); }));
  advance(std::chrono::milliseconds(600));  // the pane slides in
  // The preview's own button, its dot there but hidden while nothing is new.
  ASSERT_TRUE(shown(QStringLiteral("trevix-code-open-mobile-preview")));
  ASSERT_NE(named(QStringLiteral("trevix-code-preview-button-indicator")), nullptr);
  EXPECT_EQ(shown(QStringLiteral("trevix-code-preview-button-indicator")),
            workspace()->previewButtonDot());
  grab(QStringLiteral("preview-compact-button"));
  press(QStringLiteral("trevix-code-open-mobile-preview"));
  ASSERT_EQ(preview->fullscreen(), ahead) << "shown, not rebuilt";
  EXPECT_TRUE(preview->fullscreen()->property("shown").toBool());
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-fullscreen-preview")); }))
      << qmlWarnings.join(QLatin1Char('\n')).toStdString();
  // No machine hosts the project here: the link fails and the cover offers a retry.
  ASSERT_TRUE(
      waitFor([&] { return shown(QStringLiteral("trevix-code-fullscreen-preview-failure")); }));

  // Three quick taps ask to leave; the sheet's confirmation does.
  for (int tap = 0; tap < 3; ++tap) {
    const QPoint at(100, 120);
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-preview-exit")); }));
  grab(QStringLiteral("preview-fullscreen-exit-sheet"));
  press(QStringLiteral("trevix-code-preview-exit-cancel"));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-preview-exit")));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-fullscreen-preview")));
  for (int tap = 0; tap < 3; ++tap) {
    const QPoint at(100, 120);
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-preview-exit")); }));
  press(QStringLiteral("trevix-code-preview-exit-confirm"));
  ASSERT_TRUE(waitFor([&] { return !shown(QStringLiteral("trevix-code-fullscreen-preview")); }));
  EXPECT_NE(preview->fullscreen(), nullptr) << "hidden, kept for the next opening";
}

TEST_F(PreviewTabTest, AnOpenDesignResourceFillsTheChatWithItsStageUntilTheHeaderLeadsBack) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_NE(workspace(), nullptr);
  auto* page = qobject_cast<ChatPageView*>(workspace()->chatPage());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));
  auto resources = std::dynamic_pointer_cast<PreviewResourceProviderImpl>(
      bindings->features()->previewResources());
  ASSERT_NE(resources, nullptr);
  auto* content = qobject_cast<PreviewResourceContent*>(page->previewResourceScope());
  ASSERT_NE(content, nullptr) << "the program gives the chat its resource content";

  // Without an address the stage shows an empty phone (no page for this machine to load here).
  resources->select(std::make_shared<DesignPreviewResource>(""));
  ASSERT_TRUE(waitFor([&] { return page->body() == QStringLiteral("previewResource"); }));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-preview-stage")); }));
  QObject* stage = content->stage();
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-preview-rendered-device-resource-preview:design:")))
      << stage->property("canvasWidth").toDouble() << " x "
      << stage->property("canvasHeight").toDouble() << " "
      << stage->property("identity").toString().toStdString();
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-composer-text-field")));
  EXPECT_EQ(content->browser(), nullptr);
  EXPECT_TRUE(content->wide());
  EXPECT_TRUE(content->interactive());
  EXPECT_EQ(page->header()->property("title").toString(), QStringLiteral("Trevix Design"));
  grab(QStringLiteral("chat-design-resource-empty"));

  press(QStringLiteral("trevix-code-resource-back"));
  ASSERT_TRUE(waitFor([&] { return page->body() == QStringLiteral("conversation"); }));
  EXPECT_EQ(resources->selected(), nullptr);
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-preview-stage")));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-composer-text-field")));
}

}  // namespace
}  // namespace trevix

// The project settings as the program composes them, on the embedded backend: the right pane's
// settings button opens the selected project's sheet, and a colour chosen there reaches the
// backend and the project list's row.

#include "program_window_fixture.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "projects/appearance/project_visuals.h"
#include "shell/features/project_catalog_provider.h"

#include "support/run_task.h"

#include <QtCore/QMetaObject>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class ProjectSettingsEndToEndTest : public test::ProgramWindowTest {
 protected:
  std::optional<RivuProject> selected() const {
    return bindings->features()->projects()->currentProject();
  }
};

TEST_F(ProjectSettingsEndToEndTest, TheSettingsButtonOpensTheSheetWhoseColourIsSavedAndShown) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return selected().has_value(); }));
  const std::string colorBefore = selected()->colorKey;

  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-project-settings")); }));
  press(QStringLiteral("trevix-code-project-settings"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-project-settings-sheet")); }));

  // The colour one page on from the project's own.
  QQuickItem* carousel = named(QStringLiteral("trevix-code-project-appearance-editor-tight"));
  ASSERT_NE(carousel, nullptr);
  const int page = carousel->property("nearest").toInt() + 1;
  QMetaObject::invokeMethod(carousel, "selectColorPage", Q_ARG(QVariant, page));
  ASSERT_TRUE(waitFor([&] { return selected() && selected()->colorKey != colorBefore; }));
  const std::string chosen = selected()->colorKey;
  EXPECT_TRUE(waitFor([&] {
    const StoredDocument document = server->documents()->readTrusted(
        "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId);
    return document.data &&
           toValue(*document.data).dump().find("\"" + chosen + "\"") != std::string::npos;
  }));
  // The row's mark shows the new colour.
  QQuickItem* row = named(QStringLiteral("trevix-code-project-row-") +
                          QString::fromStdString(projectId));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->property("markColor").value<QColor>(),
            QColor::fromRgba(ProjectVisuals::color(chosen)));

  // The left panel lays its list out anew meanwhile; the sheet goes on working.
  press(QStringLiteral("trevix-code-project-settings-close"));
  // The sheet's exit transition runs in real time.
  EXPECT_TRUE(test::spinUntil(
      [&] { return !shown(QStringLiteral("trevix-code-project-settings-sheet")); }));
}

// Logging out from the global settings, as the program composes them: the sheet goes with the
// account, and the sign-in page stands alone in the window.
TEST_F(ProjectSettingsEndToEndTest, LoggingOutClosesTheSettingsSheetOverTheSignInPage) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-global-settings")); }));
  press(QStringLiteral("trevix-code-global-settings"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-global-settings-sheet")); }));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-sign-out")); }));
  press(QStringLiteral("trevix-code-sign-out"));
  ASSERT_TRUE(waitFor([&] { return launch->screen() == QStringLiteral("signIn"); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-sign-in")));
  EXPECT_TRUE(waitFor([&] { return !shown(QStringLiteral("trevix-code-global-settings-sheet")); }));
  EXPECT_EQ(named(QStringLiteral("trevix-code-global-settings-sheet")), nullptr);
  EXPECT_FALSE(auth->currentUser());
}

}  // namespace
}  // namespace trevix

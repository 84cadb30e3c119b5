/*
 * Drives the QML host views through a fake provider and checks both what they show and what they
 * ask of it. Each test sets fields on `hosts`, shows the QML, and reads items back by object name.
 * Once the views exist, a changed field is followed by `notify()` and an `advance()` before
 * anything is checked. Requests come back as strings in `hosts->actions`, in call order and never
 * cleared by these tests.
 */
#include "host_views_fixture.h"

#include "shell/texts/actionable_error_text.h"
#include "shell/texts/app_string_resolver.h"

#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// Brings the statically linked QML plugin into the test program, for the `import TrevixShell` in
// the QML strings.
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

class HostViewsTest : public test::HostViewsFixture {};

TEST_F(HostViewsTest, TheEntryPageLoadsThenOffersBothRolesUntilAChoiceIsBeingSaved) {
  hosts->choiceNeeded = true;
  hosts->loading = true;
  // The provider is filled in before the frame is built, so the first state needs no `notify()`.
  ASSERT_NE(showFrame(false, true), nullptr);
  advance(100ms);
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-entry-loader"))->isVisible());
  EXPECT_FALSE(named(QStringLiteral("trevix-code-run-as-host"))->isVisible());

  hosts->loading = false;
  hosts->notify();
  advance(100ms);
  QQuickItem* host = named(QStringLiteral("trevix-code-run-as-host"));
  QQuickItem* client = named(QStringLiteral("trevix-code-run-as-client"));
  EXPECT_FALSE(named(QStringLiteral("trevix-code-host-entry-loader"))->isVisible());
  ASSERT_TRUE(host->isVisible());
  EXPECT_TRUE(host->isEnabled());
  EXPECT_TRUE(client->isEnabled());
  // Equal widths, 20 apart.
  EXPECT_DOUBLE_EQ(host->width(), client->width());
  // The gap is the client's left edge less the host's right edge: with the host at x 0 and 200
  // wide, the client has to start at 220.
  EXPECT_DOUBLE_EQ(client->x() - host->x() - host->width(), 20.0);
  // `press()` calls the item's action without looking at whether it is enabled, which is why the
  // enabled state is checked separately.
  press(host);
  press(client);
  EXPECT_EQ(hosts->actions, (std::vector<std::string>{"choose host", "choose client"}));

  // The item pointers found earlier are used again here, so the buttons have to survive the
  // notification and only change state.
  hosts->savingMode = true;
  hosts->notify();
  advance(100ms);
  EXPECT_FALSE(host->isEnabled());
  EXPECT_FALSE(client->isEnabled());
}

TEST_F(HostViewsTest, EntryFailuresShowTheirTextsAndRetry) {
  hosts->choiceNeeded = true;
  hosts->mode = std::make_exception_ptr(Error("unavailable", "The backend is away."));
  ASSERT_NE(showFrame(true, true), nullptr);
  advance(100ms);
  EXPECT_FALSE(named(QStringLiteral("trevix-code-host-entry-initialization-failure"))->isVisible());
  QQuickItem* failure = named(QStringLiteral("trevix-code-host-entry-mode-failure"));
  ASSERT_TRUE(failure->isVisible());
  // The expected text is worked out from the same exception the provider holds, so a change of
  // wording does not break the test.
  EXPECT_EQ(failure->property("text").toString().toStdString(),
            ActionableErrorText::readable(hosts->mode).resolve(AppStringResolver()));
  EXPECT_EQ(view->errorColor(true), QColor(0xFF, 0x45, 0x3A));
  EXPECT_EQ(view->errorColor(false), QColor(0xFF, 0x3B, 0x30));
  view->retry();
  EXPECT_EQ(hosts->actions, (std::vector<std::string>{"retry"}));
}

TEST_F(HostViewsTest, TheConnectionSheetChoosesOnlyAvailableHostsOneAtATime) {
  QQuickItem* frame = showFrame(false, false);
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(openSheet(frame), nullptr);
  QQuickItem* studio = named(QStringLiteral("trevix-code-host-studio"));
  QQuickItem* attic = named(QStringLiteral("trevix-code-host-attic"));
  ASSERT_NE(studio, nullptr);
  ASSERT_NE(attic, nullptr);
  EXPECT_TRUE(studio->property("selected").toBool());
  EXPECT_TRUE(studio->isEnabled());
  // The fixture lists attic among `others` but not in `available`, which makes its row offline and
  // disabled. Studio is in both lists and is the selected id.
  EXPECT_EQ(attic->property("subtitle").toString(), QStringLiteral("Offline"));
  EXPECT_FALSE(attic->isEnabled());
  EXPECT_FALSE(named(QStringLiteral("trevix-code-host-connection-none"))->isVisible());
  press(studio);
  EXPECT_EQ(hosts->actions, (std::vector<std::string>{"select studio"}));

  // A selection running, discovery being retried, nothing available, and a failed save.
  hosts->selecting = true;
  hosts->retryingDiscovery = true;
  hosts->available.clear();
  hosts->connection = std::make_exception_ptr(Error("unavailable", "Not saved."));
  hosts->notify();
  advance(100ms);
  // Looked up again after the notification, because the list may have built new rows and the
  // earlier pointer could then be stale.
  studio = named(QStringLiteral("trevix-code-host-studio"));
  EXPECT_FALSE(studio->isEnabled());
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-connection-none"))->isVisible());
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-connection-save-failed"))->isVisible());
  QQuickItem* retry = named(QStringLiteral("trevix-code-host-discovery-retry"));
  EXPECT_FALSE(retry->isEnabled());
  EXPECT_EQ(view->retryDiscoveryLabel(), QStringLiteral("Trying"));

  hosts->retryingDiscovery = false;
  hosts->notify();
  advance(100ms);
  EXPECT_TRUE(retry->isEnabled());
  EXPECT_EQ(view->retryDiscoveryLabel(), QStringLiteral("Try again"));
  press(retry);
  // Only the last entry is compared, since "select studio" from the first half is still in the
  // list.
  EXPECT_EQ(hosts->actions.back(), "retry discovery");
}

TEST_F(HostViewsTest, HostSettingsFollowTheModeAndOpenTheConnectionSheet) {
  hosts->hosting = true;
  ASSERT_NE(show(QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        C.StackView {
          anchors.fill: parent
          initialItem: Item { HostSettings { width: 400; hosts: testHosts } }
        }
      })"),
                 480, 640),
            nullptr);
  advance(100ms);
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-mode-control"))->isVisible());
  EXPECT_FALSE(named(QStringLiteral("trevix-code-host-connection"))->isVisible());

  // Switching to client: the connection part waits until the change is done.
  hosts->hosting = false;
  // `hosting` is already false here, so it is `changingMode` that keeps the connection part
  // hidden.
  hosts->changingMode = true;
  hosts->notify();
  advance(100ms);
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-mode-progress"))->isVisible());
  EXPECT_FALSE(named(QStringLiteral("trevix-code-host-connection"))->isVisible());

  // A stored host that is offline shows its name and says so.
  hosts->changingMode = false;
  // The id and the host record are separate fields of the fake and are set together. `available`
  // still holds only studio from the fixture, so attic counts as offline.
  hosts->selectedId = "attic";
  hosts->selected = test::FakeHostsProvider::host("attic", "Attic Mac mini");
  hosts->notify();
  advance(100ms);
  EXPECT_FALSE(named(QStringLiteral("trevix-code-host-mode-progress"))->isVisible());
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-connection"))->isVisible());
  EXPECT_TRUE(named(QStringLiteral("trevix-code-host-offline"))->isVisible());
  EXPECT_EQ(view->selectedHostName(), QStringLiteral("Attic Mac mini"));

  press(named(QStringLiteral("trevix-code-host-connection-open")));
  // The same 600 ms that `openSheet()` allows for a sheet to open.
  advance(600ms);
  EXPECT_NE(named(QStringLiteral("trevix-code-host-connection-sheet")), nullptr);
}

}  // namespace
}  // namespace trevix

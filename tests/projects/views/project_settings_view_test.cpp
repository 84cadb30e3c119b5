// The project settings sheet, its appearance editor and the icon picker, headless: what a row's
// settings action opens, which edits the sheet writes when, the carousel's drag, fling and tap
// choices, and a catalog icon chosen in the picker.

#include "projects_view_fixture.h"

#include "projects/appearance/project_color_carousel.h"

#include <QtCore/QMetaObject>

namespace trevix::test {
namespace {

class SettingsViewTest : public ProjectsViewTest {
 protected:
  void SetUp() override {
    ProjectsViewTest::SetUp();
    RivuProject rocket = viewProject("p1", "Rocket");
    rocket.colorKey = "amber";
    rocket.ticketPrefix = "RKT";
    rocket.iconKey = "catalog:material:rivu_rounded";
    gateway->pushList({rocket, viewProject("p2", "Zebra")});
    settle();
  }
  // Opens p1's settings from its row, leaving the selection as it is.
  void openSettings() {
    showScope(false, 420, 1100);
    scope->openRowSettings(QStringLiteral("p1"));
    settle();
    ASSERT_TRUE(shows(QStringLiteral("trevix-code-project-settings-sheet")));
  }
  QQuickItem* editor() { return item(QStringLiteral("trevix-code-project-appearance-editor-tight")); }
  void call(QQuickItem* target, const char* method, QVariant argument = QVariant()) {
    ASSERT_NE(target, nullptr);
    const bool called =
        argument.isValid()
            ? QMetaObject::invokeMethod(target, method, Q_ARG(QVariant, argument))
            : QMetaObject::invokeMethod(target, method);
    ASSERT_TRUE(called) << method;
    settle();
  }
  RivuProject shown(const std::string& id) const {
    for (const RivuProject& listed : catalog->state().projects) {
      if (listed.id == id) return listed;
    }
    return RivuProject();
  }
  std::string lastColor() const {
    return gateway->updates.empty() ? std::string() : gateway->updates.back().colorKey;
  }
};

TEST_F(SettingsViewTest, ARowOpensItsSettingsWithoutSelectingItAndWritesAFieldWhenItIsLeft) {
  const std::string selectedBefore = navigation->selectedProjectId();
  openSettings();
  EXPECT_EQ(navigation->selectedProjectId(), selectedBefore);
  EXPECT_EQ(fieldText(QStringLiteral("trevix-code-project-settings-name")), QStringLiteral("Rocket"));
  // This machine runs the work: the code folder row shows, with no folder known.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-project-settings-code-folder")));
  EXPECT_EQ(item(QStringLiteral("trevix-code-project-settings-code-folder-subtitle"))
                ->property("value")
                .toString(),
            QStringLiteral("Choose code folder"));

  type(QStringLiteral("trevix-code-project-settings-name"), QStringLiteral(" II"));
  EXPECT_TRUE(gateway->updates.empty());
  // Moving on to the description leaves the name field.
  type(QStringLiteral("trevix-code-project-settings-description"), QStringLiteral("Flies"));
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].name, "Rocket II");

  // Closing writes the description that still had focus.
  click(QStringLiteral("trevix-code-project-settings-close"));
  ASSERT_EQ(gateway->updates.size(), 2u);
  EXPECT_EQ(gateway->updates[1].description, "Flies");
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-project-settings-sheet")));
}

TEST_F(SettingsViewTest, ThePrefixFieldCapitalisesAndKeepsItsLimit) {
  openSettings();
  type(QStringLiteral("trevix-code-project-settings-prefix"), QStringLiteral("abcdefghij"));
  EXPECT_EQ(fieldText(QStringLiteral("trevix-code-project-settings-prefix")),
            QStringLiteral("RKTABCDE"));
}

TEST_F(SettingsViewTest, TheCarouselSettlesDragsAndFlingsAndTappedSwatches) {
  openSettings();
  QQuickItem* carousel = editor();
  ASSERT_NE(carousel, nullptr);
  const double pageWidth = carousel->property("pageWidth").toDouble();

  // A slow drag of 0.6 pages to the left settles on the next page.
  call(carousel, "dragStart");
  call(carousel, "dragUpdate", -0.6 * pageWidth);
  call(carousel, "dragEnd", 0.0);
  EXPECT_EQ(lastColor(), "red");

  // A fling to the right from "red" goes back a page even after a short drag.
  call(carousel, "dragStart");
  call(carousel, "dragUpdate", 0.1 * pageWidth);
  call(carousel, "dragEnd", 900.0);
  EXPECT_EQ(lastColor(), "amber");

  // A fling to the left from page 0 past the ring's start wraps around.
  call(carousel, "dragStart");
  call(carousel, "dragUpdate", 0.2 * pageWidth);
  call(carousel, "dragEnd", 900.0);
  EXPECT_EQ(lastColor(), "ocean");
  EXPECT_DOUBLE_EQ(carousel->property("rotationValue").toDouble(), 21);

  // A swatch two pages away is drawn and can be tapped.
  click(QStringLiteral("trevix-code-project-color-chocolate"));
  EXPECT_EQ(lastColor(), "chocolate");
  EXPECT_EQ(shown("p1").colorKey, "chocolate");
}

TEST_F(SettingsViewTest, ATurnStoppedByANewDragNeverReportsItsColour) {
  openSettings();
  QQuickItem* carousel = editor();
  ASSERT_NE(carousel, nullptr);
  const double pageWidth = carousel->property("pageWidth").toDouble();
  services->setAnimationsDisabled(false);
  // A tap two pages away starts a turn that is still on its way when the drag takes hold.
  click(QStringLiteral("trevix-code-project-color-yellow"));
  const double turned = carousel->property("rotationValue").toDouble();
  EXPECT_GT(turned, 0);
  EXPECT_LT(turned, 2);
  EXPECT_TRUE(gateway->updates.empty());
  call(carousel, "dragStart");
  EXPECT_DOUBLE_EQ(carousel->property("rotationValue").toDouble(), turned);
  // The finger takes it back to the project's own colour, and the stopped turn's time runs out.
  call(carousel, "dragUpdate", turned * pageWidth);
  call(carousel, "dragEnd", 0.0);
  advance(std::chrono::milliseconds(2 * ProjectColorCarousel::kSettleMilliseconds));
  EXPECT_NEAR(carousel->property("rotationValue").toDouble(), 0, 1e-9);
  // Nothing to write: the colour is the one the project has.
  EXPECT_TRUE(gateway->updates.empty());
  EXPECT_EQ(shown("p1").colorKey, "amber");
}

TEST_F(SettingsViewTest, TheCentreTileOpensThePickerAndItsTileBecomesTheIcon) {
  openSettings();
  click(QStringLiteral("trevix-code-project-appearance-icon"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-project-icon-picker")));
  QQuickItem* grid = item(QStringLiteral("trevix-code-project-icon-grid"));
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->property("count").toInt(), 50);
  QQuickItem* current = item(QStringLiteral("trevix-code-project-icon-material-rivu_rounded"));
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->property("selected").toBool());

  click(QStringLiteral("trevix-code-project-icon-material-chat_rounded"));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-project-icon-picker")));
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].iconKey, "catalog:material:chat_rounded");
  EXPECT_EQ(gateway->updates[0].colorKey, "amber");
}

TEST_F(SettingsViewTest, DeletingAsksFirstAndACancelKeepsTheProject) {
  openSettings();
  click(QStringLiteral("trevix-code-project-settings-delete"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-alert-bottom-modal")));
  click(QStringLiteral("trevix-code-confirm-cancel"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-project-settings-sheet")));
  EXPECT_EQ(std::count(gateway->calls.begin(), gateway->calls.end(), "delete:p1"), 0);

  click(QStringLiteral("trevix-code-project-settings-delete"));
  click(QStringLiteral("trevix-code-confirm-action"));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-project-settings-sheet")));
  EXPECT_EQ(std::count(gateway->calls.begin(), gateway->calls.end(), "delete:p1"), 1);
}

}  // namespace
}  // namespace trevix::test

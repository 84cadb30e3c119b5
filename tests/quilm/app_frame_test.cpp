/*
 * Builds small QML trees and checks which palette AppTheme.palette yields at a place in them.
 * Lookup takes the nearest theme above and falls back to the dark palette; in the application
 * frame the theme mode and the platform's brightness choose the palette, and a change is animated.
 * Palettes are compared as shared pointers, so equality means the same object, and a blend differs
 * from both constants.
 */
#include "quilm/engine/quilm_services.h"
#include "quilm/theme/app_theme_data.h"
#include "quilm/theme/theme_palette.h"

#include "support/quick_fixture.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class AppFrameTest : public test::QuickFixture {
 protected:
  // Takes the shared pointer out of a palette property. A missing property yields a default
  // ThemePalette and no error, so the name must match the QML exactly.
  static AppThemeDataPtr paletteOf(QObject* object, const char* property = "palette") {
    return object->property(property).value<ThemePalette>().data();
  }

  // The application frame with a home page that shows its palette's colours.
  QQuickWindow* showApp(const QString& themeMode) {
    // The home page copies the palette and the default text style it sees into properties of its
    // own, where C++ can read them. The cast gives null if the root is no window, so callers
    // assert the result.
    auto* window = qobject_cast<QQuickWindow*>(create(QStringLiteral(R"(
      App {
        width: 360; height: 240; visible: true
        themeMode: %1
        home: Component {
          AppScaffold {
            objectName: "home"
            property var shown: AppTheme.palette
            property var defaultStyle: DefaultTextStyle.style
            Rectangle { x: 24; y: 24; width: 96; height: 48; radius: 12
                        color: AppTheme.palette.accent }
            Rectangle { x: 136; y: 24; width: 96; height: 48; radius: 12
                        color: AppTheme.palette.surface
                        border.color: AppTheme.palette.outline }
            Text { x: 24; y: 96; text: "Trevix Rivu"; color: AppTheme.palette.text
                   font.pixelSize: 16 }
          }
        }
      })")
                                                          .arg(themeMode)));
    flushEvents();
    return window;
  }
};

TEST_F(AppFrameTest, AViewWithoutAThemeAboveGetsTheDarkPalette) {
  QObject* item = create(QStringLiteral(R"(
    Item { property var shown: AppTheme.palette
           property var body: Quilm.bodyStyle(AppTheme.palette) })"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(paletteOf(item, "shown"), AppThemeData::dark());
  const TextStyle body = item->property("body").value<TextStyle>();
  EXPECT_EQ(body, TextStyle(AppThemeData::dark()->text, 16, 0));
}

TEST_F(AppFrameTest, NestedScopesAndReparentingFindTheNearestTheme) {
  QObject* root = create(QStringLiteral(R"(
    Item {
      AppTheme { objectName: "outer"; palette: Quilm.lightPalette
        Item { objectName: "inner"; property var shown: AppTheme.palette }
        AppTheme { objectName: "derived"; palette: Quilm.withAccent(Quilm.lightPalette, "red")
          Item { objectName: "deep"; property var shown: AppTheme.palette } }
      }
    })"));
  ASSERT_NE(root, nullptr);
  QObject* inner = test::findNamed(root, QStringLiteral("inner"));
  QObject* deep = test::findNamed(root, QStringLiteral("deep"));
  EXPECT_EQ(paletteOf(inner, "shown"), AppThemeData::light());
  // This item lies below two themes and gets the closer one, whose accent is red while its
  // background stays that of the light palette.
  const AppThemeDataPtr derived = paletteOf(deep, "shown");
  EXPECT_EQ(derived->accent, QColor(Qt::red));
  EXPECT_EQ(derived->background, AppThemeData::light()->background);

  // Moved out of every theme, the item falls back to the dark palette.
  qobject_cast<QQuickItem*>(inner)->setParentItem(qobject_cast<QQuickItem*>(root));
  // No events are processed in between: the change of parent alone must update the binding.
  EXPECT_EQ(paletteOf(inner, "shown"), AppThemeData::dark());
}

TEST_F(AppFrameTest, LightModeIgnoresThePlatformAndSystemModeFollowsItAnimated) {
  // The platform starts dark, so a light window shows that its mode ignores the platform, while
  // the system window has to follow it.
  services->appearance().portalChanged(Brightness::dark);
  QQuickWindow* light = showApp(QStringLiteral("ThemeMode.Light"));
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(paletteOf(light), AppThemeData::light());
  grab(QStringLiteral("app-frame-light"), light);

  QQuickWindow* system = showApp(QStringLiteral("ThemeMode.System"));
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(paletteOf(system), AppThemeData::dark());
  grab(QStringLiteral("app-frame-dark"), system);
  QObject* home = test::findNamed(system->contentItem(), QStringLiteral("home"));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(paletteOf(home, "shown"), AppThemeData::dark());

  // Both windows are still open here, and only the one in system mode may change.
  services->appearance().portalChanged(Brightness::light);
  advance(96ms);
  const AppThemeDataPtr middle = paletteOf(home, "shown");
  // At 96 ms the palette is a blend that still carries the mode it started from. At 96 + 112 = 208
  // ms the change is over and the light constant itself is in place.
  EXPECT_EQ(middle->mode, Brightness::dark);
  EXPECT_NE(middle, AppThemeData::dark());
  // The default text colour follows the animation.
  EXPECT_EQ(home->property("defaultStyle").value<TextStyle>().color(), middle->text);
  advance(112ms);
  EXPECT_EQ(paletteOf(home, "shown"), AppThemeData::light());
  EXPECT_EQ(paletteOf(light), AppThemeData::light());
}

}  // namespace
}  // namespace trevix

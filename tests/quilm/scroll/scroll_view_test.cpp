/*
 * Loads one QML scene with three lists and reads back the Flickable properties they ended up with.
 * Two lists take the behavior of the surrounding ScrollConfiguration, and the third sits in a
 * nested one that overrides it.
 */
#include "support/quick_fixture.h"

#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

namespace trevix {
namespace {

class ScrollViewTest : public test::QuickFixture {};

TEST_F(ScrollViewTest, ListsFollowTheAmbientBehaviourAndACopyWithoutOverscroll) {
  // Ten rows of 30 make 300 of content in a height of 100, while the two rows of fits make 60 and
  // leave nothing to scroll.
  QQuickItem* root = show(QStringLiteral(R"(
    Item {
      property alias outer: outer
      property alias inner: inner
      property alias fits: fits
      ScrollConfiguration {
        anchors.fill: parent
        ListView {
          id: outer; width: 200; height: 100; itemCount: 10
          itemBuilder: Component { Rectangle { property int index; width: 200; height: 30 } }
        }
        ListView {
          id: fits; y: 100; width: 200; height: 100; itemCount: 2
          itemBuilder: Component { Rectangle { property int index; width: 200; height: 30 } }
        }
        ScrollConfiguration {
          y: 200; width: 200; height: 100
          behavior: ScrollConfiguration.behavior.withOverscrollIndicator(false)
          ListView {
            id: inner; anchors.fill: parent; itemCount: 10
            itemBuilder: Component { Rectangle { property int index; width: 200; height: 30 } }
          }
        }
      }
    })"));
  ASSERT_NE(root, nullptr);
  // Whether a list is interactive depends on its content height, so pending events run before the
  // properties are read.
  flushEvents();
  auto* outer = root->property("outer").value<QQuickItem*>();
  auto* inner = root->property("inner").value<QQuickItem*>();
  auto* fits = root->property("fits").value<QQuickItem*>();
  // Flickable's OvershootBounds and StopAtBounds.
  EXPECT_EQ(outer->property("boundsBehavior").toInt(), 2);
  // The nested override must not leak outward: inner stops at its ends while outer keeps its
  // overshoot.
  EXPECT_EQ(inner->property("boundsBehavior").toInt(), 0);
  EXPECT_TRUE(outer->property("interactive").toBool());
  EXPECT_FALSE(fits->property("interactive").toBool()) << "nothing to scroll";
}

}  // namespace
}  // namespace trevix

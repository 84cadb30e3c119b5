/*
 * Drives the toggle, selection button, slider, segmented control and text field through real
 * window events and accessibility actions. Each test loads a QML scene into `root`, finds controls
 * by object name, acts on them and compares the scene's `log` with the exact list of reports
 * expected. The handlers write the reported value back into the property bound to the control, so
 * later steps start from the new value. Disabled and empty controls have handlers that log too,
 * which makes an unwanted report show up as an extra entry.
 */
#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Each control reports into `log`; the caller (the QML root) feeds the reported value back.
class ChoiceViewTest : public test::QuickFixture {
 protected:
  // Searches below `root`, so a test must have assigned it from show() first. The result is null
  // when the object found is not a QQuickItem.
  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }
  QVariantList log() const { return root->property("log").toList(); }
  // Takes a point in the item's own coordinates and gives whole scene pixels, so tests can aim at
  // a part of a control wherever the layout has put it.
  QPoint at(QQuickItem* item, double x, double y) const {
    return item->mapToScene(QPointF(x, y)).toPoint();
  }
  // Moves the test clock between press and release, and again afterwards, so a caller can read the
  // settled state straight after the call.
  void tap(QPoint point) {
    mouse(QEvent::MouseButtonPress, point);
    advance(20ms);
    mouse(QEvent::MouseButtonRelease, point);
    advance(300ms);
  }

  // Null until a test stores the result of show(); the helpers above use it unchecked, which is
  // why the tests assert on it before calling them.
  QQuickItem* root = nullptr;
};

TEST_F(ChoiceViewTest, ATogglesAndASelectionButtonReportTapsAndDisabledOnesDoNot) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.lightPalette
      property var log: []
      property bool on: false
      Column {
        x: 20; y: 20; spacing: 12
        Toggle { objectName: "toggle"; value: on; onChangedAction: function(v) { log = log.concat(["toggle " + v]); on = v } }
        Toggle { objectName: "off"; enabled: false; onChangedAction: function(v) { log = log.concat(["disabled"]) } }
        SelectionButton { objectName: "card"; width: 300; title: "Fast"; subtitle: "Quick answers"; selected: true
          onPressed: function() { log = log.concat(["card"]) } }
        SelectionButton { objectName: "offCard"; width: 300; title: "Off"; subtitle: "Unavailable"; enabled: false
          onPressed: function() { log = log.concat(["disabled"]) } }
      }
    })"),
              400, 360);
  ASSERT_NE(root, nullptr);
  auto* toggle = named("toggle");
  auto* knob =
      qobject_cast<QQuickItem*>(test::findNamed(toggle, QStringLiteral("quilm-toggle-knob")));
  // The knob's left edge stands at 4 when off and at 24 when on, a travel of 20.
  EXPECT_EQ(knob->x(), 4);
  tap(at(toggle, 25, 15));
  EXPECT_EQ(knob->x(), 24);
  // This reports false only because the first tap's true was written back into `on`, to which the
  // toggle's value is bound.
  tap(at(toggle, 25, 15));
  tap(at(named("off"), 25, 15));
  tap(at(named("card"), 150, 20));
  tap(at(named("offCard"), 150, 20));
  EXPECT_EQ(log(), (QVariantList{QStringLiteral("toggle true"), QStringLiteral("toggle false"),
                                 QStringLiteral("card")}));
  grab(QStringLiteral("choice-toggles-light"));
}

TEST_F(ChoiceViewTest, ASteppedSliderSnapsToItsStepsAndAnEmptyOneReportsNothing) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.darkPalette
      // Qt Quick's own animations do not follow the test clock: reduced motion lands them at once.
      Component.onCompleted: Quilm.animationsDisabled = true
      property var log: []
      property real level: 1
      Column {
        x: 20; y: 20; spacing: 12
        Slider { objectName: "slider"; width: 336; maximum: 4; divisions: 4; value: level
          onChangedAction: function(v) { log = log.concat(["changed " + v]); level = v }
          onChangeEndAction: function(v) { log = log.concat(["end " + v]) } }
        Slider { objectName: "empty"; width: 336; maximum: 0; divisions: 4
          onChangedAction: function(v) { log = log.concat(["empty"]) } }
      }
    })"),
              400, 200);
  ASSERT_NE(root, nullptr);
  auto* slider = named("slider");
  auto* thumb =
      qobject_cast<QQuickItem*>(test::findNamed(slider, QStringLiteral("quilm-slider-thumb")));
  // With a width of 336 the ticks run from 18 to 318, 75 apart, so 18 + 3 * 75 = 243 is the value
  // 3. The thumb's x is its left edge, 20 before the tick: 223.
  tap(at(slider, 243, 28));  // the fourth tick
  EXPECT_DOUBLE_EQ(thumb->x(), 75 * 3 + 18 - 20);
  // Starts on the current value 3, so the press itself reports no change. It ends at 10, left of
  // the first tick at 18, and the value stops at 0 after passing 2 and 1, with a single end
  // report.
  drag(at(slider, 243, 28), at(slider, 10, 28));
  // A maximum of 0 leaves no range to choose from, even with four divisions, so the tap must not
  // reach the handler. The thumb is still there, but faded to 0.55.
  tap(at(named("empty"), 243, 28));
  EXPECT_EQ(log(), (QVariantList{QStringLiteral("changed 3"), QStringLiteral("end 3"),
                                 QStringLiteral("changed 2"), QStringLiteral("changed 1"),
                                 QStringLiteral("changed 0"), QStringLiteral("end 0")}));
  auto* emptyThumb = qobject_cast<QQuickItem*>(
      test::findNamed(named("empty"), QStringLiteral("quilm-slider-thumb")));
  EXPECT_DOUBLE_EQ(emptyThumb->opacity(), 0.55);
  grab(QStringLiteral("choice-sliders-dark"));
}

TEST_F(ChoiceViewTest, AControlThatPaintsItsOwnTrackTakesItsInputFromASliderInput) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.lightPalette
      Component.onCompleted: Quilm.animationsDisabled = true
      property var log: []
      property real level: 0
      Item {
        objectName: "control"; x: 20; y: 20; width: 300; height: 44
        Rectangle { anchors.fill: parent; radius: 22; color: "#e6e6e6" }
        SelectorThumb {
          objectName: "thumb"; x: level / 3 * (parent.width - width)
          shadows: [{ color: "#40000000", offset: Qt.point(0, 2), blur: 8, spread: 1 },
                    { color: "#1a000000", offset: Qt.point(0, 0), blur: 2 }]
        }
        SliderInput {
          objectName: "input"; anchors.fill: parent; maximum: 3; divisions: 3; value: level
          semanticFormatter: function(v) { return "level " + v }
          onChangedAction: function(v) { log = log.concat(["changed " + v]); level = v }
          onChangeEndAction: function(v) { log = log.concat(["end " + v]) }
        }
      }
      SelectorThumb { objectName: "plain"; x: 20; y: 80 }
      SelectorThumb { objectName: "bare"; x: 80; y: 80; shadows: [] }
      SliderInput { objectName: "off"; x: 20; y: 140; width: 300; height: 44; maximum: 3
        enabled: false; onChangedAction: function(v) { log = log.concat(["disabled"]) } }
    })"),
              400, 200);
  ASSERT_NE(root, nullptr);
  // The input maps its whole width to 0..3 and reports each new step once.
  auto* input = named("input");
  // Over 300 pixels for 0 to 3, each step takes 100, so x 200 gives the value 2. There is no inset
  // at the ends as there is in the full slider.
  tap(at(input, 200, 22));
  // Leaves the control by 40 pixels on the left; the input keeps following the drag and holds the
  // value at 0.
  drag(at(input, 200, 22), at(input, -40, 22));
  tap(at(named("off"), 200, 22));
  EXPECT_EQ(log(), (QVariantList{QStringLiteral("changed 2"), QStringLiteral("end 2"),
                                 QStringLiteral("changed 1"), QStringLiteral("changed 0"),
                                 QStringLiteral("end 0")}));
  // The drag has left the level at 0, and the accessible name is the text that the scene's
  // semanticFormatter makes of it.
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(input);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::Slider);
  EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("level 0"));

  // Each shadow of the list is its circle moved by its offset and grown by its spread; without a
  // list the thumb has one soft shadow, with an empty one none.
  const auto shadows = [this](const char* name) {
    std::vector<QQuickItem*> found;
    // Looks at direct children only and keeps their order, which the checks below rely on to match
    // each item with its entry in the `shadows` list.
    for (QQuickItem* child : named(name)->childItems()) {
      if (child->objectName() == QStringLiteral("quilm-selector-thumb-shadow")) {
        found.push_back(child);
      }
    }
    return found;
  };
  const auto given = shadows("thumb");
  ASSERT_EQ(given.size(), 2u);
  // QML writes the alpha first, so "#40000000" is black with an alpha of 0x40.
  EXPECT_EQ(given[0]->property("color").value<QColor>(), QColor(0, 0, 0, 0x40));
  // The thumb is 44 wide. A spread of 1 adds one pixel on each side, giving 46, and the offset (0,
  // 2) less that pixel puts the corner at (-1, 1).
  EXPECT_EQ(QRectF(given[0]->position(), given[0]->size()), QRectF(-1, 1, 46, 46));
  EXPECT_EQ(given[0]->property("blur").toDouble(), 8);
  EXPECT_EQ(QRectF(given[1]->position(), given[1]->size()), QRectF(0, 0, 44, 44));
  // Leaving `shadows` unset gives the built-in shadow: 1 lower than the thumb, the same size, with
  // a blur of 6. Setting an empty list, as "bare" does, is a different case and removes it.
  const auto standard = shadows("plain");
  ASSERT_EQ(standard.size(), 1u);
  EXPECT_EQ(standard[0]->property("color").value<QColor>(), QColor(0, 0, 0, 30));
  EXPECT_EQ(QRectF(standard[0]->position(), standard[0]->size()), QRectF(0, 1, 44, 44));
  EXPECT_EQ(standard[0]->property("blur").toDouble(), 6);
  EXPECT_TRUE(shadows("bare").empty());
  EXPECT_EQ(named("plain")->width(), 44);
  grab(QStringLiteral("choice-selector-thumb-light"));
}

TEST_F(ChoiceViewTest, TheSegmentedControlChangesByTapAndByDragAndSkipsDisabledSegments) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.lightPalette
      Component.onCompleted: Quilm.animationsDisabled = true
      property var log: []
      property string order: "name"
      SegmentedControl {
        objectName: "control"; x: 20; y: 20; width: 312
        value: order
        items: [{ value: "name", label: "Name" }, { value: "date", label: "Date" },
                { value: "size", label: "Size", enabled: false }]
        onChangedAction: function(v) { log = log.concat([v]); order = v }
      }
    })"),
              400, 120);
  ASSERT_NE(root, nullptr);
  auto* control = named("control");
  // The segment area is 300 wide from x 6: segments of 100.
  tap(at(control, 6 + 150, 26));
  tap(at(control, 6 + 150, 26));  // already selected: nothing
  // Starts on the selected "Date" and ends at 40, inside the first segment, so "Name" is reported.
  drag(at(control, 6 + 150, 26), at(control, 6 + 40, 26));
  // Crosses "Date" on its way to "Size". Neither is reported: unlike a slider, the control does
  // not report the segments passed, and a drag that ends on a disabled one leaves the choice as it
  // was.
  drag(at(control, 6 + 50, 26), at(control, 6 + 290, 26));  // onto the disabled one
  tap(at(control, 6 + 250, 26));
  EXPECT_EQ(log(), (QVariantList{QStringLiteral("date"), QStringLiteral("name")}));
  auto* thumb =
      qobject_cast<QQuickItem*>(test::findNamed(control, QStringLiteral("quilm-segment-thumb")));
  // Held, the thumb swells by 12 and 16.
  const double width = thumb->width();
  mouse(QEvent::MouseButtonPress, at(control, 6 + 50, 26));
  advance(400ms);
  EXPECT_DOUBLE_EQ(thumb->width(), width + 12);
  mouse(QEvent::MouseButtonRelease, at(control, 6 + 50, 26));
  advance(400ms);
  EXPECT_DOUBLE_EQ(thumb->width(), width);
  grab(QStringLiteral("choice-segmented-light"));
}

// A form works from the keyboard: Tab leaves a field of several lines (it types no tab) and walks
// the controls that report, skipping an empty slider; Shift+Tab goes back; the arrows choose the
// enabled neighbour or the next step.
TEST_F(ChoiceViewTest, AFormOfFieldsAndChoicesWorksFromTheKeyboard) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.lightPalette
      Component.onCompleted: Quilm.animationsDisabled = true
      property var log: []
      property string order: "name"
      property real level: 1
      Column {
        x: 20; y: 20; spacing: 12
        TextField { objectName: "notes"; width: 312; minLines: 2; maxLines: 4 }
        SegmentedControl {
          objectName: "segments"; width: 312; value: order
          items: [{ value: "name", label: "Name" }, { value: "date", label: "Date" },
                  { value: "size", label: "Size", enabled: false }]
          onChangedAction: function(v) { log = log.concat([v]); order = v }
        }
        Slider { objectName: "empty"; width: 336; maximum: 0; divisions: 4
          onChangedAction: function(v) { log = log.concat(["empty"]) } }
        Slider { objectName: "slider"; width: 336; maximum: 4; divisions: 4; value: level
          onChangedAction: function(v) { log = log.concat(["changed " + v]); level = v }
          onChangeEndAction: function(v) { log = log.concat(["end " + v]) } }
      }
    })"),
              400, 260);
  ASSERT_NE(root, nullptr);
  // As the window system sends them: Tab carries its character, Shift+Tab arrives as Backtab.
  const auto key = [this](Qt::Key which, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The tab character matters: a field that treated the key as typing would insert it, and the
    // later check that the notes are still empty would fail.
    const QString text = which == Qt::Key_Tab ? QStringLiteral("\t") : QString();
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, which, modifiers, text);
      QCoreApplication::sendEvent(window(), &event);
    }
    flushEvents();
  };
  // Focus may rest on an item deep inside a control, such as a text field's editor, so this climbs
  // from the focused item through its parents. With nothing focused it returns false.
  const auto focusWithin = [this](const char* name) {
    for (QQuickItem* at = window()->activeFocusItem(); at; at = at->parentItem()) {
      if (at == named(name)) return true;
    }
    return false;
  };
  // Focus goes to the inner editor, the item that receives typed keys, and not to the TextField
  // around it.
  named("notes")->property("editor").value<QQuickItem*>()->forceActiveFocus();
  key(Qt::Key_Tab);
  // A fatal check, because the arrow keys that follow would otherwise go to another control and
  // the log would say little about the cause.
  ASSERT_TRUE(focusWithin("segments"));
  EXPECT_EQ(named("notes")->property("text").toString(), QString());
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(named("notes")->property("focused").toBool());
  key(Qt::Key_Tab);
  ASSERT_TRUE(focusWithin("segments"));
  key(Qt::Key_Left);   // already the first
  key(Qt::Key_Right);  // date
  key(Qt::Key_Right);  // size is disabled: stays
  key(Qt::Key_Left);   // name
  // The slider named "empty" comes next in the column, yet focus must land on the one after it.
  key(Qt::Key_Tab);
  ASSERT_TRUE(focusWithin("slider"));
  // The level starts at 1, so the keys lead to 2, 1 and 0, and the last one has nowhere to go.
  // Each key that changes the value is a complete change, with its own end report, where a drag
  // gives one end for all its steps.
  key(Qt::Key_Right);
  key(Qt::Key_Left);
  key(Qt::Key_Left);
  key(Qt::Key_Left);  // at the left end: nothing
  EXPECT_EQ(log(), (QVariantList{QStringLiteral("date"), QStringLiteral("name"),
                                 QStringLiteral("changed 2"), QStringLiteral("end 2"),
                                 QStringLiteral("changed 1"), QStringLiteral("end 1"),
                                 QStringLiteral("changed 0"), QStringLiteral("end 0")}));
}

TEST_F(ChoiceViewTest, EachSegmentIsOneAccessibleButtonThatCommitsWhenEnabled) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.darkPalette
      Component.onCompleted: Quilm.animationsDisabled = true
      property var log: []
      property string order: "name"
      SegmentedControl {
        objectName: "control"; x: 20; y: 20; width: 312
        value: order
        items: [{ value: "name", label: "Name" }, { value: "date", label: "Date" },
                { value: "size", label: "Size", enabled: false }]
        onChangedAction: function(v) { log = log.concat([v]); order = v }
      }
    })"),
              400, 120);
  ASSERT_NE(root, nullptr);
  // Segments carry their index in the object name, counted from 0 in the order of `items`. The
  // accessible interface belongs to the segment item, not to the whole control.
  const auto node = [this](int index) {
    auto* segment = qobject_cast<QQuickItem*>(
        test::findNamed(named("control"), QStringLiteral("quilm-segment-%1").arg(index)));
    return QAccessible::queryAccessibleInterface(segment);
  };
  QAccessibleInterface* name = node(0);
  QAccessibleInterface* date = node(1);
  QAccessibleInterface* size = node(2);
  ASSERT_TRUE(name && date && size);
  EXPECT_EQ(name->role(), QAccessible::Button);
  EXPECT_EQ(date->text(QAccessible::Name), QStringLiteral("Date"));
  EXPECT_TRUE(name->state().selected);
  EXPECT_FALSE(date->state().selected);
  // The disabled segment's tap does nothing.
  size->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  date->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  advance(100ms);
  // A list of exactly one entry proves both halves: the enabled segment reported once, and the
  // disabled one pressed before it reported nothing.
  EXPECT_EQ(log(), QVariantList{QStringLiteral("date")});
  // The selected state follows `order`, which the handler has changed; the node is looked up again
  // to read it after that change.
  EXPECT_TRUE(node(1)->state().selected);
  grab(QStringLiteral("choice-segmented-dark"));
}

}  // namespace
}  // namespace trevix

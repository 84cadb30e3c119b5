/*
 * Drives modal sheets, dialogs, action sheets and text fields in a real window, with QML snippets
 * and synthetic mouse events on a test clock. A test first calls `open`, which builds a frame with
 * a navigator around its snippet, then opens a sheet from `place` and advances the clock so that
 * the sheet settles before items are looked up by object name. Geometry and state are mostly read
 * back through QML properties. Many drags keep the pointer down while displacement is checked,
 * because a release starts the settling or dismissal that would change it. `root` is the state the
 * helpers share: it holds the current frame, and a further `open` replaces it.
 */
#include "support/quick_fixture.h"

#include "quilm/action/confirmation_dialog.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/environment/media_environment.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "quilm/theme/theme_palette.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtGui/QMouseEvent>
#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Turns a task's result into a variable that a test can poll between clock steps. `out` stays
// empty until the task completes, and it must outlive the coroutine, which writes through the
// pointer after it resumes.
template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::optional<T>* out) {
  *out = co_await std::move(task);
}

// The counterpart of `collect` for a task without a value, where a flag has to stand in for the
// filled optional.
QCoro::Task<void> collectVoid(QCoro::Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

// A window with a navigator; sheets are opened from `place` and report into `log`.
class SheetViewTest : public test::QuickFixture {
 protected:
  // `sheets` is pasted into the body of the AppTheme, so its components become properties of
  // `root`, and its code can use the `frame` id and the `C` import.
  void open(const QString& sheets, bool dark = false, int height = 640) {
    // A second frame replaces the first in the window (the fixture still owns the first).
    if (root) root->setParentItem(nullptr);
    // This is a QML expression and not a colour or a name in quotes: it is substituted unquoted
    // after `palette:`.
    const QString palette =
        dark ? QStringLiteral("Quilm.darkPalette") : QStringLiteral("Quilm.lightPalette");
    // Both placeholders are filled by one `arg` call, which replaces them in a single pass. Text
    // inside `sheets` is therefore not searched for place markers again, which matters for
    // snippets that contain percent signs.
    root = show(QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      AppTheme {
        id: frame
        palette: %1
        // Qt Quick's own animations do not follow the test clock: reduced motion lands them.
        Component.onCompleted: Quilm.animationsDisabled = true
        property var log: []
        C.StackView {
          objectName: "navigator"
          anchors.fill: parent
          initialItem: Rectangle {
            color: frame.palette.background
            Item { objectName: "place"; width: 10; height: 10 }
          }
        }
        %2
      })")
                    .arg(palette, sheets),
                400, height);
    ASSERT_NE(root, nullptr);
  }
  // Also lays the window out (columns and positioners place their children when it renders), so
  // positions read afterwards are current.
  void advance(Duration by) {
    // The clock moves first and the grab follows, so the render shows the state after the step.
    // The qualified name is needed because this method hides the fixture's own and would otherwise
    // call itself.
    QuickFixture::advance(by);
    if (window()) window()->grabWindow();
  }
  // Searches from the window's content item and not from `root`, so it also reaches items placed
  // outside the frame. The result is null when the name is missing or does not belong to a
  // QQuickItem, which is how tests see that a sheet is gone.
  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  QQmlComponent* component(const char* name) const {
    return root->property(name).value<QQmlComponent*>();
  }
  // Snippets add to the log by assigning a new array to `frame.log`, and a fresh frame starts with
  // an empty one.
  QVariantList log() const { return root->property("log").toList(); }
  // The result is in scene coordinates, rounded to whole pixels, and is a snapshot: a point taken
  // before a scroll or an animation does not follow the item.
  QPoint center(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  // `buttons` describes the state after the event, so a release reports no button held, while a
  // press or a move reports the left one.
  void mouse(QEvent::Type type, QPoint point) {
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, point, window()->mapToGlobal(point), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    // One clock for the whole run: Qt keeps pointer state between windows.
    static quint64 timestamp = 0;
    // Event time grows by 5 per event whatever the test clock does, so it rises strictly even when
    // two events are sent without an `advance` between them.
    event.setTimestamp(timestamp += 5);
    QCoreApplication::sendEvent(window(), &event);
  }
  // Holds for 20ms, then waits 300ms after the release, so that what the tap triggers can be
  // checked as soon as this returns.
  void tap(QPoint point) {
    mouse(QEvent::MouseButtonPress, point);
    advance(20ms);
    mouse(QEvent::MouseButtonRelease, point);
    advance(300ms);
  }
  // Moves in steps of `step` milliseconds; `release` false keeps the pointer down.
  void drag(QPoint from, QPoint to, int steps = 10, int step = 16, bool release = true) {
    // Time passes before a move and not after the last one, so with `release` false the caller
    // sees the state right at `to`. Multiplying before dividing makes the last move land exactly
    // there: 200 in 10 steps gives 20, 40 and so on up to 200.
    mouse(QEvent::MouseButtonPress, from);
    for (int i = 1; i <= steps; ++i) {
      advance(std::chrono::milliseconds(step));
      mouse(QEvent::MouseMove, from + (to - from) * i / steps);
    }
    if (release) {
      mouse(QEvent::MouseButtonRelease, to);
      advance(600ms);
    }
  }
  QQuickItem* sheet() const { return named("quilm-modal-sheet"); }
  // Positive values mean that the sheet is below its resting place, negative ones that it is
  // pulled above it. The sheet must exist, since the lookup is not checked for null.
  double displacement() const { return sheet()->property("displacement").toDouble(); }
  // The parameter hides the `root` field in this method and says whether the root navigator is
  // wanted.
  ModalSheetOptions options(bool root = true) const {
    ModalSheetOptions options;
    options.barrierColor = QColor::fromRgba(kModalSheetConventionalBarrierColor);
    options.useRootNavigator = root;
    return options;
  }

  // Null until the first `open`. Items looked up before a later `open` belong to the old frame, so
  // they have to be looked up again.
  QQuickItem* root = nullptr;
};

// Two rows of 56 make a body 112 high, and a row closes the sheet with its own `modelData` as the
// result.
const char* const kChooser = R"(
  property Component chooser: Component {
    Column {
      objectName: "chooser"
      Repeater {
        model: ["first", "second"]
        delegate: Pressable {
          required property string modelData
          objectName: "choice-" + modelData
          width: 400; height: 56
          action: function() { ModalSheetDragScope.route.pop(modelData) }
          Rectangle { width: 400; height: 56; color: "transparent"
            Text { anchors.centerIn: parent; value: modelData } }
        }
      }
    }
  })";

TEST_F(SheetViewTest, ShowCompletesWithTheValueTheSheetClosesWithAndWithNothingOnABarrierTap) {
  open(QString::fromLatin1(kChooser));
  // The two optionals answer different questions: the outer one is filled once the sheet has
  // closed, the inner one only if it closed with a value.
  std::optional<std::optional<QVariant>> chosen;
  auto first = collect(ModalSheet::show(named("place"), component("chooser"), options()), &chosen);
  advance(300ms);
  ASSERT_NE(sheet(), nullptr);
  // On the root navigator, reading the palette of the place it was opened from.
  auto* surface = named("quilm-modal-sheet-surface");
  EXPECT_EQ(surface->property("color").value<QColor>(), services->lightPalette().surface());
  // Twice 56: the surface is exactly as high as the body, so the handle does not count towards it.
  EXPECT_DOUBLE_EQ(surface->height(), 112);
  tap(center(named("choice-second")));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, QVariant(QStringLiteral("second")));
  // The result is checked before the sheet's removal is, and this wait gives the closing sheet
  // time to leave the tree.
  advance(300ms);
  EXPECT_EQ(sheet(), nullptr);

  std::optional<std::optional<QVariant>> dismissed;
  auto second =
      collect(ModalSheet::show(named("place"), component("chooser"), options()), &dismissed);
  advance(300ms);
  tap(QPoint(200, 40));  // the barrier above the sheet
  ASSERT_TRUE(dismissed.has_value());
  EXPECT_FALSE(dismissed->has_value());
}

TEST_F(SheetViewTest, ARouteThatRefusesToPopKeepsItsSheetAndSpringsBackFromADismissingDrag) {
  open(QStringLiteral(R"(
    property Component stubborn: Component {
      Rectangle {
        implicitHeight: 200; color: "transparent"
        Component.onCompleted: ModalSheetDragScope.route.popAllowed = false
      }
    })"));
  // `open` hands back the route at once, where `show` gives a task for the result. The test needs
  // the route itself to count refusals and to change whether it may pop.
  ModalSheetRoute* route = ModalSheet::open(named("place"), component("stubborn"), options());
  int refusals = 0;
  QObject::connect(route, &ModalSheetRoute::popRefused, [&refusals] { ++refusals; });
  advance(300ms);
  tap(QPoint(200, 40));
  // The barrier tap asks the route to pop exactly once, and the refusal is reported instead of
  // being silently dropped.
  EXPECT_EQ(refusals, 1);
  ASSERT_NE(sheet(), nullptr);
  // Far: a dismissal, which the route refuses; the sheet comes back and stays usable.
  const QPoint handle = center(named("quilm-modal-sheet-handle"));
  drag(handle, handle + QPoint(0, 200), 10, 16, false);
  mouse(QEvent::MouseButtonRelease, handle + QPoint(0, 200));
  advance(600ms);
  EXPECT_EQ(refusals, 2);
  ASSERT_NE(sheet(), nullptr);
  // After the refusal the sheet must come to rest at exactly 0, and the two route flags below must
  // show that no dismissal is still under way. The final barrier tap depends on that.
  EXPECT_DOUBLE_EQ(displacement(), 0);
  EXPECT_FALSE(route->dragDismissing());
  EXPECT_TRUE(route->barrierTappable());
  // With popping allowed again, the same tap that was refused before now closes the sheet, so the
  // earlier refusals have left nothing blocked.
  route->setPopAllowed(true);
  tap(QPoint(200, 40));
  advance(300ms);
  EXPECT_EQ(sheet(), nullptr);
}

TEST_F(SheetViewTest, TheSheetFollowsTheHandleFadesTheBarrierAndADragDismissesItWithNothing) {
  open(QString::fromLatin1(kChooser));
  std::optional<std::optional<QVariant>> result;
  auto running =
      collect(ModalSheet::show(named("place"), component("chooser"), options()), &result);
  advance(300ms);
  // `show` returned a task, so the route is fetched from the sheet item it belongs to.
  ModalSheetRoute* route = sheet()->property("route").value<ModalSheetRoute*>();
  ASSERT_NE(route, nullptr);
  const QPoint handle = center(named("quilm-modal-sheet-handle"));
  // A small move does nothing.
  drag(handle, handle + QPoint(0, 17), 1, 200);
  // One move of 17 is too short to start a drag. The longer drags below advance by 20 per move.
  EXPECT_DOUBLE_EQ(displacement(), 0);
  EXPECT_FALSE(result.has_value());
  // Pulled up, it rubber-bands; dragged down, it follows and the barrier fades.
  drag(handle, handle + QPoint(0, -200), 10, 16, false);
  // The pull approaches 72 but cannot pass it: for 200 the factor is 1 - exp(-2.083), about 0.876,
  // so the sheet rises by about 63.
  EXPECT_NEAR(displacement(), -72 * (1 - std::exp(-200.0 / 96)), 0.01);
  mouse(QEvent::MouseButtonRelease, handle + QPoint(0, -200));
  advance(600ms);
  EXPECT_DOUBLE_EQ(displacement(), 0);
  drag(handle, handle + QPoint(0, 200), 10, 16, false);
  EXPECT_DOUBLE_EQ(displacement(), 200);  // the move that starts the drag counts too
  // The fade is measured against the window height of 640 and not the sheet's own height: 200 down
  // leaves 1 - 0.3125 = 0.6875.
  EXPECT_NEAR(route->visibilityFactor(), 1 - 200.0 / 640, 1e-9);
  mouse(QEvent::MouseButtonRelease, handle + QPoint(0, 200));
  advance(600ms);
  // Released 200 down, the sheet goes away as on a barrier tap: the task completes, but without a
  // value.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// Thirty rows of 50 make 1500 of content below the field, more than the 640 of the window, so the
// list has to scroll.
const char* const kSheetList = R"(
  property Component list: Component {
    ModalSheetScrollView {
      objectName: "list"
      TextField { objectName: "field"; width: parent.width; label: "Name" }
      Repeater {
        model: 30
        delegate: Rectangle { width: 400; height: 50; color: index % 2 ? "#20000000" : "transparent" }
      }
    }
  })";

TEST_F(SheetViewTest, OverAListTheSheetMovesOnlyWhenTheListIsAtItsTop) {
  open(QString::fromLatin1(kSheetList));
  ModalSheet::open(named("place"), component("list"), options());
  advance(300ms);
  auto* list = named("quilm-modal-sheet-scroll-view");
  ASSERT_NE(list, nullptr);
  // Two items are involved: the outer one, named "list" by the snippet, reports `canScroll`, while
  // the inner scroll view holds the `contentY` that is read and set below.
  EXPECT_TRUE(named("list")->property("canScroll").toBool());
  const QPoint inside = center(list);
  // At its top: the list stays, and the sheet moves once 32 have been travelled, downward only.
  drag(inside, inside + QPoint(0, 100), 10, 16, false);
  EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 0);
  // The moves are 10 apart. At 30 the limit of 32 is not reached, at 40 it is, and that move
  // counts together with the six after it: 7 times 10 is 70.
  EXPECT_DOUBLE_EQ(displacement(), 70);
  // Goes back up within the same gesture, from 100 below the press to 100 above it. The sheet
  // stops at 0 and does not rubber-band upwards as it does when pulled by its handle.
  for (int i = 1; i <= 10; ++i) {
    advance(16ms);
    mouse(QEvent::MouseMove, inside + QPoint(0, 100 - 20 * i));
  }
  EXPECT_DOUBLE_EQ(displacement(), 0);
  mouse(QEvent::MouseButtonRelease, inside + QPoint(0, -100));
  advance(600ms);
  ASSERT_NE(sheet(), nullptr);

  // In its middle: the sheet stays for the whole gesture (the list has it).
  list->setProperty("contentY", 60);
  // The pull of 150 is longer than the 60 the list has above it. The sheet must stay still even
  // when the list has reached its top, because the gesture was given to the list at its start.
  drag(inside, inside + QPoint(0, 150), 15, 16, false);
  EXPECT_DOUBLE_EQ(displacement(), 0);
  mouse(QEvent::MouseButtonRelease, inside + QPoint(0, 150));
  advance(600ms);
  EXPECT_NE(sheet(), nullptr);
}

// The inner list has 1000 of content in a height of 200, so its `contentY` ends at 800. Both lists
// stop at their bounds, so a drag past an end leaves an excess that can be passed on.
const char* const kNested = R"(
  property Component nested: Component {
    ModalSheetScrollView {
      objectName: "outer"
      Rectangle { width: 400; height: 200; color: "transparent" }
      ListView {
        objectName: "inner"
        width: 400; height: 200; clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: 20
        delegate: Rectangle { width: 400; height: 50; color: index % 2 ? "#20000000" : "transparent" }
      }
      ListView {
        objectName: "sideways"
        width: 400; height: 100; clip: true
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        model: 20
        delegate: Rectangle { width: 100; height: 100; color: index % 2 ? "#20000000" : "transparent" }
      }
      Rectangle { width: 400; height: 400; color: "transparent" }
    }
  })";

TEST_F(SheetViewTest, ANestedListDraggedPastItsEndScrollsTheSheetsScrollViewByTheExcess) {
  open(QString::fromLatin1(kNested));
  ModalSheet::open(named("place"), component("nested"), options());
  advance(300ms);
  auto* outer = named("quilm-modal-sheet-scroll-view");
  ASSERT_NE(outer, nullptr);
  // 900 of content in a 454-high view.
  const struct {
    const char* name;
    const char* list;
    double outerY;
    double innerY;
    // The pointer's travel. A positive y pulls the content down and so lowers `contentY`.
    QPoint by;
    double expectedOuterY;
  } cases[] = {
      {"inner at its top, pulled down", "inner", 150, 0, {0, 100}, 50},
      {"inner at its bottom, pushed up", "inner", 150, 800, {0, -100}, 250},
      {"outer runs out of room first", "inner", 30, 0, {0, 100}, 0},
      {"inner in its middle takes the drag", "inner", 150, 400, {0, 60}, 150},
      {"a sideways list at its start", "sideways", 150, 0, {100, 0}, 150},
  };
  // The excess is passed on in full: 150 - 100 = 50 for a pull down, 150 + 100 = 250 for a push
  // up. From 30 only 30 can be taken, so the view ends at 0. In its middle the inner list has room
  // for all 60, and a sideways drag has no share in vertical scrolling.
  for (const auto& c : cases) {
    auto* list = named(c.list);
    outer->setProperty("contentY", c.outerY);
    // The comparison goes through std::string because two `const char*` would be compared by
    // address. The sideways list scrolls along x, so its start offset is set there.
    list->setProperty(c.list == std::string("inner") ? "contentY" : "contentX", c.innerY);
    advance(16ms);
    // Taken after the offsets are set, since they move the lists: with the outer view at 150, the
    // inner list covers 50 to 250 of it, and with 30 it covers 170 to 370.
    const QPoint from = center(list);
    drag(from, from + c.by, 10, 16, false);
    // Checked while the pointer is still down, before the release can set off any movement of its
    // own.
    EXPECT_DOUBLE_EQ(outer->property("contentY").toDouble(), c.expectedOuterY) << c.name;
    EXPECT_DOUBLE_EQ(displacement(), 0) << c.name;
    mouse(QEvent::MouseButtonRelease, from + c.by);
    // Lets movement from this case end before the next one sets its offsets.
    advance(600ms);
  }
  // Both at their top: nothing takes the overscroll, and the sheet has the pull.
  outer->setProperty("contentY", 0);
  named("inner")->setProperty("contentY", 0);
  advance(16ms);
  const QPoint from = center(named("inner"));
  drag(from, from + QPoint(0, 100), 10, 16, false);
  EXPECT_DOUBLE_EQ(outer->property("contentY").toDouble(), 0);
  EXPECT_DOUBLE_EQ(named("inner")->property("contentY").toDouble(), 0);
  // With no room left in either list, this same pull of 100, which scrolled the outer view in the
  // first case, now reaches the sheet.
  EXPECT_GT(displacement(), 0);
  mouse(QEvent::MouseButtonRelease, from + QPoint(0, 100));
  advance(600ms);
  EXPECT_NE(sheet(), nullptr);
}

TEST_F(SheetViewTest, AMultiLineFieldScrolledFromItsTopKeepsADownwardPullFromTheSheet) {
  open(QStringLiteral(R"(
    property Component notes: Component {
      ModalSheetScrollView {
        TextField {
          objectName: "notes"; width: parent.width; label: "Notes"; maxLines: 3
          text: "One\nTwo\nThree\nFour\nFive\nSix\nSeven\nEight"
        }
        Rectangle { width: 400; height: 100; color: "transparent" }
      }
    })"));
  ModalSheet::open(named("place"), component("notes"), options());
  advance(300ms);
  // The search starts at the field and not at the window, because this name belongs to the inside
  // of a text field and is not unique to one.
  auto* text = qobject_cast<QQuickItem*>(
      test::findNamed(named("notes"), QStringLiteral("quilm-text-field-scroll")));
  ASSERT_NE(text, nullptr);
  // At its top first: the pointer that the scroll view then takes over must not leave the field
  // unregistered for the next press.
  for (const double textY : {0.0, 40.0}) {
    text->setProperty("contentY", textY);
    advance(16ms);
    const QPoint from = center(text);
    drag(from, from + QPoint(0, 100), 10, 16, false);
    // With 40 of text above the visible part, the field keeps the whole pull of 100, even though
    // that is more than the 40 it can scroll.
    if (textY > 0) {
      EXPECT_DOUBLE_EQ(displacement(), 0);
    } else {
      EXPECT_DOUBLE_EQ(displacement(), 70);  // the scroll view at its top: taken after 32
      EXPECT_DOUBLE_EQ(text->property("contentY").toDouble(), 0);
    }
    // Letting go at 70 is not a dismissal: the sheet has to survive both rounds, and the second
    // round starts from a sheet at rest.
    mouse(QEvent::MouseButtonRelease, from + QPoint(0, 100));
    advance(600ms);
    ASSERT_NE(sheet(), nullptr);
  }
}

TEST_F(SheetViewTest, TheSheetKeepsItsHandleAndSurfaceClearOfTheTopAndSideSafeAreas) {
  open(QStringLiteral(R"(
    property Component tall: Component {
      Rectangle { implicitHeight: 2000; color: "transparent" }
    })"));
  // The margins are left 30, top 40, right 20 and bottom 34, all different so that a mixed-up side
  // shows in the numbers below.
  services->media().setSafeArea(QMarginsF(30, 40, 20, 34));
  ModalSheetOptions whole = options();
  // A body of 2000 with the full height allowed makes the sheet fill everything it may, so its
  // edges show the limits themselves.
  whole.maximumHeightFraction = 1.0;
  ModalSheet::open(named("place"), component("tall"), whole);
  advance(300ms);
  auto* handle = named("quilm-modal-sheet-handle");
  auto* surface = named("quilm-modal-sheet-surface");
  ASSERT_NE(handle, nullptr);
  // 12 above the handle, from the bottom of the status area; the body takes the rest down to the
  // bottom edge (the bottom inset is not padded).
  EXPECT_DOUBLE_EQ(handle->mapToScene(QPointF(0, 0)).y(), 40 + 12);
  EXPECT_DOUBLE_EQ(surface->mapToScene(QPointF(0, surface->height())).y(), 640);
  EXPECT_DOUBLE_EQ(surface->mapToScene(QPointF(0, 0)).x(), 30);
  EXPECT_DOUBLE_EQ(surface->width(), 400 - 30 - 20);
  // The handle is centred on the surface and not on the window: 30 + 175 = 205, where the window's
  // middle would be 200.
  EXPECT_DOUBLE_EQ(handle->mapToScene(QPointF(handle->width() / 2, 0)).x(), 30 + 350.0 / 2);
  // Pulled up hard, it stops at the status area.
  const QPoint grip = center(handle);
  drag(grip, grip + QPoint(0, -300), 10, 16, false);
  // The point 12 above the handle is the sheet's top edge, which may rise as far as 40. The tiny
  // tolerance absorbs floating-point error.
  EXPECT_GE(handle->mapToScene(QPointF(0, -12)).y(), 40 - 1e-9);
  mouse(QEvent::MouseButtonRelease, grip + QPoint(0, -300));
  advance(600ms);
  services->media().setSafeArea(QMarginsF());
}

TEST_F(SheetViewTest, KeyboardFocusRequestsTheKeyboardOverThreeFramesAndDismissesIt) {
  open(QStringLiteral(R"(
    function request(item) { KeyboardFocus.request(item) }
    function dismiss() { KeyboardFocus.dismiss(frame) }
    Column {
      width: 400
      TextInput { objectName: "input"; width: 400; height: 40 }
      TextField { objectName: "field"; width: 400; label: "Message" }
      Item { objectName: "elsewhere"; width: 10; height: 10 }
    })"));
  window()->requestActivate();
  int shows = 0;
  int hides = 0;
  // The conditional yields a reference to one of the two counters, so one connection counts both
  // kinds of request.
  QObject::connect(&services->media(), &MediaEnvironment::keyboardRequested,
                   [&shows, &hides](bool visible) { ++(visible ? shows : hides); });
  auto* input = named("input");
  QMetaObject::invokeMethod(root, "request", Q_ARG(QVariant, QVariant::fromValue(input)));
  EXPECT_TRUE(input->hasActiveFocus());
  EXPECT_EQ(shows, 1);  // at once
  advance(200ms);
  EXPECT_EQ(shows, 4);  // and after each of the next three frames
  // `dismiss` receives the frame and not the focused item, so it has to find and clear the focus
  // by itself. One hide request is expected from it.
  QMetaObject::invokeMethod(root, "dismiss");
  EXPECT_FALSE(input->hasActiveFocus());
  EXPECT_EQ(hides, 1);

  // Focus that moves on stops the requests.
  shows = 0;
  QMetaObject::invokeMethod(root, "request", Q_ARG(QVariant, QVariant::fromValue(input)));
  advance(16ms);
  named("elsewhere")->forceActiveFocus();
  advance(200ms);
  // One request at once and one after the single frame of 16ms. The remaining two are dropped
  // because the focus has moved elsewhere by then.
  EXPECT_EQ(shows, 2);

  // A text field stands for its editor.
  QMetaObject::invokeMethod(root, "request", Q_ARG(QVariant, QVariant::fromValue(named("field"))));
  auto* editor = qobject_cast<QQuickItem*>(
      test::findNamed(named("field"), QStringLiteral("quilm-text-field-input")));
  EXPECT_TRUE(editor->hasActiveFocus());
  QMetaObject::invokeMethod(root, "dismiss");
  EXPECT_FALSE(editor->hasActiveFocus());
}

TEST_F(SheetViewTest, WithTheKeyboardUpAPullOverTheListClosesItAndLeavesTheSheetInPlace) {
  open(QString::fromLatin1(kSheetList));
  ModalSheet::open(named("place"), component("list"), options());
  advance(300ms);
  window()->requestActivate();
  auto* editor = named("quilm-text-field-input");
  ASSERT_NE(editor, nullptr);
  editor->forceActiveFocus();
  ASSERT_TRUE(editor->hasActiveFocus());
  int hides = 0;
  // Counts hide requests alone, since focusing the editor may ask for the keyboard to be shown.
  QObject::connect(&services->media(), &MediaEnvironment::keyboardRequested,
                   [&hides](bool visible) { hides += visible ? 0 : 1; });
  services->media().setKeyboardInset(300);
  advance(100ms);
  auto* list = named("quilm-modal-sheet-scroll-view");
  // A fixed 150 below the list's top, so the press point does not depend on how much height the
  // keyboard inset of 300 leaves the list.
  const QPoint inside = list->mapToScene(QPointF(list->width() / 2, 150)).toPoint();
  drag(inside, inside + QPoint(0, 120), 12, 16, false);
  EXPECT_FALSE(editor->hasActiveFocus());
  EXPECT_EQ(hides, 1);
  // The same kind of pull moves the sheet when no keyboard is up. Here closing the keyboard uses
  // up the whole gesture, and the sheet does not start to move halfway through it.
  EXPECT_DOUBLE_EQ(displacement(), 0);
  mouse(QEvent::MouseButtonRelease, inside + QPoint(0, 120));
  advance(600ms);
  EXPECT_NE(sheet(), nullptr);
  services->media().setKeyboardInset(0);
}

TEST_F(SheetViewTest, SheetsGoOnTheRootNavigatorUnlessARouteBoundaryLiesAbove) {
  open(QStringLiteral(R"(
    Item {
      anchors.fill: parent
      AppRouteBoundary {
        width: 200; height: 200
        C.StackView { objectName: "nested"; anchors.fill: parent; initialItem: Item { objectName: "inner" } }
      }
    })"));
  auto* navigator = named("navigator");
  auto* nested = named("nested");
  auto* inner = named("inner");
  ASSERT_NE(inner, nullptr);
  // Even when the root navigator is asked for, the boundary ends the search at the nested one.
  // `place` has no boundary above it and a single navigator, so both settings give the same answer
  // there.
  EXPECT_EQ(ModalSheet::navigatorFor(inner, true), nested);
  EXPECT_EQ(ModalSheet::navigatorFor(inner, false), nested);
  EXPECT_EQ(ModalSheet::navigatorFor(named("place"), true), navigator);
  EXPECT_EQ(ModalSheet::navigatorFor(named("place"), false), navigator);
}

TEST_F(SheetViewTest, TheConfirmationDialogAnswersTrueOnlyWhenConfirmed) {
  open(QString());
  ConfirmationRequest request;
  request.title = QStringLiteral("Delete the project?");
  request.body = QStringLiteral("Its tickets and runs go with it.");
  request.confirmLabel = QStringLiteral("Delete");
  request.cancelLabel = QStringLiteral("Keep");
  request.confirmKey = QStringLiteral("confirm");
  request.cancelKey = QStringLiteral("cancel");
  const struct {
    // A null `press` stands for a tap on the barrier.
    const char* press;
    bool expected;
  } cases[] = {{"confirm", true}, {"cancel", false}, {nullptr, false}};
  for (const auto& c : cases) {
    std::optional<bool> answer;
    auto running = collect(ConfirmationDialog::show(named("place"), request), &answer);
    advance(300ms);
    if (c.press) {
      tap(center(named(c.press)));
    } else {
      tap(QPoint(200, 40));
    }
    // The outer check shows that the dialog was answered at all. A barrier tap counts as `false`
    // here and not as a missing value, unlike a plain sheet.
    ASSERT_TRUE(answer.has_value()) << (c.press ? c.press : "barrier");
    EXPECT_EQ(*answer, c.expected) << (c.press ? c.press : "barrier");
    advance(300ms);
    EXPECT_EQ(sheet(), nullptr);
  }

  bool noticed = false;
  // The same request is reused on purpose: a notice keeps `confirmKey` for its button but shows
  // "Done" in the normal text colour instead of the "Delete" label.
  auto notice = collectVoid(ConfirmationDialog::notice(named("place"), request), &noticed);
  advance(300ms);
  auto* done = named("confirm");
  auto* label =
      qobject_cast<QQuickItem*>(test::findNamed(done, QStringLiteral("quilm-action-sheet-label")));
  EXPECT_EQ(label->property("text").toString(), QStringLiteral("Done"));
  EXPECT_EQ(label->property("color").value<QColor>(), services->lightPalette().text());
  tap(center(done));
  EXPECT_TRUE(noticed);
}

// Two of the three options have icons, and `leadingIcons` keeps the slot free in the row without
// one. Choosing the first two only writes to the log and leaves the sheet open, while "remove" and
// the close button pop the route.
const char* const kActions = R"(
  property Component actions: Component {
    ActionSheet {
      title: "Project icon"
      description: "Shown in the sidebar and on the project's tickets."
      leadingIcons: true
      options: [
        { label: "Choose a glyph", icon: 0xe3ab, key: "glyph", onPressed: function() { frame.log = frame.log.concat(["glyph"]) } },
        { label: "Plain text", key: "text", onPressed: function() { frame.log = frame.log.concat(["text"]) } },
        { label: "Remove the icon", icon: 0xe872, destructive: true, key: "remove",
          onPressed: function() { ModalSheetDragScope.route.pop("remove") } }
      ]
      closeLabel: "Cancel"
      onClose: function() { ModalSheetDragScope.route.pop() }
    }
  })";

TEST_F(SheetViewTest, AnActionSheetLaysOutItsRowsAndKeepsItsFooterPinnedWhilePulledUp) {
  // Both themes run through the whole scenario on a new frame, so the log starts empty in both
  // rounds.
  for (const bool dark : {false, true}) {
    open(QString::fromLatin1(kActions), dark);
    const ThemePalette palette = dark ? services->darkPalette() : services->lightPalette();
    ModalSheetRoute* route = ModalSheet::open(named("place"), component("actions"), options());
    advance(300ms);
    auto* remove = named("remove");
    ASSERT_NE(remove, nullptr);
    EXPECT_DOUBLE_EQ(remove->height(), 56);
    auto* label = qobject_cast<QQuickItem*>(
        test::findNamed(remove, QStringLiteral("quilm-action-sheet-label")));
    // The destructive colour is compared with its alpha byte included, and it differs between the
    // two themes.
    EXPECT_EQ(label->property("color").value<QColor>().rgba(), dark ? 0xFFFF453Au : 0xFFFF3B30u);
    // Rows carry the icon slot, so their text starts at 20 + 44.
    EXPECT_DOUBLE_EQ(label->mapToItem(remove, QPointF(0, 0)).x(), 64);
    tap(center(named("text")));
    EXPECT_EQ(log(), QVariantList{QStringLiteral("text")});
    grab(dark ? QStringLiteral("sheet-action-dark") : QStringLiteral("sheet-action-light"));

    // Pulled up, the heading rises but the footer (rows and close button) stays put.
    auto* footer = named("quilm-action-sheet-footer");
    auto* heading = named("quilm-action-sheet-heading");
    // Both positions are taken at rest, as the reference for the pulled-up state.
    const double footerY = footer->mapToScene(QPointF(0, 0)).y();
    const double headingY = heading->mapToScene(QPointF(0, 0)).y();
    const QPoint handle = center(named("quilm-modal-sheet-handle"));
    drag(handle, handle + QPoint(0, -100), 10, 16, false);
    advance(16ms);
    const double lift = displacement();
    // By the rubber-band formula of the handle test, a pull of 100 lifts the sheet by about 46.6.
    // The bound of 40 makes sure the lift is large enough to tell a pinned footer from a moving
    // one.
    EXPECT_LT(lift, -40);
    EXPECT_NEAR(footer->mapToScene(QPointF(0, 0)).y(), footerY, 0.5);
    EXPECT_NEAR(heading->mapToScene(QPointF(0, 0)).y(), headingY + lift, 0.5);
    grab(dark ? QStringLiteral("sheet-pinned-footer-dark")
              : QStringLiteral("sheet-pinned-footer-light"));
    mouse(QEvent::MouseButtonRelease, handle + QPoint(0, -100));
    advance(600ms);

    std::optional<QVariant> popped;
    // The route was opened without a task to await, so the value is caught from its signal. This
    // is connected before the tap that pops it.
    QObject::connect(route, &ModalSheetRoute::popped,
                     [&popped](const QVariant& value, bool) { popped = value; });
    tap(center(remove));
    EXPECT_EQ(popped, QVariant(QStringLiteral("remove")));
    advance(300ms);
  }
}

// The body's `canScroll` is set by the test while the pointer is down, as a body that grows or
// shrinks under a press (a field giving up the keyboard) reports it.
const char* const kGrowingBody = R"(
  property Component growing: Component {
    ActionSheet {
      options: [{ label: "Keep", key: "keep",
                  onPressed: function() { frame.log = frame.log.concat(["keep"]) } }]
      closeLabel: "Close"
      onClose: function() { frame.log = frame.log.concat(["close"]) }
      body: Component { Item { objectName: "growing-body"; property bool canScroll: false } }
    }
  })";

TEST_F(SheetViewTest, APressOnAnActionSheetsFooterSurvivesTheSheetDecidingItScrolls) {
  open(QString::fromLatin1(kGrowingBody));
  ModalSheet::open(named("place"), component("growing"), options());
  advance(300ms);
  // Both buttons are pressed with the body changing in both directions, from fitting to scrolling
  // and back.
  const struct {
    const char* press;
    bool scrollsAtPress;
  } cases[] = {{"quilm-action-sheet-cancel", false},
               {"keep", true},
               {"quilm-action-sheet-cancel", true},
               {"keep", false}};
  // Grows along with the frame's log, which is not reset between cases, so the last comparison is
  // with "close,keep,close,keep". A lost or doubled press shows up at once.
  std::string expected;
  for (const auto& c : cases) {
    const std::string label = std::string(c.press) + (c.scrollsAtPress ? " scrolling" : " fitting");
    auto* body = named("growing-body");
    // Starts from the opposite value and lets it settle, so that the assignment after the press is
    // a real change.
    body->setProperty("canScroll", !c.scrollsAtPress);
    advance(50ms);
    auto* target = named(c.press);
    ASSERT_NE(target, nullptr) << label;
    auto* footer = named("quilm-action-sheet-footer");
    const QPoint point = center(target);
    // Through the window system's entry, with events delivered between press and release.
    QuickFixture::mouse(QEvent::MouseButtonPress, point);
    body->setProperty("canScroll", c.scrollsAtPress);
    advance(50ms);
    EXPECT_TRUE(target->property("pressed").toBool()) << label;
    // The button must not move from under the pointer, or the release would land beside it.
    EXPECT_NEAR(center(target).y(), point.y(), 0.5) << label;
    QuickFixture::mouse(QEvent::MouseButtonRelease, point);
    advance(300ms);
    expected += std::string(expected.empty() ? "" : ",") +
                (std::string(c.press) == "keep" ? "keep" : "close");
    EXPECT_EQ(root->property("log").toStringList().join(u',').toStdString(), expected) << label;
    // Compares the item itself and not its look: a footer built anew would have lost the press.
    EXPECT_EQ(named("quilm-action-sheet-footer"), footer) << label;
  }
}

TEST_F(SheetViewTest, TheTextFieldFloatsItsCaptionAndAsksForTheKeyboardOverThreeFrames) {
  for (const bool dark : {false, true}) {
    open(QStringLiteral(R"(
      Column {
        x: 20; y: 20; width: 360; spacing: 16
        TextField { objectName: "plain"; width: parent.width; label: "Name" ; hint: "  " }
        TextField { objectName: "hinted"; width: parent.width; label: "Name"; hint: "Your full name" }
        TextField { objectName: "filled"; width: parent.width; label: "E-mail"; text: "ada@example.com" }
        TextField { objectName: "error"; width: parent.width; label: "Code"; text: "12"; errorText: "The code has six digits." }
        TextField { objectName: "readOnly"; width: parent.width; label: "Branch"; text: "main"; readOnly: true }
        TextField { objectName: "disabled"; width: parent.width; label: "Host"; enabled: false }
        TextField { objectName: "bare"; width: parent.width; label: "Message"; hint: "Ask anything"; noDecoration: true }
        TextField { objectName: "lines"; width: parent.width; label: "Notes"; maxLines: 3; text: "One\nTwo" }
      })"),
         dark, 720);
    window()->requestActivate();
    // All fields use the same inner names, so a part is looked up within its field.
    const auto part = [this](const char* field, const char* name) {
      return qobject_cast<QQuickItem*>(test::findNamed(named(field), QString::fromLatin1(name)));
    };
    // The caption prefers the hint to the label, but a hint of blanks counts as none: "  " gives
    // "Name", while "Your full name" replaces it.
    EXPECT_EQ(part("plain", "quilm-text-field-caption")->property("text").toString(),
              QStringLiteral("Name"));
    EXPECT_EQ(part("hinted", "quilm-text-field-caption")->property("text").toString(),
              QStringLiteral("Your full name"));
    // Bare: the caption is a placeholder, with no border and no fill.
    EXPECT_FALSE(part("bare", "quilm-text-field-caption")->isVisible());
    EXPECT_TRUE(part("bare", "quilm-text-field-placeholder")->isVisible());
    auto* bareBox = part("bare", "quilm-text-field-box");
    EXPECT_EQ(bareBox->property("color").value<QColor>().alpha(), 0);
    // `border` is a grouped property, so it is read as an object whose `width` is then asked for.
    EXPECT_EQ(bareBox->property("border").value<QObject*>()->property("width").toInt(), 0);
    EXPECT_TRUE(part("error", "quilm-text-field-error")->isVisible());

    int requests = 0;
    const auto connection =
        QObject::connect(&services->media(), &MediaEnvironment::keyboardRequested,
                         [&requests](bool visible) { requests += visible ? 1 : 0; });
    auto* caption = part("plain", "quilm-text-field-caption");
    // Taken before the field gets focus. A smaller y afterwards means that the caption has moved
    // up.
    const double restingY = caption->y();
    part("plain", "quilm-text-field-input")->forceActiveFocus();
    advance(200ms);
    EXPECT_LT(caption->y(), restingY);  // floated up
    EXPECT_EQ(part("plain", "quilm-text-field-box")
                  ->property("border")
                  .value<QObject*>()
                  ->property("width")
                  .toInt(),
              2);
    // Once at the end of the frame, then after each of the next three frames.
    EXPECT_EQ(requests, 4);
    grab(dark ? QStringLiteral("field-states-dark") : QStringLiteral("field-states-light"));
    part("readOnly", "quilm-text-field-input")->forceActiveFocus();
    advance(200ms);
    // A read-only field can take the focus, but it adds no keyboard request to the four already
    // counted.
    EXPECT_EQ(requests, 4);
    // The lambda refers to `requests`, which ends with this round, while the media service lives
    // on into the next one.
    QObject::disconnect(connection);
  }
}

}  // namespace
}  // namespace trevix

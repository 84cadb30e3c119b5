/*
 * Tests the view models of the ticket screens together with the QML that draws them: the board and
 * its list, the row model, the settings sheet, the active ticket picker, the iteration card and
 * the scope that opens them. Most tests change data or send mouse events, move the test clock, and
 * then compare the items on screen with the view model's state. Several compare object pointers
 * before and after a change, because keeping an item or entry alive is part of what is tested.
 * Callbacks and futures are checked for answering once, also when their owner is destroyed.
 */
#include "ticket_board_view_fixture.h"

#include "models/rivu_run_handoff.h"
#include "shell/adapters/ticket_history_adapter.h"
#include "tickets/views/active_ticket_picker_view.h"
#include "tickets/views/ticket_board_section_view.h"
#include "tickets/views/ticket_card_list_model.h"
#include "tickets/views/ticket_iteration_view.h"
#include "tickets/views/ticket_settings_sheet_view.h"
#include "tickets/views/tickets_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using Section = RivuTicketBoardSection;

using test::BoardStack;
using test::TicketBoardViewTest;

TEST_F(TicketBoardViewTest, SectionsAreShownInDisplayOrder) {
  showBoard();
  EXPECT_EQ(sectionNames(), (std::vector<std::string>{"active", "queued", "planned"}));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-work-stage-active")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-work-stage-queued-title")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-work-job-job-w1")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-p1")));
  const QQuickItem* active = item(QStringLiteral("trevix-code-work-stage-active"));
  const QQuickItem* planned = item(QStringLiteral("trevix-code-work-stage-planned"));
  // Stops here if either heading is absent, since both are dereferenced next.
  ASSERT_TRUE(active && planned);
  // The names give the order in the view model; the scene positions show that the drawing follows
  // it.
  EXPECT_LT(active->mapToScene({0, 0}).y(), planned->mapToScene({0, 0}).y());
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-work-empty-state")));
  grab(QStringLiteral("ticket-board"));
}

TEST_F(TicketBoardViewTest, TheQueueAllConfirmationOpensAndCancels) {
  showBoard();
  click(QStringLiteral("trevix-code-queue-all-planned"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-queue-all-planned-confirmation")));
  // Asks item() and not shows(): while the confirmation is open, the button is gone from the scene
  // rather than hidden.
  EXPECT_FALSE(item(QStringLiteral("trevix-code-queue-all-planned")));
  click(QStringLiteral("trevix-code-queue-all-planned-confirmation-cancel"));
  EXPECT_FALSE(item(QStringLiteral("trevix-code-queue-all-planned-confirmation")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-queue-all-planned")));
}

TEST_F(TicketBoardViewTest, TheInlineDeletePillAsksThenCancels) {
  showBoard();
  // The delete button's name is a fixed prefix followed by the name of its card.
  click(QStringLiteral("trevix-code-card-delete-trevix-code-ticket-p1"));
  ASSERT_TRUE(stack.board);
  // The open question is kept in the list provider as the id of its ticket, so the pill on screen
  // follows from that id.
  EXPECT_EQ(view->listProvider()->pendingDeleteTicketId(), std::optional<std::string>("p1"));
  const QString card = QStringLiteral("trevix-code-ticket-p1");
  QQuickItem* pill = within(card, QStringLiteral("trevix-code-inline-delete-confirmation"));
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->isVisible());
  clickItem(within(card, QStringLiteral("trevix-code-inline-delete-cancel")));
  // Cancelling clears the id, and p1 stays on the board without a pending question.
  EXPECT_FALSE(view->listProvider()->pendingDeleteTicketId());
}

TEST_F(TicketBoardViewTest, TappingAPlannedCardOpensItsSettings) {
  showBoard();
  click(QStringLiteral("trevix-code-ticket-p1-body"));
  EXPECT_EQ(stack.edited, (std::vector<std::string>{"p1"}));
  // A working card is named after its job, job-w1, but the tap reports the ticket id w1, and it
  // opens the ticket instead of its settings.
  click(QStringLiteral("trevix-code-work-job-job-w1-body"));
  EXPECT_EQ(stack.opened, (std::vector<std::string>{"w1"}));
}

TEST_F(TicketBoardViewTest, TheBoardIsActiveWhileItShows) {
  QQuickItem* root = showBoard();
  EXPECT_TRUE(view->paneShown());
  auto* board = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("board")));
  ASSERT_NE(board, nullptr);
  // paneShown follows the visibility of the QML item, so hiding and showing that item has to be
  // enough to switch it both ways.
  board->setVisible(false);
  settle();
  EXPECT_FALSE(view->paneShown());
  board->setVisible(true);
  settle();
  EXPECT_TRUE(view->paneShown());
  EXPECT_TRUE(view->hasProject());
}

TEST_F(TicketBoardViewTest, OneCardsChangeRemakesNoOtherCard) {
  showBoard();
  // These pointers are compared after the updates: an equal pointer shows that the card was kept
  // and not built again.
  QQuickItem* working = item(QStringLiteral("trevix-code-work-job-job-w1"));
  QQuickItem* planned = item(QStringLiteral("trevix-code-ticket-p1"));
  ASSERT_TRUE(working && planned);

  // A second planned ticket arrives after the first, then moves before it.
  stack.gateway->board->put("p2", Section::planned, 2);
  stack.gateway->board->publish();
  settle();
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-ticket-p2")));
  EXPECT_EQ(item(QStringLiteral("trevix-code-work-job-job-w1")), working);
  TicketCardListModel& rows = view->rowModel();
  const int plannedRow = view->firstRowOf(QStringLiteral("planned"));
  ASSERT_GE(plannedRow, 0);
  // The entry of p1, which holds the first planned row before the move.
  QObject* first = rows.entryAt(plannedRow);
  // Position 0 puts p2 ahead of p1. The first planned row keeps its number, p2 takes it, and p1
  // moves one row down with the same entry object.
  stack.gateway->board->put("p2", Section::planned, 0);
  stack.gateway->board->publish();
  settle();
  EXPECT_EQ(view->firstRowOf(QStringLiteral("planned")), plannedRow);
  EXPECT_EQ(rows.entryAt(plannedRow + 1), first);
  EXPECT_EQ(rows.entryAt(plannedRow)->property("key"), QStringLiteral("trevix-code-ticket-p2"));
  const QQuickItem* p1 = item(QStringLiteral("trevix-code-ticket-p1"));
  const QQuickItem* p2 = item(QStringLiteral("trevix-code-ticket-p2"));
  ASSERT_TRUE(p1 && p2);
  // The drawn order has to follow the model: p2 now stands above p1.
  EXPECT_LT(p2->mapToScene({0, 0}).y(), p1->mapToScene({0, 0}).y());
  EXPECT_EQ(item(QStringLiteral("trevix-code-work-job-job-w1")), working);
}

// The card places under `item` that stand in the window's height, and how many of them have
// made their card.
void placesInView(const QQuickItem* item, double height, int& places, int& made) {
  // Only card places carry a `made` property; for other items the variant is invalid and they
  // aren't counted.
  const QVariant isMade = item->property("made");
  if (isMade.isValid()) {
    const double top = item->mapToScene({0, 0}).y();
    // A place that is partly in view counts. With a height of 400, a top at 390 counts and a top
    // at 400 doesn't, and neither does a place whose lower edge is at 0.
    if (top < height && top + item->height() > 0) {
      ++places;
      if (isMade.toBool()) ++made;
    }
  }
  // The counters are added to and never reset here, so callers set both to zero before a new
  // count.
  for (const QQuickItem* child : item->childItems()) placesInView(child, height, places, made);
}

// Whether the rows that the board's list holds cover its viewport without a gap: the list's
// delegates in view, in row order, each loaded, from the first row or above the viewport's top to
// the last row or below its bottom.
::testing::AssertionResult viewIsComplete(QQuickItem* list) {
  auto* content = list->property("contentItem").value<QQuickItem*>();
  // Rows are placed in the list's content coordinates, so the viewport runs from contentY to
  // contentY plus the list's height.
  const double top = list->property("contentY").toDouble();
  const double bottom = top + list->height();
  const int rows = list->property("count").toInt();
  std::map<int, const QQuickItem*> shown;
  for (const QQuickItem* child : content->childItems()) {
    // The content item can hold children that aren't rows; the reorderIndex property tells the row
    // delegates from them.
    if (!child->property("reorderIndex").isValid() || !child->isVisible()) continue;
    // Rows that merely touch an edge are outside: one ending exactly at the top or starting
    // exactly at the bottom is skipped.
    if (child->y() + child->height() <= top || child->y() >= bottom) continue;
    // The delegate exists before its content does, so a row in view without an `item` would be
    // drawn as an empty space.
    if (!child->property("item").value<QQuickItem*>()) {
      return ::testing::AssertionFailure()
             << "row " << child->property("index").toInt() << " in view is not loaded";
    }
    // The map sorts by row number, because the order of the child items needn't be the order of
    // the rows.
    shown.emplace(child->property("index").toInt(), child);
  }
  if (shown.empty()) return ::testing::AssertionFailure() << "no row in view";
  // Row numbers must follow one another from the first one shown. With rows 3, 4 and 6 in view,
  // the check stops at 6 and reports row 5.
  int expected = shown.begin()->first;
  for (const auto& [index, row] : shown) {
    if (index != expected) return ::testing::AssertionFailure() << "row " << expected << " missing";
    ++expected;
  }
  const QQuickItem* first = shown.begin()->second;
  const QQuickItem* last = shown.rbegin()->second;
  const auto* header = list->property("headerItem").value<QQuickItem*>();
  // A header fills the space above the first rows, so a row may start at the header's lower edge.
  // Without a header, the viewport's top is the limit.
  const double above = header ? header->y() + header->height() : top;
  // Row 0 may start lower, as nothing comes before it. For the others half a pixel is tolerated:
  // with a limit of 100, a start at 100.4 passes and one at 101 is a gap.
  if (shown.begin()->first > 0 && first->y() > std::max(top, above) + 0.5) {
    return ::testing::AssertionFailure() << "a gap above row " << shown.begin()->first;
  }
  // The same at the lower edge: with the bottom at 1000, a last row that ends at 999 leaves a gap
  // unless it is the list's final row.
  if (shown.rbegin()->first < rows - 1 && last->y() + last->height() < bottom - 0.5) {
    return ::testing::AssertionFailure() << "a gap below row " << shown.rbegin()->first;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(TicketBoardViewTest, CardsAreMadeAsTheyComeNearTheViewport) {
  QQuickItem* root = showBoard(400);
  for (int i = 2; i <= 16; ++i) {
    stack.gateway->board->put("p" + std::to_string(i), Section::planned, i);
  }
  stack.gateway->board->publish();
  settle();
  ASSERT_EQ(view->cardKeys(Section::planned).size(), 16u);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-work-job-job-w1")));
  // The model has all 16 cards, but the last is far below a viewport 400 high, so it has no item
  // yet.
  EXPECT_EQ(item(QStringLiteral("trevix-code-ticket-p16")), nullptr);
  int places = 0;
  int made = 0;
  placesInView(root, 400, places, made);
  // Without this, a page that shows no places at all would pass the comparison below with 0 equal
  // to 0.
  EXPECT_GT(places, 0);
  EXPECT_EQ(made, places);
  auto* board = item(QStringLiteral("board"));
  ASSERT_NE(board, nullptr);
  EXPECT_TRUE(viewIsComplete(board));

  // Down a screen and a half by small scrolls, as a reader does: the view stays complete.
  const double start = board->property("contentY").toDouble();
  // Ten steps of 60 make 600, which is one and a half times the height of 400. Each step settles,
  // so rows are made and released along the way.
  for (int step = 1; step <= 10; ++step) {
    board->setProperty("contentY", start + step * 60);
    settle();
    EXPECT_TRUE(viewIsComplete(board)) << "after scrolling " << step * 60;
  }

  // To the bottom (again once the rows made there have their heights): every row in view is
  // there, the last one among them.
  for (int pass = 0; pass < 2; ++pass) {
    QMetaObject::invokeMethod(board, "positionViewAtEnd");
    settle();
  }
  const QQuickItem* last = item(QStringLiteral("trevix-code-ticket-p16"));
  ASSERT_NE(last, nullptr);
  const double bottom = last->mapToScene({0, last->height()}).y();
  // The last card has to end at the window's bottom, with at most 60 left below it and one pixel
  // allowed for rounding.
  EXPECT_LE(bottom, 400.0 + 1);
  EXPECT_GE(bottom, 400.0 - 60);
  places = 0;
  made = 0;
  placesInView(root, 400, places, made);
  EXPECT_GT(places, 1);
  EXPECT_EQ(made, places);
  EXPECT_TRUE(viewIsComplete(board));
  // The cards far above the viewport are let go: what is made follows what is shown.
  EXPECT_EQ(item(QStringLiteral("trevix-code-work-job-job-w1")), nullptr);
}

// The drag area of a reorderable section, found by its list's key.
QQuickItem* reorderArea(QQuickItem* board, const QString& keyPrefix) {
  for (QQuickItem* child : board->findChildren<QQuickItem*>()) {
    // The name goes on after the prefix, so it is matched by its start, and the `dragging`
    // property tells the drag area from other items with such a name. The result is null when
    // there is none.
    if (child->objectName().startsWith(keyPrefix) && child->property("dragging").isValid()) {
      return child;
    }
  }
  return nullptr;
}

TEST_F(TicketBoardViewTest, APlannedCardHeldPastTheBottomScrollsTheListAndLandsWhereDropped) {
  showBoard(400);
  for (int i = 2; i <= 16; ++i) {
    stack.gateway->board->put("p" + std::to_string(i), Section::planned, i);
  }
  stack.gateway->board->publish();
  settle();
  auto* board = item(QStringLiteral("board"));
  ASSERT_NE(board, nullptr);
  QQuickItem* area = reorderArea(board, QStringLiteral("trevix-code-planned-reorder-list-"));
  ASSERT_NE(area, nullptr);
  const int plannedRow = view->firstRowOf(QStringLiteral("planned"));
  // Mode 0 is ListView.Beginning, which puts the first planned row at the top of the viewport.
  QMetaObject::invokeMethod(board, "positionViewAtIndex", Q_ARG(int, plannedRow), Q_ARG(int, 0));
  settle();
  const double scrolledTo = board->property("contentY").toDouble();
  QQuickItem* card = item(QStringLiteral("trevix-code-ticket-p1"));
  ASSERT_NE(card, nullptr);
  // Grabs the card 20 below its upper edge, so the point stays within the card whatever its
  // height.
  const QPoint grabbed = card->mapToScene({card->width() / 2, 20}).toPoint();
  mouse(QEvent::MouseButtonPress, grabbed);
  // One second without moving is long enough to count as a long press, which starts the drag with
  // p1 at index 0 of its section.
  advance(1000ms);
  ASSERT_TRUE(area->property("dragging").toBool());
  EXPECT_EQ(area->property("dragIndex").toInt(), 0);

  // Held at the bottom edge: the list scrolls on, the held card stays made and follows.
  const QPoint held(grabbed.x(), 395);
  for (int step = 1; step <= 10; ++step) {
    // Moves in ten equal parts, so the drag area sees a path rather than a jump. The path ends at
    // 395, just inside the lower edge of the 400 high window.
    mouse(QEvent::MouseMove, grabbed + (held - grabbed) * step / 10);
  }
  // Twenty frames of 50 ms are one second in which the pointer stays still, so the scrolling
  // measured next comes from holding the card at the edge.
  for (int frame = 0; frame < 20; ++frame) advance(50ms);
  EXPECT_GT(board->property("contentY").toDouble(), scrolledTo + 300);
  // p1's own row has been scrolled away by now. The same pointer shows that the held card is not
  // released with it, as that would end the drag.
  EXPECT_EQ(item(QStringLiteral("trevix-code-ticket-p1")), card);
  EXPECT_TRUE(viewIsComplete(board));
  // Read before the release, because the drop ends the drag that this index belongs to.
  const int target = area->property("targetIndex").toInt();
  EXPECT_GT(target, 3);

  mouse(QEvent::MouseButtonRelease, held);
  settle();
  EXPECT_FALSE(area->property("dragging").toBool());
  const std::vector<QString> keys = view->cardKeys(Section::planned);
  ASSERT_EQ(keys.size(), 16u);
  // The target is used as an index next, so it must lie within the 16 keys.
  ASSERT_LT(static_cast<std::size_t>(target), keys.size());
  EXPECT_EQ(keys[static_cast<std::size_t>(target)], QStringLiteral("trevix-code-ticket-p1"));
  // p1 has left the front, so p2 moves up to the first place.
  EXPECT_EQ(keys[0], QStringLiteral("trevix-code-ticket-p2"));
  EXPECT_TRUE(stack.edited.empty()) << "the long press took the tap";
}

// Whether an item under `item` shows `text`.
bool showsText(const QQuickItem* item, const QString& text) {
  // The text can be in either property, depending on the type of item. A hidden item doesn't
  // match, and its children don't either, because visibility in Qt Quick includes that of the
  // parents.
  if (item->isVisible() &&
      (item->property("value").toString() == text || item->property("text").toString() == text)) {
    return true;
  }
  const QList<QQuickItem*> children = item->childItems();
  return std::any_of(children.begin(), children.end(),
                     [&text](const QQuickItem* child) { return showsText(child, text); });
}

TEST_F(TicketBoardViewTest, WhatIsInViewIsCompleteAtEitherEndAfterChangesOutOfView) {
  QQuickItem* root = showBoard(400);
  for (int i = 2; i <= 16; ++i) {
    stack.gateway->board->put("p" + std::to_string(i), Section::planned, i);
  }
  stack.gateway->board->publish();
  settle();
  // Makes sure that p16 has no card yet; otherwise the change below would not happen out of view.
  ASSERT_EQ(item(QStringLiteral("trevix-code-ticket-p16")), nullptr);
  // The last card changes while no place shows it.
  stack.gateway->board->retitle("p16", "Renamed while out of view");
  stack.gateway->board->publish();
  settle();

  auto* board = item(QStringLiteral("board"));
  ASSERT_NE(board, nullptr);
  const auto placesAllMade = [&] {
    int places = 0;
    int made = 0;
    placesInView(root, 400, places, made);
    // Asks for at least one place, so that an empty view doesn't count as complete.
    return places > 0 && made == places && viewIsComplete(board);
  };
  const auto jump = [&](bool toEnd) {
    // Two passes, because the first one works with estimated heights for rows that haven't been
    // made yet.
    for (int pass = 0; pass < 2; ++pass) {
      QMetaObject::invokeMethod(board, toEnd ? "positionViewAtEnd" : "positionViewAtBeginning");
      settle();
    }
  };
  jump(true);
  const QQuickItem* last = item(QStringLiteral("trevix-code-ticket-p16"));
  ASSERT_NE(last, nullptr);
  // The card is made after the retitling, so it must take the text from the current data and not
  // from what was known when the row was added.
  EXPECT_TRUE(showsText(last, QStringLiteral("Renamed while out of view")));
  EXPECT_TRUE(placesAllMade());

  // Back at the top after a change there: the first cards show, each with its latest text.
  stack.gateway->board->retitle("p1", "Renamed at the top");
  stack.gateway->board->publish();
  settle();
  jump(false);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-work-job-job-w1")));
  const QQuickItem* first = item(QStringLiteral("trevix-code-ticket-p1"));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(showsText(first, QStringLiteral("Renamed at the top")));
  EXPECT_TRUE(placesAllMade());
}

TEST_F(TicketBoardViewTest, ARowReleasedBeforeItsMeasurementLeavesNothingToRun) {
  showBoard(400);
  for (int i = 2; i <= 16; ++i) {
    stack.gateway->board->put("p" + std::to_string(i), Section::planned, i);
  }
  stack.gateway->board->publish();
  settle();
  auto* board = item(QStringLiteral("board"));
  ASSERT_NE(board, nullptr);
  // Each jump makes the rows at its end, whose page boundary measures itself once the event
  // loop turns, and releases the others at once, before their measurements ran.
  for (int pass = 0; pass < 3; ++pass) {
    // Nothing between the two calls lets the event loop run, so the measurements are still waiting
    // when their rows are released.
    QMetaObject::invokeMethod(board, "positionViewAtEnd");
    QMetaObject::invokeMethod(board, "positionViewAtBeginning");
  }
  settle();
  // A late measurement on a released row would show up here as a QML warning, even though the
  // board may look right.
  EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join(QLatin1Char('\n')).toStdString();
}

// One update of the row model: the keys before and after, the keys whose title differs afterwards,
// and a limit on moves where one applies.
struct RowDiffCase {
  const char* name;
  std::vector<const char*> before;
  std::vector<const char*> after;
  // Keys whose card text changes.
  std::vector<const char*> changed;
  // How many moves the model may report at most; -1: not counted.
  int moves = -1;
};

TEST(TicketCardListModelTest, UpdatesKeepEveryEntryWhoseKeyStays) {
  // The last three cases limit the moves to one. Taking b from row 1 to row 5 could also be done
  // by moving c, d, e and f up one by one, which gives the same order in four moves and disturbs
  // four rows that should stay still.
  const std::vector<RowDiffCase> cases = {
      {"a change", {"a", "b", "c"}, {"a", "b", "c"}, {"b"}},
      {"an insertion", {"a", "c"}, {"a", "b", "c"}, {}},
      {"a removal", {"a", "b", "c"}, {"a", "c"}, {}},
      {"a move down", {"a", "b", "c", "d"}, {"b", "c", "a", "d"}, {"a"}},
      {"a move up", {"a", "b", "c", "d"}, {"d", "a", "b", "c"}, {}},
      {"a reversal", {"a", "b", "c"}, {"c", "b", "a"}, {}},
      {"all new", {"a", "b"}, {"x", "y", "z"}, {}},
      {"emptied", {"a", "b"}, {}, {}},
      {"a repeated key", {"a", "a", "b"}, {"b", "a"}, {}},
      {"one row far down",
       {"a", "b", "c", "d", "e", "f", "g"},
       {"a", "c", "d", "e", "f", "b", "g"},
       {},
       1},
      {"one row far up",
       {"a", "b", "c", "d", "e", "f", "g"},
       {"a", "f", "b", "c", "d", "e", "g"},
       {},
       1},
      {"one row to the end", {"a", "b", "c", "d", "e"}, {"a", "c", "d", "e", "b"}, {"b"}, 1},
  };
  // Builds rows whose title is the key, with "changed " in front for the listed keys. Either way
  // the title ends with the key, which the loop below relies on.
  auto rowsOf = [](const std::vector<const char*>& keys, const std::vector<const char*>& changed) {
    std::vector<TicketCardListModel::Row> rows;
    for (const char* key : keys) {
      // Compares the characters, since two equal literals needn't share an address.
      const bool changes = std::find_if(changed.begin(), changed.end(), [key](const char* c) {
                             return std::string(c) == key;
                           }) != changed.end();
      const QString title =
          QString::fromLatin1(changes ? "changed " : "") + QString::fromLatin1(key);
      rows.push_back({QString::fromLatin1(key), QVariantMap{{QStringLiteral("title"), title}}});
    }
    return rows;
  };
  for (const RowDiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    TicketCardListModel model;
    model.update(rowsOf(c.before, {}));
    // The entry first shown for each key, and which cards said they changed.
    std::map<QString, QObject*> entries;
    std::vector<QString> notified;
    // Runs from the last row to the first, so that for a repeated key the entry of its first row
    // is written last and stays in the map. For a, a, b that is the entry of row 0.
    for (int i = model.count() - 1; i >= 0; --i) {
      auto* entry = qobject_cast<TicketCardEntry*>(model.entryAt(i));
      entries[entry->key()] = entry;
      // Connected after the first update, so the filling of the model isn't counted. The entry is
      // also the context object, which ends the connection when the entry is deleted.
      QObject::connect(entry, &TicketCardEntry::cardChanged, entry,
                       [&notified, entry] { notified.push_back(entry->key()); });
    }
    // Taken between the two updates, as the value to compare with at the end.
    const int revision = model.structureRevision();
    int moves = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, &model, [&moves] { ++moves; });
    model.update(rowsOf(c.after, c.changed));
    if (c.moves >= 0) EXPECT_LE(moves, c.moves);

    ASSERT_EQ(model.count(), static_cast<int>(c.after.size()));
    for (int i = 0; i < model.count(); ++i) {
      const QString key = QString::fromLatin1(c.after[static_cast<std::size_t>(i)]);
      auto* entry = qobject_cast<TicketCardEntry*>(model.entryAt(i));
      EXPECT_EQ(entry->key(), key);
      EXPECT_EQ(model.data(model.index(i), TicketCardListModel::KeyRole).toString(), key);
      EXPECT_TRUE(entry->card().value(QStringLiteral("title")).toString().endsWith(key));
      // A key that stood twice before is left out of the pointer check, because either of its two
      // entries may be the one that stays.
      const bool repeated = std::count_if(c.before.begin(), c.before.end(), [&key](const char* k) {
                              return key == QLatin1String(k);
                            }) > 1;
      if (entries.contains(key) && !repeated) EXPECT_EQ(entry, entries[key]) << key.toStdString();
    }
    std::vector<QString> expected;
    for (const char* key : c.changed) expected.push_back(QString::fromLatin1(key));
    // Exactly the cards with a new title may report a change. In the case "a move up" d changes
    // its row but not its title, so nothing is reported.
    EXPECT_EQ(notified, expected);
    // The overload with four iterators also compares the lengths, so a shortened list isn't taken
    // for an equal one.
    const bool sameKeys =
        std::equal(c.before.begin(), c.before.end(), c.after.begin(), c.after.end(),
                   [](const char* a, const char* b) { return std::string_view(a) == b; });
    // The revision changes exactly when the sequence of keys does. Of these cases "a change" is
    // the one that keeps its sequence, so there the revision must stay as it was.
    EXPECT_EQ(model.structureRevision() != revision, !sameKeys);
  }
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

// Runs the settings sheet's view model alone or inside a real modal sheet, and collects what it
// saves.
class TicketSettingsSheetViewTest : public test::QuickFixture {
 protected:
  TicketSettingsSheetViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  TicketSettingsSheetView* makeSheet(RivuTicketStatus status = RivuTicketStatus::planned) {
    RivuTicket ticket = board_test::ticket("t1", status);
    ticket.title = "Old title";
    // The sheet has no parent, so the caller owns it and must delete it or give it one. Its
    // destructor can still save edits through this callback into `saved`, so a sheet with unsaved
    // edits has to be destroyed while the fixture lives.
    auto* sheet = new TicketSettingsSheetView(
        ticket,
        {.ticketById = [](const std::string&) { return std::optional<RivuTicket>(); },
         .applyTicketEdits = [this](RivuTicket edited) { saved.push_back(edited); },
         .ticketLabel = "RIVU-1",
         .backendInUse = "claude"},
        std::make_shared<AppStringResolver>());
    return sheet;
  }

  // Opens the sheet as the board does: a modal sheet on the root navigator.
  QQuickItem* openSheet(TicketSettingsSheetView* sheet) {
    // Set before the page is shown, because openSheet hands `testSheet` to the sheet it opens.
    engine->rootContext()->setContextProperty(QStringLiteral("testSheet"), sheet);
    QQuickItem* root = show(test::settingsSheetHost(false), 420, 800);
    QObject* host = test::findNamed(root, QStringLiteral("host"));
    // The function returns a value, so ASSERT_NE can't be used here: it leaves with a plain
    // return.
    EXPECT_NE(host, nullptr);
    QMetaObject::invokeMethod(host, "openSheet");
    advance(500ms);
    return root;
  }

  // The tickets given to applyTicketEdits, in order; the size tells how often a save took place.
  std::vector<RivuTicket> saved;
};

TEST_F(TicketSettingsSheetViewTest, ClosingWithoutEditsSavesNothing) {
  std::unique_ptr<TicketSettingsSheetView> sheet(makeSheet());
  // Both ways of saving are tried, apply() here and the destructor next, and neither may report a
  // ticket without edits.
  sheet->apply();
  sheet.reset();
  EXPECT_TRUE(saved.empty());
}

TEST_F(TicketSettingsSheetViewTest, EditsAreSavedOnceByTheCloseButtonOrTheTeardown) {
  std::unique_ptr<TicketSettingsSheetView> sheet(makeSheet());
  sheet->setTitle(QStringLiteral("New title"));
  sheet->changeWorkTier(QStringLiteral("complex"));
  sheet->apply();  // the close button
  sheet.reset();   // the sheet taken down afterwards
  // Both edits arrive in one saved ticket, and the teardown after apply() adds no second one. The
  // work tier ends up in workerModel.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].title, "New title");
  EXPECT_EQ(saved[0].workerModel, "complex");

  saved.clear();
  // A new sheet starts without the applied state of the last one, so it can save again.
  sheet.reset(makeSheet());
  sheet->setDescription(QStringLiteral("Dragged away"));
  sheet.reset();  // dragged down or the barrier: only the teardown
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].description, "Dragged away");
}

TEST_F(TicketSettingsSheetViewTest, AStartedTicketKeepsItsBackend) {
  std::unique_ptr<TicketSettingsSheetView> sheet(makeSheet(RivuTicketStatus::working));
  EXPECT_FALSE(sheet->backendChoiceEnabled());
  // The backend shown is the one in use, passed to the sheet as backendInUse.
  EXPECT_EQ(sheet->agentBackend(), QStringLiteral("claude"));
  // The change is refused by the view model itself, so a started ticket keeps its backend even if
  // a control were to call this.
  sheet->changeAgentBackend(QStringLiteral("codex"));
  EXPECT_EQ(sheet->agentBackend(), QStringLiteral("claude"));
}

TEST_F(TicketSettingsSheetViewTest, TheSheetShowsAndItsCloseButtonSavesOnce) {
  TicketSettingsSheetView* sheet = makeSheet();
  // No unique_ptr holds the sheet in this test, so the engine becomes its owner and it can still
  // be asked after the popup has closed.
  sheet->setParent(engine.get());
  openSheet(sheet);
  QQuickItem* title = qobject_cast<QQuickItem*>(test::findNamed(
      window()->contentItem(), QStringLiteral("trevix-code-ticket-settings-title")));
  // If the search from the content item finds no title, it is repeated from each object below it,
  // which also reaches into a popup's own objects.
  if (!title) {
    for (QObject* popup : window()->contentItem()->findChildren<QObject*>()) {
      if (auto* found =
              test::findNamed(popup, QStringLiteral("trevix-code-ticket-settings-title"))) {
        title = qobject_cast<QQuickItem*>(found);
        break;
      }
    }
  }
  ASSERT_NE(title, nullptr);
  // Without an edit there would be nothing to save, and the count at the end would be 0.
  sheet->setTitle(QStringLiteral("Edited"));
  grab(QStringLiteral("ticket-settings-sheet"));
  QObject* close =
      test::findNamed(window()->contentItem(), QStringLiteral("trevix-code-ticket-settings-close"));
  ASSERT_NE(close, nullptr);
  auto* closeItem = qobject_cast<QQuickItem*>(close);
  const QPointF centre =
      closeItem->mapToScene(QPointF(closeItem->width() / 2, closeItem->height() / 2));
  mouse(QEvent::MouseButtonPress, centre.toPoint());
  mouse(QEvent::MouseButtonRelease, centre.toPoint());
  // Leaves time for the sheet to close and be taken down. One saved ticket then shows that the
  // button and the closing don't both save.
  advance(800ms);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_TRUE(sheet->applied());
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

std::vector<ActiveTicketCandidate> pickerCandidates() {
  return {{.ticket = board_test::ticket("a", RivuTicketStatus::working),
           .job = board_test::job("ja", "a", RivuJobStatus::working)},
          {.ticket = board_test::ticket("b", RivuTicketStatus::working),
           .job = board_test::job("jb", "b", RivuJobStatus::working)}};
}

std::string pickerLabel(const ActiveTicketCandidate& c) {
  // The number is the same for both candidates, so the labels differ by title alone.
  return "RIVU-1 " + c.ticket.title;
}

TEST(ActiveTicketPickerViewTest, AChoiceAnswersWithItsCandidate) {
  ActiveTicketPickerView picker(pickerCandidates(), pickerLabel,
                                std::make_shared<AppStringResolver>());
  EXPECT_EQ(picker.labels(),
            (QStringList{QStringLiteral("RIVU-1 Ticket a"), QStringLiteral("RIVU-1 Ticket b")}));
  EXPECT_EQ(picker.title(), QStringLiteral("Choose active ticket"));
  // Choices count from 0, so this is the second candidate, the one with job jb.
  picker.choose(1);
  picker.dismiss();  // the sheet closing after the choice changes nothing
  // runTask takes a coroutine task, so the future is wrapped in one. It is passed by value and
  // therefore lives in the coroutine's frame while it is awaited.
  auto awaitResult = [](Future<std::optional<ActiveTicketCandidate>> f)
      -> QCoro::Task<std::optional<ActiveTicketCandidate>> { co_return co_await f; };
  const auto chosen = test::runTask(awaitResult(picker.result()));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->job.id, "jb");
}

TEST(ActiveTicketPickerViewTest, ClosingWithoutAChoiceAnswersNone) {
  auto awaitResult = [](Future<std::optional<ActiveTicketCandidate>> f)
      -> QCoro::Task<std::optional<ActiveTicketCandidate>> { co_return co_await f; };
  // Declared outside the block, because the future has to give its answer after the picker is
  // gone.
  Future<std::optional<ActiveTicketCandidate>> dismissed;
  {
    ActiveTicketPickerView picker(pickerCandidates(), pickerLabel,
                                  std::make_shared<AppStringResolver>());
    // The picker has indexes 0 and 1. An ignored choice must leave the question open, so that
    // dismiss() can still answer it with none.
    picker.choose(7);  // out of range: ignored
    dismissed = picker.result();
    picker.dismiss();
  }
  EXPECT_FALSE(test::runTask(awaitResult(dismissed)));
  Future<std::optional<ActiveTicketCandidate>> destroyed;
  {
    ActiveTicketPickerView picker(pickerCandidates(), pickerLabel,
                                  std::make_shared<AppStringResolver>());
    // Nothing is chosen or dismissed here, so the picker's destructor has to give the answer;
    // otherwise the one who waits would never go on.
    destroyed = picker.result();
  }
  EXPECT_FALSE(test::runTask(awaitResult(destroyed)));
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

// Shows one iteration card at a time and notes which previews it asks to open.
class TicketIterationViewTest : public test::QuickFixture {
 protected:
  TicketIterationViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  void SetUp() override { services->setAnimationsDisabled(true); }

  TicketIterationView* iterationView(RivuReviewItem item, bool collapsed) {
    // Every call makes another view and puts it into `testIteration`, so showIteration() draws the
    // one made last and has to be called after this. The single encoded summary gives two session
    // lines, its work and its outcome.
    auto* view = new TicketIterationView(
        {.item = std::move(item),
         .iterationNumber = 2,
         .collapsed = collapsed,
         .sessionSummaries = {RivuRunHandoff::encodeWorkerSummary("Outcome", "Did the work")},
         .openPreview = [this](const RivuReviewItem& r) { previews.push_back(r.id); }},
        std::make_shared<AppStringResolver>(), engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testIteration"), view);
    return view;
  }
  QQuickItem* showIteration() {
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixTickets
      AppTheme {
        palette: Quilm.lightPalette
        TicketIterationCard { width: 380; iteration: testIteration }
      })"),
                            400, 400);
    advance(50ms);
    return root;
  }
  // Counts through the visual tree: a Repeater's items are not its object children.
  int visibleNamed(QQuickItem* root, const QString& name) {
    // The root counts too if it has the name. Hidden items don't, so rows of a collapsed card give
    // 0 even if they exist.
    int count = root->objectName() == name && root->isVisible() ? 1 : 0;
    for (QQuickItem* child : root->childItems()) count += visibleNamed(child, name);
    return count;
  }
  void press(QQuickItem* root, const QString& name) {
    auto* target = qobject_cast<QQuickItem*>(test::findNamed(root, name));
    ASSERT_NE(target, nullptr);
    const QPoint at =
        target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    // Lets the effects of the click, such as the turn of the chevron, finish on the test clock.
    advance(250ms);
  }
  // The ids of the iterations whose preview was opened, in order.
  std::vector<std::string> previews;
};

TEST_F(TicketIterationViewTest, ToggleExpandsTheSnapshotRowAndTurnsTheChevron) {
  RivuReviewItem item = board_test::record("r1", "t1", "2026-12-16T10:00:00.000Z");
  item.summary = "Added search";
  TicketIterationView* view = iterationView(item, true);
  QQuickItem* root = showIteration();
  EXPECT_EQ(view->iterationLabel(), QStringLiteral("Iteration 2"));
  EXPECT_EQ(view->toggleLabel(), QStringLiteral("Show Iteration 2"));
  EXPECT_EQ(visibleNamed(root, QStringLiteral("trevix-code-ticket-iteration-session-line")), 0);
  press(root, QStringLiteral("trevix-code-ticket-iteration-toggle"));
  EXPECT_TRUE(view->expanded());
  EXPECT_EQ(view->toggleLabel(), QStringLiteral("Hide Iteration 2"));
  // The one session summary becomes two lines once the card is open; while it was collapsed, the
  // count was 0.
  EXPECT_EQ(visibleNamed(root, QStringLiteral("trevix-code-ticket-iteration-session-line")), 2);
  auto* chevron = qobject_cast<QQuickItem*>(
      test::findNamed(root, QStringLiteral("trevix-code-ticket-iteration-chevron")));
  ASSERT_NE(chevron, nullptr);
  // Half a turn: the chevron that pointed one way while collapsed now points the other way.
  EXPECT_DOUBLE_EQ(chevron->rotation(), 180);
}

TEST_F(TicketIterationViewTest, OnlyAnAddressedPreviewOpens) {
  RivuReviewItem captured = board_test::record("r1", "t1", "2026-12-16T10:00:00.000Z");
  // The item has a screenshot but no address to open, so openPreview() must not call the callback.
  captured.screenshots = {RivuScreenshot{}};
  captured.archiveStatus = "cancelled";
  TicketIterationView* view = iterationView(captured, false);
  EXPECT_EQ(view->deliveryText(), QStringLiteral("This iteration was cancelled."));
  view->openPreview();
  EXPECT_TRUE(previews.empty());

  RivuReviewItem deployed = captured;
  deployed.deployUrl = "https://preview.example/1";
  // The card is collapsed this time, so its preview button has to work without expanding it first.
  view = iterationView(deployed, true);
  QQuickItem* root = showIteration();
  press(root, QStringLiteral("trevix-code-ticket-iteration-preview"));
  EXPECT_EQ(previews, (std::vector<std::string>{"r1"}));
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

// Settings access that knows no ticket and no project, so reading a ticket through it finds
// nothing. It keeps the edits it is given in `applied`.
class ScopeSettingsAccess final : public TicketSettingsAccess {
 public:
  std::optional<RivuTicket> ticketById(std::string) const override { return std::nullopt; }
  bool isApplyingTicketEdits(std::string) const override { return applying; }
  QCoro::Task<void> applyTicketEdits(RivuTicket ticket) override {
    applied.push_back(std::move(ticket));
    // Finishes without suspending, so the edit is already in `applied` when the caller goes on.
    co_return;
  }
  std::optional<RivuProject> projectForId(std::string) const override { return std::nullopt; }
  std::vector<std::string> unavailableAgentBackends() override { return {}; }
  RivuTicketWorkProfile ticketWorkProfile() const override { return {}; }
  Listenable& changes() const override { return m_changes; }

  bool applying = false;
  std::vector<RivuTicket> applied;

 private:
  // Mutable because changes() is const but hands out a reference that can be modified.
  mutable Listenable m_changes;
};

TEST_F(TicketBoardViewTest, TheScopeOffersARetryWhileTheTicketCannotBeRead) {
  auto settings = std::make_shared<ScopeSettingsAccess>();
  // The provider knows p1 while the settings access finds no ticket at all, and this difference is
  // what leads to the offer to retry.
  auto* scope = new TicketsScope({.tickets = stack.provider,
                                  .navigation = stack.ticketNavigation,
                                  .settings = settings,
                                  .settingsLabel = [](const RivuTicket&) { return "RIVU-1"; },
                                  .clock = &stack.clock,
                                  .resolver = std::make_shared<AppStringResolver>()},
                                 engine.get());
  std::vector<QString> retries;
  int sheets = 0;
  // Keeps the message, which is the second of the four texts; the size of the list tells how often
  // the question was asked.
  QObject::connect(scope, &TicketsScope::retryRequested, scope,
                   [&retries](const QString&, const QString& message, const QString&,
                              const QString&) { retries.push_back(message); });
  QObject::connect(scope, &TicketsScope::settingsSheetRequested, scope,
                   [&sheets](QObject*) { ++sheets; });
  bool ended = false;
  // Board and ticket are taken by value, so they stay alive in the coroutine while it waits for an
  // answer. The flag is a pointer to a local that outlives the task.
  auto edit = [](std::shared_ptr<TicketBoardProviderImpl> board, RivuTicket ticket,
                 bool* done) -> QCoro::Task<void> {
    co_await board->onEditTicket(std::move(ticket));
    *done = true;
  };
  // The edit starts here and stops at the question, so `ended` can't turn true until the retry is
  // declined.
  auto task = edit(scope->boardProvider(), *stack.provider->ticketById("p1"), &ended);
  flushEvents();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], QStringLiteral("Workspace data is temporarily unavailable."));
  scope->answerRetry(true);  // reads again: the same answer
  flushEvents();
  EXPECT_EQ(retries.size(), 2u);
  // Declining lets the waiting edit finish. If it didn't, the task awaited next would not come to
  // an end.
  scope->answerRetry(false);
  test::runTask(std::move(task));
  EXPECT_TRUE(ended);
  // Without a ticket there is nothing to edit, so no settings sheet was asked for.
  EXPECT_EQ(sheets, 0);
}

// The history surface draws a snapshot from the row's own data: the legacy sessions as its
// session lines and, while the card is expanded, the messages through the given renderer.
TEST_F(TicketIterationViewTest, TheHistorySurfaceDrawsASnapshotWithItsMessagesWhileExpanded) {
  const TicketHistorySurface surface =
      TicketIterationView::historySurface(std::make_shared<AppStringResolver>());
  ASSERT_TRUE(surface.isSet());
  RivuReviewItem item = board_test::record("r1", "t1", "2026-12-16T10:00:00.000Z");
  item.summary = "Added search";
  item.deployUrl = "https://preview.example/1";
  QObject* made = surface.makeSnapshot(
      {.item = item,
       .iterationNumber = 4,
       .collapsed = true,
       .transcript = {RivuMessage{.id = "m1", .author = RivuMessageAuthor::user, .body = "Go"}},
       .legacySessions = {RivuRunHandoff::encodeWorkerSummary("Outcome", "Did the work")},
       .openPreview = [this](const RivuReviewItem& r) { previews.push_back(r.id); }},
      engine.get());
  // The surface returns a plain QObject, so the cast also checks that it made the expected view.
  auto* view = qobject_cast<TicketIterationView*>(made);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->iterationLabel(), QStringLiteral("Iteration 4"));
  engine->rootContext()->setContextProperty(QStringLiteral("testIteration"), view);
  // The card is loaded by the URL that the surface names, with its data as initial properties,
  // much as a host would that doesn't know its type. The `said` items read the text from the
  // `message` of their parent, so whatever holds a renderer has to provide that property.
  QQuickItem* root = show(QStringLiteral(R"(
      import TrevixTickets
      AppTheme {
        palette: Quilm.lightPalette
        Loader {
          objectName: "history"
          width: 380
          Component.onCompleted: setSource("%1", {
            iteration: testIteration,
            transcriptMessages: [{ text: "Go" }, { text: "Done" }],
            messageRenderer: said })
          Component {
            id: said
            Item { objectName: "said"; height: 10; property string said: parent.message.text }
          }
        }
      })")
                              .arg(surface.view.toString()),
                          400, 500);
  advance(50ms);
  EXPECT_EQ(visibleNamed(root, QStringLiteral("said")), 0);
  press(root, QStringLiteral("trevix-code-ticket-iteration-toggle"));
  // Two, the number of entries in transcriptMessages, although the transcript given to
  // makeSnapshot has one message: the renderer is fed by the QML property.
  EXPECT_EQ(visibleNamed(root, QStringLiteral("said")), 2);
  EXPECT_EQ(visibleNamed(root, QStringLiteral("trevix-code-ticket-iteration-session-line")), 2);
  press(root, QStringLiteral("trevix-code-ticket-iteration-preview"));
  EXPECT_EQ(previews, (std::vector<std::string>{"r1"}));
}

// Answers each read at once with one session; notes what was read.
class ScriptedHistorySource final : public TicketHistorySource {
 public:
  QCoro::Task<std::vector<Value>> readLegacySessions(std::string backend,
                                                     std::string thread) override {
    // Noted as backend and thread with a slash between, so one string shows both arguments.
    reads.push_back(backend + "/" + thread);
    co_return std::vector<Value>{
        Value(RivuRunHandoff::encodeWorkerSummary("Recovered outcome", "Recovered work"))};
  }
  std::vector<std::string> reads;
};

// An iteration that came without its sessions recovers them from this machine's transcripts;
// one that brought them, or its change bullets, reads nothing. Its card shows its usage.
TEST_F(TicketIterationViewTest, TheHistorySurfaceRecoversMissingSessionsAndShowsTheUsage) {
  const auto source = std::make_shared<ScriptedHistorySource>();
  const TicketHistorySurface surface =
      TicketIterationView::historySurface(std::make_shared<AppStringResolver>(), source);
  RivuReviewItem item = board_test::record("r1", "t1", "2026-12-16T10:00:00.000Z");
  item.summary = "Added search";
  item.agentBackend = "claude";
  // The spaces around the id must be gone when the transcripts are read, which the check for
  // "claude/thread-1" shows.
  item.providerThreadId = " thread-1 ";
  item.usageSummary = std::make_shared<const RivuUsageSummary>(
      RivuUsageSummary{.totalTokens = 1234, .turnCount = 1});
  auto* recovered = qobject_cast<TicketIterationView*>(
      surface.makeSnapshot({.item = item, .iterationNumber = 1}, engine.get()));
  ASSERT_NE(recovered, nullptr);
  // Gives the read time to finish before its lines are looked at.
  flushEvents();
  EXPECT_EQ(source->reads, std::vector<std::string>{"claude/thread-1"});
  // The work comes before the outcome, the reverse of the order in which encodeWorkerSummary takes
  // them.
  EXPECT_EQ(recovered->sessionLines(),
            (QStringList{QStringLiteral("Recovered work"), QStringLiteral("Recovered outcome")}));
  EXPECT_EQ(recovered->usageFooter().value(QStringLiteral("agentBackend")).toString(),
            QStringLiteral("claude"));
  EXPECT_EQ(recovered->usageFooter()
                .value(QStringLiteral("summary"))
                .toMap()
                .value(QStringLiteral("totalTokens"))
                .toLongLong(),
            1234);

  RivuReviewItem bulleted = item;
  bulleted.changeBullets = {"Added the field"};
  // Making this one is enough, since its change bullets leave nothing to recover; it is deleted
  // without being shown.
  delete surface.makeSnapshot({.item = bulleted, .iterationNumber = 2}, engine.get());
  auto* given = qobject_cast<TicketIterationView*>(surface.makeSnapshot(
      {.item = item,
       .iterationNumber = 3,
       .legacySessions = {RivuRunHandoff::encodeWorkerSummary("Given outcome", "Given work")}},
      engine.get()));
  // Runs pending work before the count, so that a read started late would be seen too.
  flushEvents();
  // Still the single read of the first iteration: neither the bullets nor the sessions given here
  // led to another.
  EXPECT_EQ(source->reads.size(), 1u);
  EXPECT_EQ(given->sessionLines(),
            (QStringList{QStringLiteral("Given work"), QStringLiteral("Given outcome")}));
}

}  // namespace
}  // namespace trevix

/*
 * Checks where the list stands after layouts, drags, keyboard changes and conversation switches. A
 * small scroll model plays the host: it computes row boxes from plain heights, records jumps,
 * animations and holds, and runs a frame on request. In a frame the coordinator receives the rows
 * and their heights, corrects the offset, and then gets its queued callbacks. Tests change the
 * model or send scroll notifications, run a frame, and compare offsets, row tops or the
 * followsLatest state. Offsets are distances from the latest end, so 0 is the bottom of the
 * conversation and larger values are older rows.
 */
#include "chat/timeline/conversation_viewport_coordinator.h"

#include "chat/timeline/conversation_timeline_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

namespace trevix {
namespace {

// A reversed list in the small: rows in display order (oldest first), the latest row at layout
// offset 0, the content's bottom edge at viewport y = viewport + offset.
class ViewportScrollModel : public ConversationViewportHost {
 public:
  double screenHeight = 600;
  double keyboardInset = 0;
  // The distance from the latest end. The model does not clamp it, so tests can place the list
  // anywhere.
  double offset = 0;
  bool scrolling = false;
  // While this is false, position and viewportHeight report nothing, like a list before its first
  // layout.
  bool laidOut = true;
  // Identity and height of each row, oldest first.
  std::vector<std::pair<std::string, double>> rows;
  // Rows listed here have no layout offset and no box, as if they had been scrolled out of the
  // built range.
  std::set<std::string> unbuilt;
  std::vector<std::string> events;
  // frame and drag use this without a check, so it must be set before either is called.
  ConversationViewportCoordinator* coordinator = nullptr;

  double viewport() const { return screenHeight - keyboardInset; }
  double contentHeight() const {
    double total = 0;
    for (const auto& row : rows) total += row.second;
    return total;
  }
  ConversationScrollMetrics metrics() const {
    // The extent never goes below zero: rows that fit the viewport leave nothing to scroll. Forty
    // rows of 100 in a viewport of 600 give 4000 - 600 = 3400.
    return {offset, 0, std::max(0.0, contentHeight() - viewport()), viewport()};
  }
  std::optional<ConversationScrollMetrics> position() const override {
    if (!laidOut) return std::nullopt;
    return metrics();
  }
  bool isScrolling() const override { return scrolling; }
  void jumpTo(double target) override {
    offset = target;
    events.push_back("jump");
  }
  void animateTo(double target, int durationMs) override {
    // The animation arrives at once. The event keeps the duration, which tells it apart from a
    // jump.
    offset = target;
    events.push_back("animate " + std::to_string(durationMs));
  }
  std::optional<double> viewportHeight() const override {
    if (!laidOut) return std::nullopt;
    return viewport();
  }
  std::optional<double> rowLayoutOffset(const std::string& identity) const override {
    if (unbuilt.contains(identity)) return std::nullopt;
    double below = 0;
    // Walks from the latest row upwards and adds the heights passed on the way. With rows of 100,
    // the last row is at 0 and the one above it at 100.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->first == identity) return below;
      below += it->second;
    }
    return std::nullopt;
  }
  std::optional<ConversationRowBox> rowBox(const std::string& identity) const override {
    const auto layoutOffset = rowLayoutOffset(identity);
    if (!layoutOffset) return std::nullopt;
    const double height = heightOf(identity);
    // The top counts down from the viewport's upper edge. With a viewport of 600 and offset 0, the
    // last row of 100 has its top at 600 + 0 - 0 - 100 = 500; raising the offset moves it down.
    return ConversationRowBox{viewport() + offset - *layoutOffset - height, height};
  }
  double heightOf(const std::string& identity) const {
    for (const auto& row : rows) {
      if (row.first == identity) return row.second;
    }
    return 0;
  }
  void scheduleAfterFrame(std::function<void()> callback) override {
    // Callbacks wait here until frame runs them, so a test can also look at the queue or run a
    // callback late.
    afterFrame.push_back(std::move(callback));
  }
  bool inLayoutOrPaint() const override { return layingOut; }
  void holdPosition(std::function<void()> cancelled) override {
    holdCancelled = std::move(cancelled);
    events.push_back("hold");
  }
  void releasePositionHold() override { events.push_back("release"); }

  // The frame: the view hands its rows, lays out (the physics ask for the corrected offset), then
  // runs the after-frame callbacks.
  void frame(bool rowsChanged = true) {
    // Pass false when the set of rows is the same as in the last frame, even if a height has
    // changed.
    if (rowsChanged) coordinator->prepareLayout(entries());
    layingOut = true;
    // The heights are recorded before the correction is asked for, so the coordinator can work out
    // how far rows have moved.
    for (const auto& row : rows) coordinator->recordRowHeight(row.first, row.second);
    const ConversationScrollMetrics now = metrics();
    offset = coordinator->correctedLayoutOffset(now, offset);
    // Layout has to be over before the callbacks run, because the coordinator puts some changes
    // off while inLayoutOrPaint is true.
    layingOut = false;
    while (!afterFrame.empty()) {
      // Each callback is taken out of the queue before it runs, since it may queue another one.
      // The loop goes on until the queue is empty, so callbacks queued here still run in this
      // frame.
      auto callback = std::move(afterFrame.front());
      afterFrame.pop_front();
      callback();
    }
  }
  std::vector<ConversationTimelineEntry> entries() const {
    std::vector<ConversationTimelineEntry> built;
    for (const auto& row : rows) {
      // An identity that begins with paging becomes a paging row, and the others become messages.
      const bool paging = row.first.starts_with("paging");
      built.push_back({.id = row.first,
                       .type = paging ? ConversationTimelineEntryType::paging
                                      : ConversationTimelineEntryType::message});
    }
    return built;
  }
  // The row must exist and be built, as the box is read without a check.
  double topOf(const std::string& identity) const { return rowBox(identity)->top; }
  void drag(double fromDistance, double toDistance) {
    // The offset is set before each notification, because the coordinator reads the position from
    // the host. A positive delta moves away from the latest end. No frame runs here, so tests call
    // frame themselves when they need the anchor.
    offset = fromDistance;
    coordinator->handleScrollNotification(
        {.event = ConversationScrollEvent::start, .userDrag = true});
    offset = toDistance;
    coordinator->handleScrollNotification({.event = ConversationScrollEvent::update,
                                           .userDrag = true,
                                           .scrollDelta = toDistance - fromDistance});
    coordinator->handleScrollNotification({.event = ConversationScrollEvent::end});
  }

  std::deque<std::function<void()>> afterFrame;
  std::function<void()> holdCancelled;
  bool layingOut = false;
};

class ConversationViewportCoordinatorTest : public ::testing::Test {
 protected:
  ConversationViewportCoordinatorTest() {
    // Forty rows of 100 make 4000 of content, far more than the viewport of 600, so there is room
    // to scroll. The frame at the end completes the opening of the conversation before a test
    // begins.
    for (int i = 0; i < 40; ++i) model.rows.emplace_back("m" + std::to_string(i), 100);
    model.coordinator = &coordinator;
    coordinator.bindConversation("project-p1");
    model.frame();
  }

  void append(std::string identity, double height) {
    model.rows.emplace_back(std::move(identity), height);
    model.frame();
  }

  // The coordinator keeps working with the model it is given, so the model is declared first and
  // is destroyed last.
  ViewportScrollModel model;
  ConversationViewportCoordinator coordinator{model};
};

TEST_F(ConversationViewportCoordinatorTest, OpeningOrSwitchingLandsAtTheLatestRow) {
  // An offset left from the previous conversation must not carry over to the next one.
  model.offset = 900;
  coordinator.bindConversation("project-p2");
  model.frame();
  EXPECT_EQ(model.offset, 0);
  EXPECT_TRUE(coordinator.followsLatest());

  // Leaves the latest end, so that the switch back has to restore following as well as the offset.
  model.drag(0, 1500);
  ASSERT_FALSE(coordinator.followsLatest());
  coordinator.bindConversation("project-p1");
  model.frame();
  EXPECT_EQ(model.offset, 0);
  EXPECT_TRUE(coordinator.followsLatest());
}

TEST_F(ConversationViewportCoordinatorTest, FollowingSnapsOnLayoutChangesOnly) {
  // A small offset within following. A plain frame leaves it alone; the snap needs a real change
  // of the layout.
  model.offset = 30;
  model.frame();
  EXPECT_EQ(model.offset, 30) << "no layout change keeps a pinned list where it is";

  append("m40", 80);
  EXPECT_EQ(model.offset, 0) << "a new row at the bottom snaps to the latest end";

  model.offset = 30;
  model.frame(false);
  // The coordinator is told before the height changes, so the frame treats the growth as a resize
  // of the content.
  coordinator.prepareContentResize();
  model.rows.back().second = 400;
  model.frame(false);
  EXPECT_EQ(model.offset, 0) << "a growing reply snaps to the latest end";
}

TEST_F(ConversationViewportCoordinatorTest, ReadingOlderRowsKeepsTheAnchoredRowInPlace) {
  model.drag(0, 1200);
  ASSERT_FALSE(coordinator.followsLatest());
  // The anchor is read after a frame that follows the drag.
  model.frame(false);
  ASSERT_TRUE(coordinator.anchor().has_value());
  const std::string anchored = coordinator.anchor()->identity;
  const double top = model.topOf(anchored);

  append("m40", 150);
  EXPECT_DOUBLE_EQ(model.topOf(anchored), top) << "a new row at the bottom";
  // The new row of 150 lies below the anchor, so the offset grows from 1200 to 1350 to keep the
  // anchor's top in place.
  EXPECT_DOUBLE_EQ(model.offset, 1350);

  coordinator.prepareContentResize();
  model.rows.back().second = 500;
  model.frame(false);
  EXPECT_DOUBLE_EQ(model.topOf(anchored), top) << "a reply growing below the anchor";

  // Layout offsets count from the latest row, so rows added at the old end do not shift the
  // anchor.
  model.rows.insert(model.rows.begin(), {"older-1", 300});
  model.rows.insert(model.rows.begin(), {"older-2", 300});
  model.frame();
  EXPECT_DOUBLE_EQ(model.topOf(anchored), top) << "older rows inserted above";
  EXPECT_FALSE(coordinator.followsLatest());
}

TEST_F(ConversationViewportCoordinatorTest, PagingRowsNeverAnchor) {
  model.rows.insert(model.rows.begin(), {"paging", 40});
  model.frame();
  // With the paging row the content is 4040 high and the extent 3440. At that offset the paging
  // row has its top at 0 and m0 at 40.
  model.drag(0, model.metrics().maxExtent);
  model.frame(false);
  ASSERT_TRUE(coordinator.anchor().has_value());
  // With the anchored row gone, the paging row is the topmost visible one, yet m0 anchors.
  model.unbuilt.insert(coordinator.anchor()->identity);
  coordinator.handleContentResized();
  model.frame(false);
  ASSERT_TRUE(coordinator.anchor().has_value());
  EXPECT_EQ(coordinator.anchor()->identity, "m0");
}

TEST_F(ConversationViewportCoordinatorTest, ARowThatLeftTheBuiltRangeIsReplaced) {
  model.drag(0, 1200);
  model.frame(false);
  ASSERT_TRUE(coordinator.anchor().has_value());
  const std::string lost = coordinator.anchor()->identity;
  // The row still exists but has no box any more, so the coordinator has to choose another one
  // that is built.
  model.unbuilt.insert(lost);
  coordinator.handleContentResized();
  model.frame(false);
  ASSERT_TRUE(coordinator.anchor().has_value());
  EXPECT_NE(coordinator.anchor()->identity, lost);
}

TEST_F(ConversationViewportCoordinatorTest, DragsDecideWhetherTheListFollows) {
  struct DragCase {
    double from;
    double to;
    bool follows;
  };
  // Two limits meet here. Moving away by more than 1 stops following, so 10 to 11 still follows
  // and 10 to 40 does not. Moving back resumes it within 48 of the latest end, that value
  // included, so 300 to 48 follows and 300 to 48.5 does not.
  const DragCase cases[] = {
      {10, 40, false},                                    // moved away by more than 1
      {10, 11, true},                                     // within the moved-away step
      {10, 1, true},                                      // toward the latest end
      {300, 40, true},                                    // back toward the latest end
      {300, 48, true}, {300, 48.5, false}, {0, 1, true},  // away, but still at the very bottom
      {0, 2.5, false},
  };
  for (const DragCase& drag : cases) {
    // Puts the list back to following at 0, so a case does not depend on the one before it.
    coordinator.scrollToLatest(false);
    model.drag(drag.from, drag.to);
    EXPECT_EQ(coordinator.followsLatest(), drag.follows) << drag.from << " to " << drag.to;
  }
}

TEST_F(ConversationViewportCoordinatorTest, AwayFromLatestTurnsOnPast240) {
  int notified = 0;
  coordinator.addListener([&notified] { ++notified; });
  // The limit itself does not count as away: 240 is still near and 240.5 is not.
  const std::pair<double, bool> cases[] = {{240, false}, {240.5, true}, {10, false}};
  for (const auto& [distance, away] : cases) {
    model.offset = distance;
    coordinator.handleScrollNotification({.event = ConversationScrollEvent::update});
    EXPECT_EQ(coordinator.awayFromLatest(), away) << distance;
  }
  // Listeners hear about changes, not about each scroll. The first case leaves the flag false, and
  // the other two turn it on and off again.
  EXPECT_EQ(notified, 2);
}

TEST_F(ConversationViewportCoordinatorTest, AwayFromLatestWaitsForTheFrameDuringLayout) {
  // A drag to 500 is past the limit of 240, but the flag may not change during layout. The frame
  // ends the layout and then runs the callback that updates it.
  model.layingOut = true;
  model.drag(0, 500);
  EXPECT_FALSE(coordinator.awayFromLatest());
  model.frame(false);
  EXPECT_TRUE(coordinator.awayFromLatest());
}

TEST_F(ConversationViewportCoordinatorTest, TheLatestControlAnimatesOnlyFromNearby) {
  const std::pair<double, std::string> cases[] = {{2400, "animate 260"}, {2401, "jump"}};
  for (const auto& [distance, how] : cases) {
    model.drag(0, distance);
    // Drops what the drag may have recorded, so the one event left belongs to scrollToLatest.
    model.events.clear();
    coordinator.scrollToLatest(true);
    ASSERT_EQ(model.events.size(), 1u) << distance;
    EXPECT_EQ(model.events.front(), how) << distance;
    EXPECT_EQ(model.offset, 0);
    EXPECT_TRUE(coordinator.followsLatest());
  }
}

TEST_F(ConversationViewportCoordinatorTest, TheComposerHoldStillsTheListAndIgnoresDrags) {
  // The second argument turns the composer hold on. The third call below passes false and ends it.
  coordinator.bindKeyboardView([] { return ConversationKeyboardMetrics{}; }, true, std::nullopt,
                               true, std::nullopt);
  model.frame(false);
  EXPECT_EQ(model.events, std::vector<std::string>{"hold"});

  model.drag(0, 600);
  EXPECT_TRUE(coordinator.followsLatest()) << "a drag under the hold is not the reader's";

  // A scroll that was running when the hold began keeps the coordinator out until it ends.
  model.scrolling = true;
  coordinator.bindKeyboardView([] { return ConversationKeyboardMetrics{}; }, true, std::nullopt,
                               true, std::nullopt);
  coordinator.bindKeyboardView([] { return ConversationKeyboardMetrics{}; }, false, std::nullopt,
                               true, std::nullopt);
  // The offset moves from 0 to 700, which would normally stop following.
  model.offset = 0;
  coordinator.handleScrollNotification({.event = ConversationScrollEvent::start, .userDrag = true});
  model.offset = 700;
  coordinator.handleScrollNotification(
      {.event = ConversationScrollEvent::update, .userDrag = true});
  EXPECT_TRUE(coordinator.followsLatest());
  // The host stops reporting a scroll before the end notification arrives. Only after that does
  // the frame release the hold.
  model.scrolling = false;
  coordinator.handleScrollNotification({.event = ConversationScrollEvent::end});
  model.frame(false);
  EXPECT_EQ(model.events.back(), "release");

  model.drag(0, 700);
  EXPECT_FALSE(coordinator.followsLatest()) << "after the hold scroll ended, drags count";
}

TEST_F(ConversationViewportCoordinatorTest, AnOpeningKeyboardCarriesTheAnchorOnlyNearTheLatest) {
  struct KeyboardCase {
    double readingAt;
    bool rowMovesUp;
  };
  for (const KeyboardCase& reading : {KeyboardCase{200, true}, KeyboardCase{600, false}}) {
    // Closes the keyboard of the previous case and binds again, so both cases start from the same
    // state.
    model.keyboardInset = 0;
    coordinator.bindKeyboardView(
        [this] {
          // Reads the inset at the time of the call, so a later change of the model is seen
          // without another bind.
          return ConversationKeyboardMetrics{model.keyboardInset, 0};
        },
        false, std::nullopt, true, std::nullopt);
    coordinator.scrollToLatest(false);
    model.frame(false);
    model.drag(0, reading.readingAt);
    model.frame(false);
    ASSERT_FALSE(coordinator.followsLatest());
    ASSERT_TRUE(coordinator.anchor().has_value());
    const std::string anchored = coordinator.anchor()->identity;
    const double top = model.topOf(anchored);

    model.keyboardInset = 300;
    model.frame(false);
    // The keyboard shrinks the viewport from 600 to 300. At 200 the offset stays, so the row moves
    // up by 300 with the composer. At 600 the row keeps its place, which takes an offset of 900.
    EXPECT_DOUBLE_EQ(model.topOf(anchored), reading.rowMovesUp ? top - 300 : top)
        << reading.readingAt;
  }
}

TEST_F(ConversationViewportCoordinatorTest, RetiredRowsLoseTheirKeys) {
  // rowKey is asked first, so that there is a key to lose when m3 leaves the rows.
  EXPECT_EQ(coordinator.rowKey("m3"), "conversation-row-m3");
  model.rows.erase(model.rows.begin() + 3);
  model.frame();
  EXPECT_FALSE(coordinator.hasRowKey("m3"));
}

TEST(ConversationViewportCoordinatorLifetime, CallbacksAfterDisposeOrDestructionDoNothing) {
  ViewportScrollModel model;
  for (int i = 0; i < 5; ++i) model.rows.emplace_back("m" + std::to_string(i), 300);
  // Any offset other than 0 would do: a late callback that still moved the list to the latest end
  // would show.
  model.offset = 400;
  {
    ConversationViewportCoordinator coordinator(model);
    model.coordinator = &coordinator;
    // Queues one callback that outlives the coordinator, which is destroyed at the end of this
    // scope.
    coordinator.bindConversation("project-p1");
  }
  model.coordinator = nullptr;
  ASSERT_EQ(model.afterFrame.size(), 1u);
  // The callback runs after the coordinator is gone, so it must notice that and not touch it.
  model.afterFrame.front()();
  EXPECT_EQ(model.offset, 400);

  model.afterFrame.clear();
  ConversationViewportCoordinator disposed(model);
  disposed.bindConversation("project-p1");
  // This time the object still exists, and dispose alone must make the queued callback do nothing.
  disposed.dispose();
  model.afterFrame.front()();
  EXPECT_EQ(model.offset, 400);
}

}  // namespace
}  // namespace trevix

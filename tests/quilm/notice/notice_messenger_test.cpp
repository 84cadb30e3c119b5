/*
 * Drives the notice messenger on a manual clock and checks the order in which notices appear,
 * leave and report why they ended. A shown notice becomes current or waits in a queue; the current
 * one goes through entering, shown and leaving, and its closing callback runs before the next
 * takes its place. The callbacks append to a shared list of events, so the tests compare both
 * reasons and order. Time moves only through advance.
 */
#include "quilm/notice/notice_messenger.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

std::string nameOf(NoticeClosedReason reason) {
  switch (reason) {
    case NoticeClosedReason::action:
      return "action";
    case NoticeClosedReason::swipe:
      return "swipe";
    case NoticeClosedReason::hide:
      return "hide";
    case NoticeClosedReason::remove:
      return "remove";
    case NoticeClosedReason::timeout:
      return "timeout";
  }
  // Reached only by a value outside the listed reasons. With no default label, a compiler can warn
  // when a new reason is not handled.
  return "?";
}

class NoticeMessengerTest : public test::ManualClockTest {
 protected:
  Notice notice(const std::string& text, Duration duration = kNoticeDuration) {
    // The callbacks copy the text, since they run long after this call, and write into the
    // fixture's events.
    return Notice{.text = text,
                  .actionLabel = "Undo",
                  .duration = duration,
                  .onAction = [this, text] { events.push_back(text + " pressed"); },
                  .onClosed =
                      [this, text](NoticeClosedReason reason) {
                        events.push_back(text + " " + nameOf(reason));
                      }};
  }
  std::string shown() const {
    const auto current = messenger.current();
    return current ? current->notice->text : std::string();
  }
  // Needs a current notice, as it does not check for an empty result; shown() gives an empty
  // string in that case.
  NoticePhase phase() const { return messenger.current()->phase; }

  NoticeMessenger messenger{clock};
  std::vector<std::string> events;
};

// Animations add 500 ms for entry and exit together, so 10 s becomes 10.5 s. A negative duration
// falls back to the default of 4 s like zero does, while 1 ms is kept.
TEST(NoticeRules, ANoticeLastsItsEntryItsDurationAndItsExit) {
  const struct {
    Duration duration;
    bool animationsDisabled;
    Duration expected;
  } cases[] = {
      {4s, false, 4500ms},   {4s, true, 4s},
      {10s, false, 10500ms}, {0s, false, 4500ms},  // zero: the default
      {-1s, true, 4s},       {1ms, true, 1ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noticeLifetime(c.duration, c.animationsDisabled), c.expected);
  }
}

TEST_F(NoticeMessengerTest, NoticesShowOneAtATimeEachForItsDurationOnTheClock) {
  messenger.show(notice("first"));
  messenger.show(notice("second", 2s));
  EXPECT_EQ(shown(), "first");
  EXPECT_EQ(phase(), NoticePhase::entering);
  EXPECT_EQ(messenger.queuedCount(), 1u);

  advance(kNoticeEnterDuration);
  EXPECT_EQ(phase(), NoticePhase::shown);
  advance(4s - 1ms);
  EXPECT_EQ(phase(), NoticePhase::shown) << "its time starts once it has entered";
  advance(1ms);
  EXPECT_EQ(phase(), NoticePhase::leaving);
  advance(kNoticeExitDuration);
  // The callback comes at the end of the exit, not when leaving begins.
  EXPECT_EQ(events, std::vector<std::string>{"first timeout"});
  EXPECT_EQ(shown(), "second");

  advance(noticeLifetime(2s, false) - 1ms);
  EXPECT_EQ(shown(), "second");
  advance(1ms);
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(events, (std::vector<std::string>{"first timeout", "second timeout"}));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(NoticeMessengerTest, EachWayOfEndingGivesItsReasonOnce) {
  // Without animations a notice ends within the call, so the next call already acts on the next
  // notice and the clock need not move.
  messenger.setAnimationsDisabled(true);
  for (const char* text : {"a", "b", "c", "d", "e"}) messenger.show(notice(text));

  messenger.pressAction();    // a: its action runs, it leaves
  messenger.swipe();          // b
  messenger.hideCurrent();    // c
  messenger.hideCurrent();    // d
  messenger.removeCurrent();  // e
  messenger.removeCurrent();  // nothing left
  // For a pressed action the closing callback runs first, then the action.
  EXPECT_EQ(events, (std::vector<std::string>{"a action", "a pressed", "b swipe", "c hide",
                                              "d hide", "e remove"}));
}

TEST_F(NoticeMessengerTest, HidingLetsTheNoticeLeaveWithItsExitAndOnlyOnce) {
  messenger.show(notice("first"));
  messenger.show(notice("second"));
  advance(kNoticeEnterDuration);
  messenger.hideCurrent();
  messenger.hideCurrent();
  messenger.pressAction();  // no action while it leaves
  EXPECT_EQ(phase(), NoticePhase::leaving);
  advance(kNoticeExitDuration);
  EXPECT_EQ(events, std::vector<std::string>{"first hide"});
  EXPECT_EQ(shown(), "second");
  EXPECT_EQ(phase(), NoticePhase::entering);
}

TEST_F(NoticeMessengerTest, ClearingEndsTheQueuedAndLetsTheCurrentOneLeave) {
  messenger.show(notice("first"));
  messenger.show(notice("second"));
  messenger.show(notice("third"));
  messenger.clear();
  // Queued notices end at once and in order, as they have no exit to play. The current one reports
  // hide, not remove, after its exit.
  EXPECT_EQ(events, (std::vector<std::string>{"second remove", "third remove"}));
  EXPECT_EQ(phase(), NoticePhase::leaving);
  advance(kNoticeExitDuration);
  EXPECT_EQ(events.back(), "first hide");
  EXPECT_EQ(shown(), "");
}

TEST_F(NoticeMessengerTest, ANoticeShownFromAnEndingCallbackComesNext) {
  messenger.setAnimationsDisabled(true);
  messenger.show(Notice{.text = "first", .onClosed = [this](NoticeClosedReason) {
                          messenger.show(notice("follow-up"));
                        }});
  messenger.show(notice("second"));
  messenger.removeCurrent();
  // The second notice was already waiting when the callback added the follow-up, so the follow-up
  // queues behind it.
  EXPECT_EQ(shown(), "second");
  EXPECT_EQ(messenger.queuedCount(), 1u);
}

TEST_F(NoticeMessengerTest, TheMessengerMayGoWhileNoticesWaitAndItsTimersGoWithIt) {
  auto owned = std::make_unique<NoticeMessenger>(clock);
  // The callback destroys the messenger in the middle of its own removeCurrent, which therefore
  // must not touch any member after the callback returns.
  owned->show(Notice{.text = "a", .onClosed = [&owned](NoticeClosedReason) { owned.reset(); }});
  owned->show(notice("b"));
  owned->removeCurrent();
  EXPECT_EQ(owned, nullptr);
  advance(10s);
  EXPECT_TRUE(events.empty()) << "dropped without a call";
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace trevix

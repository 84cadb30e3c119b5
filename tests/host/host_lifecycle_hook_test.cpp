// The program's quit hook against a handler on the engine's channel hub, on virtual time, and its
// ending of this process's children with a real child process.

#include "host_lifecycle_hook.h"

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "platform/process/process_table.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <QtCore/QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix::test {
namespace host_lifecycle_hook_test {

// The hook under test runs on the fixture's virtual clock and talks to a handler on the shared
// hub. The work of ending agent groups is replaced by a counter, so these tests check when and how
// often it happens without touching real processes.
class HostLifecycleHookTest : public ManualClockTest {
 protected:
  // The callback captures this fixture, so a hook made here must not outlive the test that made
  // it.
  HostLifecycleHook makeHook() {
    return HostLifecycleHook(channels, clock, table, [this]() -> QCoro::Task<void> {
      ++groupsEnded;
      co_return;
    });
  }
  // A handler whose answer to "prepareForTermination" is `answer`: true, a failure, or never.
  void serve(std::optional<Completer<>> answer, bool fails = false) {
    // The lambda takes its captures by value because it runs after serve has returned. The method
    // name is checked first, so an unknown method gets not_implemented even when fails is set, and
    // fails in turn wins over a held answer.
    channels->setMethodHandler(
        HostLifecycleHook::kChannel,
        [answer, fails](std::string method, Value) -> QCoro::Task<Value> {
          if (method != HostLifecycleHook::kPrepareForTermination) {
            throw ChannelError("not_implemented", "Unknown host lifecycle operation.");
          }
          if (fails) throw ChannelError("internal", "The agents would not stop.");
          if (answer) {
            Future<> opened = answer->future();
            co_await opened;
          }
          co_return Value(true);
        });
  }

  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  PsProcessTable table{clock};
  int groupsEnded = 0;
};

TEST_F(HostLifecycleHookTest, QuittingEndsTheAgentGroupsWhateverTheHostAnswered) {
  struct Case {
    const char* name;
    bool served;
    bool fails;
    bool answered;
  };
  // An absent handler counts as answered, since there is nothing to wait for, while a handler that
  // throws gives false. The groups are ended once in both cases.
  for (const Case& c : {Case{"answers true", true, false, true},
                        Case{"nothing hosts here", false, false, true},
                        Case{"the preparation fails", true, true, false}}) {
    SCOPED_TRACE(c.name);
    groupsEnded = 0;
    // The hub lives across the loop, so the handler of the previous case is removed first;
    // otherwise the unserved case would still reach the one that answers true.
    channels->setMethodHandler(HostLifecycleHook::kChannel, nullptr);
    if (c.served) serve(std::nullopt, c.fails);
    HostLifecycleHook hook = makeHook();
    EXPECT_EQ(runTask(hook.prepareForQuit()), c.answered);
    EXPECT_EQ(groupsEnded, 1);
  }
}

TEST_F(HostLifecycleHookTest, AHostThatNeverAnswersGetsTwelveSeconds) {
  Completer<> held;
  serve(held);
  HostLifecycleHook hook = makeHook();
  Future<bool> quit = toFuture(hook.prepareForQuit());
  // Lets the quit reach its wait on the held answer before virtual time moves.
  flushEvents();
  // The limit is checked from both sides: at 11,999 ms nothing has ended, and the 1 ms added below
  // makes 12,000 and ends the wait.
  advance(std::chrono::milliseconds(11'999));
  flushEvents();
  EXPECT_FALSE(quit.isDone());
  EXPECT_EQ(groupsEnded, 0);
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return quit.isDone(); }));
  // Running out of time reports false, as a failed preparation does, and the groups are still
  // ended.
  EXPECT_FALSE(quit.result());
  EXPECT_EQ(groupsEnded, 1);
  held.complete();  // the late answer is dropped
  flushEvents();
}

TEST_F(HostLifecycleHookTest, AnUnknownMethodIsNotImplementedWithTheHostsSentence) {
  serve(std::nullopt);
  HostLifecycleHook hook = makeHook();
  EXPECT_THAT(hook.call("restart"),
              FailsWithCode("not_implemented", "Unknown host lifecycle operation."));
  // The same handler accepts the known name, so the error above comes from the method name alone.
  EXPECT_EQ(runTask(hook.call(HostLifecycleHook::kPrepareForTermination)), Value(true));
}

TEST(HostLifecycleHookProcessTest, TheChildrenOfThisProcessAreTerminated) {
  SystemClock clock;
  PsProcessTable table(clock);
  QProcess child;
  child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(child.waitForStarted());
  runTask(HostLifecycleHook::terminateChildProcessGroups(table));
  // This waits in real time. The child would sleep for 60 seconds, so finishing within 10 shows
  // that it was ended early.
  ASSERT_TRUE(child.waitForFinished(10'000));
  // Qt reports a process ended by a signal as CrashExit; a sleep that ran out would give
  // NormalExit.
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
}

}  // namespace host_lifecycle_hook_test
}  // namespace trevix::test

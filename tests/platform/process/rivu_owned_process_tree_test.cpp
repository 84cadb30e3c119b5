/*
 * Tests how processes are listed and how an owned tree of them is ended. The parser gets fixed
 * text and PsProcessTable runs the real ps, while the tree tests use a scripted table so that they
 * can choose process ids and start times. interrupt() records the processes it finds as pairs of
 * id and start time and sends SIGTERM; killRemaining() works from those records, so it comes
 * second. Signals to the root go through a callback, which lets a test write them down.
 */
#include "platform/process/rivu_owned_process_tree.h"

#include "base/async/copied.h"
#include "base/clock.h"
#include "platform/process/child_process.h"
#include "platform/pending_task.h"
#include "platform/process/process_table.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// A table whose answers the test sets.
class ScriptedTable final : public ProcessTable {
 public:
  // No value stands for a listing that failed, which is not the same as a listing with no entries.
  // A table left in this first state therefore acts as one that fails.
  std::optional<std::vector<ProcessTableEntry>> listing;
  std::map<pid_t, std::string> startTimes;
  int startTimeQueries = 0;

  QCoro::Task<std::optional<std::vector<ProcessTableEntry>>> list() override {
    co_return copied(listing);
  }
  QCoro::Task<std::optional<std::string>> startTime(pid_t pid) override {
    ++startTimeQueries;
    const auto found = startTimes.find(pid);
    if (found == startTimes.end()) co_return std::nullopt;
    co_return std::optional<std::string>(found->second);
  }
};

// Gives a child that SIGTERM cannot end, so that it is still there for the kill pass. The wait for
// its output matters: a signal sent before the trap is set would end the child at once.
ChildProcessHandle startIgnoringTerm() {
  ChildProcess::Options options;
  options.executable = "/bin/sh";
  // An ignored signal stays ignored across exec.
  options.arguments = {"-c", "trap '' TERM; echo ready; exec sleep 30"};
  ChildProcessHandle child = ChildProcess::start(options);
  bool ready = false;
  QObject::connect(child.get(), &ChildProcess::standardOutputRead, child.get(),
                   [&ready](const QByteArray&) { ready = true; });
  EXPECT_TRUE(spinUntil([&] { return ready; }));
  // The handler writes to a local variable of this function, so it must be disconnected before the
  // return or later output would write to a dead variable.
  QObject::disconnect(child.get(), &ChildProcess::standardOutputRead, nullptr, nullptr);
  return child;
}

TEST(ParseProcessTable, KeepsWellFormedLinesOnly) {
  // An entry needs two numbers and some start text. The line with x has no parent id and 13 14 has
  // no start text, so both are left out. Outer spaces are dropped, the double space inside Jan  1
  // stays, and the last line counts without a line break.
  const auto entries = parseProcessTable(
      "    1     0 Wed Dec 16 03:05:10 2026\n"
      "  42     1   Thu Jan  1 00:00:00 2026  \n"
      "garbage line\n"
      "12 x Wed\n"
      "13 14\n"
      "\n"
      "7 8 z");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pid, 1);
  EXPECT_EQ(entries[0].parentPid, 0);
  EXPECT_EQ(entries[0].startTime, "Wed Dec 16 03:05:10 2026");
  EXPECT_EQ(entries[1].pid, 42);
  EXPECT_EQ(entries[1].startTime, "Thu Jan  1 00:00:00 2026");
  EXPECT_EQ(entries[2].startTime, "z");
}

TEST(PsProcessTable, ListsThisProcessAndBoundsEveryListing) {
  ManualClock clock;
  PsProcessTable table(clock);
  const auto listing = runTask(table.list());
  ASSERT_TRUE(listing.has_value());
  const auto self = std::find_if(listing->begin(), listing->end(),
                                 [](const ProcessTableEntry& e) { return e.pid == ::getpid(); });
  ASSERT_NE(self, listing->end());
  EXPECT_EQ(self->parentPid, ::getppid());
  const auto startTime = runTask(table.startTime(::getpid()));
  // Both queries must give the same text for one process, because start times are compared as
  // strings to tell whether an id still names the same process.
  EXPECT_EQ(startTime, self->startTime);
  EXPECT_FALSE(runTask(table.startTime(0x7ffffff0)).has_value());

  // A listing that hangs is killed at its bound and counts as failed.
  test::TempDir temp;
  const std::string hangingPs = (temp / "ps").string();
  test::writeFile(hangingPs,
                  "#!/bin/sh\necho $$ > " + (temp / "pid").string() + "\nexec sleep 30\n");
  std::filesystem::permissions(hangingPs, std::filesystem::perms::owner_all);
  PsProcessTable hanging(clock, 3s, hangingPs);
  test::PendingTask<std::optional<std::vector<ProcessTableEntry>>> pending(hanging.list());
  ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(temp / "pid"); }));
  clock.advance(3s);
  EXPECT_FALSE(pending.finish().has_value());
}

TEST(RivuOwnedProcessTree, KillsOnlyProcessesWhoseStartTimeIsUnchanged) {
  ScriptedTable table;
  const ChildProcessHandle child = startIgnoringTerm();
  ChildProcess* raw = child.get();
  table.listing = std::vector<ProcessTableEntry>{{raw->pid(), ::getpid(), "start-A"}};
  RivuOwnedProcessTree tree(raw->pid(), table, [raw](int s) { return raw->sendSignal(s); });
  // SIGTERM is sent here too, but the child ignores it. What this step leaves behind is the record
  // of the child with start-A, which the kill passes below compare with the table.
  runTask(tree.interrupt());
  ASSERT_EQ(tree.descendants().size(), 1u);
  EXPECT_EQ(tree.descendants()[0], std::make_pair(raw->pid(), std::string("start-A")));

  // The id now names a process started at another time: it is left alone.
  table.startTimes[raw->pid()] = "start-B";
  runTask(tree.killRemaining());
  spinUntil([] { return false; }, 100ms);
  EXPECT_FALSE(raw->hasExited());

  table.startTimes[raw->pid()] = "start-A";
  runTask(tree.killRemaining());
  ASSERT_TRUE(spinUntil([&] { return raw->hasExited(); }));
  EXPECT_EQ(raw->exitCode(), -SIGKILL);
  // The record stays; a later pass checks again and finds nothing to do.
  EXPECT_EQ(tree.descendants().size(), 1u);
}

TEST(RivuOwnedProcessTree, WalksTheTreeDeepestFirstAndFallsBackToTheRoot) {
  ScriptedTable table;
  std::vector<std::pair<pid_t, int>> sent;
  const pid_t root = 1000;
  // Listed out of order: the walk repeats passes until nothing is added.
  table.listing =
      std::vector<ProcessTableEntry>{{1003, 1002, "t3"}, {1001, 1000, "t1"}, {1002, 1001, "t2"},
                                     {999, 1, "other"},  {1000, 1, "t0"},    {1004, 1000, "t4"}};
  // Signals to pids other than the root are real kill() calls: use ids that cannot exist.
  for (auto& entry : *table.listing) {
    // Ids and parent ids move by the same amount, so the shape of the tree is kept. The root, the
    // unrelated 999 and parent 1 keep their small numbers.
    if (entry.pid != root && entry.pid != 999) entry.pid += 0x7ff00000;
    if (entry.parentPid != root && entry.parentPid != 1) entry.parentPid += 0x7ff00000;
  }
  RivuOwnedProcessTree tree(root, table, [&sent, root](int s) {
    sent.emplace_back(root, s);
    return true;
  });
  runTask(tree.interrupt());
  std::vector<std::string> order;
  // The first pass adds t1, then t2 under it, then t4; t3 is listed before its parent and needs a
  // second pass. The order expected below is the reverse of that, which puts each process before
  // its parent. The process with id 999 is not below the root and stays out.
  for (const auto& [pid, start] : tree.descendants()) order.push_back(start);
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t4", "t2", "t1", "t0"}));
  // The root is first asked whether it is still ours (signal 0), then signalled last.
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{root, 0}, {root, SIGTERM}}));

  // Without a listing there are no start times to record, so the list stays empty. The root still
  // gets its SIGTERM, this time without the question by signal 0.
  ScriptedTable failing;
  sent.clear();
  RivuOwnedProcessTree lonely(root, failing, [&sent, root](int s) {
    sent.emplace_back(root, s);
    return true;
  });
  runTask(lonely.interrupt());
  EXPECT_TRUE(lonely.descendants().empty());
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{root, SIGTERM}}));
}

}  // namespace
}  // namespace trevix

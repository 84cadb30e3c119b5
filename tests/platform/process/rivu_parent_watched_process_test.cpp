#include "platform/process/rivu_parent_watched_process.h"

#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process_probe.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::isGone;
using test::readPid;
using test::spinUntil;

struct Collected {
  std::string output;
  std::string error;
};

class WatchedTest : public ::testing::Test {
 protected:
  ChildProcessHandle start(const std::string& script) {
    return runTask(watched.start("/bin/sh", {"-c", script}));
  }
  std::shared_ptr<Collected> collect(ChildProcess* process) {
    auto collected = std::make_shared<Collected>();
    QObject::connect(process, &ChildProcess::standardOutputRead, process,
                     [collected](const QByteArray& b) { collected->output += b.toStdString(); });
    QObject::connect(process, &ChildProcess::standardErrorRead, process,
                     [collected](const QByteArray& b) { collected->error += b.toStdString(); });
    return collected;
  }
  bool exists(const std::string& name) { return std::filesystem::exists(temp / name); }
  // A shell step that publishes `value` in the named file whole, so a reader that sees the file
  // never reads it half written.
  std::string publish(const std::string& value, const std::string& name) {
    return "echo " + value + " > " + path(name) + ".tmp && mv " + path(name) + ".tmp " + path(name);
  }
  std::string path(const std::string& name) { return (temp / name).string(); }

  test::TempDir temp;
  ManualClock clock;
  PsProcessTable table{clock};
  RivuParentWatchedProcess watched{clock, table};
};

TEST_F(WatchedTest, ExitStatusStreamsAndInputPassThroughTheWrapper) {
  const ChildProcessHandle exiting = start("echo out; echo err >&2; exit 3");
  const auto streams = collect(exiting.get());
  ASSERT_TRUE(spinUntil([&] { return exiting->isComplete(); }));
  EXPECT_EQ(exiting->exitCode(), 3);
  EXPECT_EQ(streams->output, "out\n");
  EXPECT_EQ(streams->error, "err\n");  // no job-control notices of the wrapper

  const ChildProcessHandle cat = runTask(watched.start("/bin/cat", {}));
  const auto echoed = collect(cat.get());
  cat->writeStandardInput("hello\n");
  cat->writeStandardInput("world\n");
  cat->closeStandardInput();
  ASSERT_TRUE(spinUntil([&] { return cat->isComplete(); }));
  EXPECT_EQ(echoed->output, "hello\nworld\n");
  EXPECT_EQ(cat->exitCode(), 0);

  const ChildProcessHandle missing = runTask(watched.start(path("missing-program"), {}));
  ASSERT_TRUE(spinUntil([&] { return missing->isComplete(); }));
  EXPECT_EQ(missing->exitCode(), 127);
}

TEST_F(WatchedTest, TheChildHasAGroupOfItsOwnAndTheEnvironmentIsApplied) {
  const ChildProcessHandle process = runTask(watched.start(
      "/bin/sh", {"-c", "echo \"$TREVIX_TEST_VALUE $(pwd)\"; ps -o pgid= -p $$; echo $$"},
      {.environment = std::map<std::string, std::string>{{"TREVIX_TEST_VALUE", "v"}},
       .workingDirectory = temp.path().string()}));
  const auto streams = collect(process.get());
  ASSERT_TRUE(spinUntil([&] { return process->isComplete(); }));
  std::istringstream lines(streams->output);
  std::string first;
  long group = 0;
  long self = 0;
  std::getline(lines, first);
  lines >> group >> self;
  EXPECT_EQ(first, "v " + temp.path().string());
  EXPECT_EQ(group, self);
  EXPECT_NE(group, ::getpgrp());
}

TEST_F(WatchedTest, TerminateTreeEndsTheChildAndItsGroup) {
  const ChildProcessHandle process =
      start("sleep 30 & " + publish("$!", "grandchild") + "; " + publish("$$", "child") + "; wait");
  ASSERT_TRUE(spinUntil([&] { return exists("child") && exists("grandchild"); }));
  const pid_t child = readPid(temp / "child");
  const pid_t grandchild = readPid(temp / "grandchild");
  runTask(watched.terminateTree(process.get()));
  EXPECT_TRUE(process->hasExited());
  EXPECT_TRUE(spinUntil([&] { return isGone(child) && isGone(grandchild); }, 5s));
}

TEST_F(WatchedTest, AChildThatIgnoresTermIsKilledWithItsGroup) {
  const ChildProcessHandle process =
      start("trap '' TERM; " + publish("$$", "child") + "; exec sleep 30");
  ASSERT_TRUE(spinUntil([&] { return exists("child"); }));
  const pid_t child = readPid(temp / "child");
  // The wrapper's own grace (two seconds of real time in the shell) ends it.
  runTask(watched.terminateTree(process.get()));
  EXPECT_TRUE(spinUntil([&] { return isGone(child); }, 20s));
}

TEST_F(WatchedTest, AWatchedChildDiesWithItsKilledParent) {
  ChildProcess::Options options;
  options.executable = TREVIX_PARENT_WATCH_STAND_IN;
  options.arguments = {path("child")};
  const ChildProcessHandle parent = ChildProcess::start(options);
  ASSERT_TRUE(spinUntil([&] { return exists("child"); }));
  const pid_t child = readPid(temp / "child");
  EXPECT_FALSE(isGone(child));
  ::kill(parent->pid(), SIGKILL);
  EXPECT_TRUE(spinUntil([&] { return isGone(child); }, 10s));
}

// The watched-child tests wait for a process to be gone; a wait that returns early is a fault of
// these probes, not of the watcher.
TEST(ProcessProbeTest, AProcessSeenGoneStaysGone) {
  const struct {
    std::string_view line;
    char state;
  } rows[] = {
      {"4242 (sleep) S 1 4242", 'S'},
      {"4242 (sleep) Z 1 4242", 'Z'},
      {"4242 (a) b (c)) X 1 4242", 'X'},  // a name with spaces and parentheses
      {"", '\0'},                         // no entry any more
      {"4242 (cut", '\0'},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.line));
    EXPECT_EQ(test::processStateOf(row.line), row.state);
  }
  EXPECT_FALSE(isGone(::getpid()));
  EXPECT_FALSE(isGone(0));  // an unread process id never passes as gone

  // A condition seen holding ends the wait with true, even when it flips back at once (a process
  // being collected flips from zombie to dead to absent while the probe looks).
  int calls = 0;
  EXPECT_TRUE(spinUntil([&] { return ++calls == 3; }, 5s));
}

}  // namespace
}  // namespace trevix

// What one short program costs to start and collect, three ways in turn: plain posix_spawn with
// poll and waitpid (as a shell runs it), our ChildProcess driven on the event loop, and a whole
// run of the platform command runner. Per way it prints the median wall time, and the median of
// the per-round differences from plain posix_spawn; the ways alternate inside every round so
// that a busy machine weighs on all of them alike. A timed program, not a test.
//
//   trevix_process_start_bench [--rounds N] [--grow MB] [PROGRAM ARGUMENTS...]
//                                             (default: 400 rounds of /usr/bin/true)
//
// --grow runs everything inside a process grown by that many resident megabytes, as the
// application is.

#include "base/clock.h"
#include "bench_support.h"
#include "platform/process/child_process.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Times one short program started and collected in three ways, and compares two of them with the
// plain one. The command line yields a program, a round count and an amount of memory to occupy.
// Each round runs all three ways one after another, every run going from start to collected exit
// inside its own timed span. The times are kept per way and indexed by round, so that the closing
// table can subtract the plain time of the same round. A program that exits with anything but 0
// ends the bench with an exception.
extern char** environ;

namespace trevix {
namespace {

using StartClock = std::chrono::steady_clock;

// The program under test, the same for all three ways. The plain way hands the executable to
// posix_spawn, which does not search PATH, so it must be a path such as /usr/bin/true.
struct StartProgram {
  std::string executable;
  std::vector<std::string> arguments;
};

void runPlain(const StartProgram& program) {
  std::vector<std::string> argvStorage{program.executable};
  argvStorage.insert(argvStorage.end(), program.arguments.begin(), program.arguments.end());
  std::vector<char*> argv;
  // The pointers refer into argvStorage, which is therefore complete before this loop and is not
  // changed until the spawn has returned.
  for (std::string& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int outPipe[2];
  int errPipe[2];
  // Both ends are close-on-exec, while the copies that dup2 makes in the child are not. The
  // program thus inherits only its standard streams, and once it has exited the pipes can reach
  // their end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now, since a writer left open here would keep read from
  // ever returning 0. Both pipes are polled together, because a program blocked on a full error
  // pipe would never finish its output.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the pipes that have not ended yet. A failed spawn starts at 0, which skips the reading
  // and goes on to the error below.
  int open = spawned == 0 ? 2 : 0;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR)) {
        // A negative descriptor is ignored by poll, so an ended pipe stays in the array without
        // waking the loop again.
        fd.fd = -1;
        --open;
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  while (spawned == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the program failed (plain)");
  }
}

// Deferred deletions run inside exec() or when asked for by name; this loop has no exec().
void runDeferredDeletions() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void runChildProcess(const StartProgram& program, QEventLoop& loop) {
  ChildProcess::Options options;
  options.executable = program.executable;
  options.arguments = program.arguments;
  options.ownProcessGroup = true;
  ChildProcessHandle child = ChildProcess::start(options);
  while (!child->isComplete()) loop.processEvents(QEventLoop::WaitForMoreEvents);
  if (child->exitCode() != 0) throw std::runtime_error("the program failed (ChildProcess)");
  // Letting go of the child and running deferred deletions here charges the clean-up to this run,
  // not to the way that is timed next.
  child.reset();
  runDeferredDeletions();
}

void runCommandRunner(const StartProgram& program, RivuProcessCommandRunner& runner,
                      QEventLoop& loop) {
  const RivuPlatformCommand command(
      "bench-start", program.executable, program.arguments,
      RivuPlatformCommand::Settings{.environment = {{"LC_ALL", "C"}}});
  // Doubles as the completion flag: the coroutine fills it after the runner has answered, and the
  // loop below turns until it holds a value.
  std::optional<RivuPlatformCommandResult> result;
  auto drive = [](RivuProcessCommandRunner& r, RivuPlatformCommand c,
                  std::optional<RivuPlatformCommandResult>* out) -> QCoro::Task<void> {
    out->emplace(co_await r.run(std::move(c)));
  };
  QCoro::Task<void> driver = drive(runner, command, &result);
  while (!result) loop.processEvents(QEventLoop::WaitForMoreEvents);
  runDeferredDeletions();
  if (result->exitCode != 0) throw std::runtime_error("the program failed (runner)");
}

int runStartBench(const std::vector<std::string>& arguments) {
  int rounds = 400;
  std::size_t grownMegabytes = 0;
  StartProgram program;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Options count only until the program is named; everything after it belongs to the program.
    // With "--rounds 50 /bin/echo --rounds 3", the bench does 50 rounds and echo receives
    // "--rounds" and "3".
    if (program.executable.empty() && arguments[i] == "--rounds" && i + 1 < arguments.size()) {
      rounds = std::max(1, std::atoi(arguments[++i].c_str()));
    } else if (program.executable.empty() && arguments[i] == "--grow" &&
               i + 1 < arguments.size()) {
      grownMegabytes = static_cast<std::size_t>(std::max(0, std::atoi(arguments[++i].c_str())));
    } else if (program.executable.empty()) {
      program.executable = arguments[i];
    } else {
      program.arguments.push_back(arguments[i]);
    }
  }
  if (program.executable.empty()) program.executable = "/usr/bin/true";
  std::vector<char> ballast(grownMegabytes * 1024 * 1024);
  // One write in every 4096 bytes touches each page of that size, 256 writes per megabyte, so that
  // the memory is resident and not merely reserved.
  for (std::size_t at = 0; at < ballast.size(); at += 4096) ballast[at] = static_cast<char>(at);

  SystemClock clock;
  PsProcessTable table(clock);
  RivuProcessCommandRunner runner(clock, table);
  QEventLoop loop;
  // Plain posix_spawn must stay first, as the table below subtracts times[0] from every way.
  const std::vector<std::pair<const char*, std::function<void()>>> ways{
      {"posix_spawn", [&] { runPlain(program); }},
      {"ChildProcess", [&] { runChildProcess(program, loop); }},
      {"command runner", [&] { runCommandRunner(program, runner, loop); }},
  };
  std::vector<std::vector<double>> times(ways.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      // Each way leads in turn.
      const std::size_t way = (k + static_cast<std::size_t>(round)) % ways.size();
      const auto start = StartClock::now();
      ways[way].second();
      times[way].push_back(
          std::chrono::duration<double, std::micro>(StartClock::now() - start).count());
    }
  }
  std::printf("%s, %d rounds%s\n", program.executable.c_str(), rounds,
              grownMegabytes ? (", process grown by " + std::to_string(grownMegabytes) + " MB")
                                   .c_str()
                             : "");
  std::printf("%-16s %12s %22s\n", "way", "median us", "median us beyond plain");
  for (std::size_t way = 0; way < ways.size(); ++way) {
    std::vector<double> beyond;
    for (int round = 0; round < rounds; ++round) {
      // Differences are taken within a round before the median. Plain times of 500, 900 and 520
      // against 560, 970 and 575 give 60, 70 and 55, so the median is 60 and the slow round does
      // little harm.
      beyond.push_back(times[way][static_cast<std::size_t>(round)] -
                       times[0][static_cast<std::size_t>(round)]);
    }
    std::printf("%-16s %12.0f %22.0f\n", ways[way].first, bench::median(times[way]),
                bench::median(beyond));
  }
  // Reading the memory after the last round through a volatile keeps it in use for the whole
  // measurement.
  volatile char keep = ballast.empty() ? 0 : ballast[ballast.size() / 2];
  (void)keep;
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Declared after the application object and so destroyed before it, which leaves the application
  // in place for whatever work is still pending.
  const trevix::bench::FinishPendingWorkAtExit finishing;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return trevix::bench::guardedMain("process_start_bench",
                                    [&] { return trevix::runStartBench(arguments); });
}

// Stands in for the application in tests of parent-watched children: starts one watched child
// that writes its process id to the file named by the first argument, then runs until killed.

#include "base/async/launch.h"
#include "base/clock.h"
#include "platform/process/child_process.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <string>

namespace {

// Both pointers name objects of main(), which outlive the event loop.
QCoro::Task<void> startChild(trevix::RivuParentWatchedProcess* watched, std::string pidFile,
                             trevix::ChildProcessHandle* keep) {
  std::vector<std::string> arguments{
      "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 60", std::move(pidFile)};
  *keep = co_await watched->start("/bin/sh", std::move(arguments));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <child-pid-file>\n", argv[0]);
    return 2;
  }
  trevix::SystemClock clock;
  trevix::PsProcessTable table(clock);
  trevix::RivuParentWatchedProcess watched(clock, table);
  trevix::ChildProcessHandle child;
  trevix::launch(startChild(&watched, argv[1], &child), "start the watched child");
  return app.exec();
}

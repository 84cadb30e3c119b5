// A second process for the cache tests. Commands:
//   hold-gate <entry> <purpose>   take the entry's gate, print "held", hold it until standard
//                                 input closes, then release it
//   prune <support> <root> <managed 0|1> <policy JSON>
//                                 run one prune and print its summary as JSON
//   lease <root> <entry>          take an activity lease, print "leased", release it when
//                                 standard input closes, print "released"
// Exits with 2 and a line on standard error when a step fails.

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/value.h"
#include "platform/cache/rivu_cache_activity_lease.h"
#include "platform/cache/rivu_cache_retention_worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

void waitForStandardInputToClose() {
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

int holdGate(const std::string& entry, const std::string& purpose) {
  trevix::SystemClock clock;
  const auto gate =
      trevix::RivuCacheRetentionWorker::tryAcquireOperationGate(clock, entry, purpose);
  if (!gate) {
    std::cerr << "gate busy" << std::endl;
    return 2;
  }
  std::cout << "held" << std::endl;
  waitForStandardInputToClose();
  trevix::RivuCacheRetentionWorker::releaseOperationGate(*gate);
  return 0;
}

int prune(int argc, char** argv) {
  if (argc < 6) return 2;
  trevix::SystemClock clock;
  const trevix::Value answer = trevix::RivuCacheRetentionWorker::execute(
      clock, argv[2], argv[3], std::string(argv[4]) == "1", trevix::parseJson(argv[5]), "builtIn");
  std::cout << trevix::toJson(answer) << std::endl;
  return 0;
}

QCoro::Task<void> holdLease(std::string root, std::string entry, int* exitCode) {
  trevix::SystemClock clock;
  try {
    auto lease = co_await trevix::RivuCacheActivityLease::acquire(clock, root, false, entry);
    std::cout << "leased" << std::endl;
    waitForStandardInputToClose();
    co_await lease->release();
    std::cout << "released" << std::endl;
    *exitCode = 0;
  } catch (...) {
    std::cerr << trevix::describeException(std::current_exception()) << std::endl;
    *exitCode = 2;
  }
  QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "hold-gate" && argc >= 4) return holdGate(argv[2], argv[3]);
    if (command == "prune") return prune(argc, argv);
    if (command == "lease" && argc >= 4) {
      int exitCode = 2;
      QTimer::singleShot(
          0, [&] { trevix::launch(holdLease(argv[2], argv[3], &exitCode), "hold a lease"); });
      app.exec();
      return exitCode;
    }
  } catch (...) {
    std::cerr << trevix::describeException(std::current_exception()) << std::endl;
    return 2;
  }
  std::cerr << "usage: cache_peer hold-gate|prune|lease ..." << std::endl;
  return 2;
}

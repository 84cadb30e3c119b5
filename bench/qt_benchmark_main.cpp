// The main of benchmarks that need a Qt event loop's application object (coroutines, sockets,
// timers): Google Benchmark's own main, with a QCoreApplication alive around the run; the work
// the benchmarks left on the loop is finished before it goes.
#include "base/async/post.h"

#include <QtCore/QCoreApplication>
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  trevix::finishPendingWork();
  return 0;
}

#pragma once

// Helpers of the cache retention tests: entry trees with set file times, a manual clock that
// starts at the real time (file times the system writes itself, such as a gate's, must line up
// with it), and a second process.

#include "base/clock.h"
#include "base/time.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

// The real time now, rounded down to whole seconds.
Instant realNow();

// atime and mtime of one item (a link itself, never its target).
void setItemTimes(const std::filesystem::path& path, Instant time);
// The same for every item of a tree, deepest first.
void setTreeTimes(const std::filesystem::path& path, Instant time);

// A folder holding one file of `bytes` bytes, every item's times set to `lastUse`.
void makeEntry(const std::filesystem::path& entry, std::int64_t bytes, Instant lastUse);

std::string controlJson(const std::string& fields);  // {"schemaVersion":1,"product":..., fields}

// A cache_peer process, ended (killed) when the object goes away.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& arguments);
  ~Peer();

  // Waits (bounded) for the next line of standard output.
  std::string readLine(std::chrono::milliseconds bound = std::chrono::seconds(20));
  void closeInput();
  int waitForExit(std::chrono::milliseconds bound = std::chrono::seconds(30));
  std::string standardError();
  void kill();

 private:
  std::unique_ptr<QProcess> m_process;
};

// The summary JSON that `cache_peer prune` prints.
std::string runPeerPrune(const std::string& support, const std::string& root, bool managed,
                         const std::string& policyJson);

}  // namespace trevix::test

#include "base/async/future.h"

namespace trevix::test {

// Runs a task that waits on the manual clock, moving the clock by `step` until it completes.
template <typename T>
T driveWithClock(ManualClock& clock, QCoro::Task<T> task, Duration step, int maxSteps = 10000) {
  Future<T> future = toFuture(std::move(task));
  for (int i = 0; i < maxSteps && !future.isDone(); ++i) clock.advance(step);
  if (!future.isDone()) throw std::runtime_error("the task did not complete on the manual clock");
  if constexpr (std::is_void_v<T>) {
    future.result();
  } else {
    return future.result();
  }
}

}  // namespace trevix::test

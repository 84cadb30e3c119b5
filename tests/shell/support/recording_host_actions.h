#pragma once

// Host steps of a self-update that write down what was asked ("name(arguments)" in `calls`),
// fail where a test says so, and wait where a test holds them.

#include "base/async/future.h"
#include "base/error.h"
#include "shell/updates/update_host_actions.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class RecordingHostActions final : public UpdateHostActions {
 public:
  QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) override {
    return step(std::string("setHostSessionEligibility(") + (eligible ? "true" : "false") + ", " +
                reason + ")");
  }
  QCoro::Task<void> setQueueClaimingPaused(bool paused) override {
    return step(std::string("setQueueClaimingPaused(") + (paused ? "true" : "false") + ")");
  }
  QCoro::Task<void> checkpointActiveRuns() override { return step("checkpointActiveRuns()"); }
  QCoro::Task<void> waitForActiveRunsToSettle() override {
    return step("waitForActiveRunsToSettle()");
  }
  QCoro::Task<void> releaseRecoverableRunLeases() override {
    return step("releaseRecoverableRunLeases()");
  }
  QCoro::Task<void> terminateProviderProcesses(Duration grace) override {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
    return step("terminateProviderProcesses(" + std::to_string(millis) + "ms)");
  }

  // The calls of one kind, e.g. "setQueueClaimingPaused".
  std::vector<std::string> callsOf(const std::string& name) const {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.rfind(name + "(", 0) == 0) found.push_back(call);
    }
    return found;
  }

  std::vector<std::string> calls;
  // By call text: the step fails with this message.
  std::map<std::string, std::string> failures;
  // By call text: the step waits until the completer completes.
  std::map<std::string, Completer<void>> holds;

 private:
  QCoro::Task<void> step(std::string call) {
    calls.push_back(call);
    if (const auto hold = holds.find(call); hold != holds.end()) {
      const Future<void> released = hold->second.future();
      co_await released;
    }
    if (const auto failure = failures.find(call); failure != failures.end()) {
      throw Error("host_step_failed", failure->second);
    }
  }
};

}  // namespace trevix::test

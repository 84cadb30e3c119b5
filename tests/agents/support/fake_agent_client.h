#pragma once

// An agent client for tests of what uses clients: its probe, install and usage read answer what
// the test set, after a delay on the test's clock when one is set, or fail when told to. Events
// are emitted by the test. Thread and turn operations are not part of these tests and fail.

#include "agents/runtimes/agent_exceptions.h"
#include "agents/support/stub_agent_client.h"
#include "base/clock.h"
#include "base/error.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class FakeAgentClient final : public StubAgentClient {
 public:
  FakeAgentClient(std::string backend, Clock& clock)
      : StubAgentClient(backend),
        probeAnswer(AgentBackendStatus::ready(backend)),
        installAnswer(AgentBackendStatus::ready(std::move(backend))),
        m_clock(clock) {}

  // ---- What the test controls
  AgentBackendStatus probeAnswer;
  Duration probeDelay{};
  bool probeThrows = false;
  AgentBackendStatus installAnswer;
  Duration installDelay{};
  bool installThrows = false;
  Value rateLimitsReport = Value::object();
  Duration usageDelay{};
  bool usageThrows = false;
  std::vector<Value> modelsAnswer;
  Duration modelsDelay{};
  bool modelsThrow = false;
  bool sharesFiles = true;
  bool awaitingSignIn = false;
  // Listening to the events fails, as a stream that allows one listener does for a second.
  bool eventsRefused = false;

  // ---- What happened
  int probes = 0;
  int installs = 0;
  int usageReads = 0;
  int modelReads = 0;
  int signIns = 0;
  int signInCancels = 0;
  int eventListens() const { return m_eventListens; }
  bool hasEventListener() const { return m_events.hasListener(); }

  void failEvents(std::exception_ptr error) { m_events.addError(std::move(error)); }
  void closeEvents() { m_events.close(); }

  Stream<AgentEvent> events() const override {
    if (eventsRefused) throw Error("stream_already_listened", "The events have a listener.");
    ++m_eventListens;
    return m_events.stream();
  }
  bool sharesLocalFiles() const override { return sharesFiles; }
  bool isAwaitingSignIn() const override { return awaitingSignIn; }

  QCoro::Task<AgentBackendStatus> probeStatus() override {
    ++probes;
    const AgentBackendStatus answer = probeAnswer;
    const bool fails = probeThrows;
    co_await delayed(probeDelay);
    if (fails) throw AgentStateError("The probe failed.");
    co_return answer;
  }
  QCoro::Task<AgentBackendStatus> install() override {
    ++installs;
    const AgentBackendStatus answer = installAnswer;
    const bool fails = installThrows;
    co_await delayed(installDelay);
    if (fails) throw AgentStateError("The install failed.");
    co_return answer;
  }
  // A copy: QCoro moves from an lvalue that is co_returned.
  QCoro::Task<AgentBackendStatus> signIn() override {
    ++signIns;
    co_return AgentBackendStatus(probeAnswer);
  }
  QCoro::Task<AgentBackendStatus> waitForSignIn() override {
    co_return AgentBackendStatus(probeAnswer);
  }
  QCoro::Task<void> cancelSignIn() override {
    ++signInCancels;
    co_return;
  }

  QCoro::Task<std::vector<Value>> listModels() override {
    ++modelReads;
    std::vector<Value> models = modelsAnswer;
    const bool fails = modelsThrow;
    co_await delayed(modelsDelay);
    if (fails) throw AgentStateError("The model list failed.");
    co_return models;
  }
  QCoro::Task<Value> readAccountRateLimits() override {
    ++usageReads;
    const Value report = rateLimitsReport;
    const bool fails = usageThrows;
    co_await delayed(usageDelay);
    if (fails) throw AgentStateError("The usage read failed.");
    co_return report;
  }

  // It runs no threads: every thread and turn operation fails.
  QCoro::Task<std::optional<std::string>> activeTurnId(std::string) override { throw unused(); }
  QCoro::Task<void> setThreadName(std::string, std::string) override { throw unused(); }

 private:
  // The clock's sleep, or nothing at all for no delay, so that an answer without a delay comes at
  // once.
  QCoro::Task<void> delayed(Duration delay) {
    if (delay > Duration::zero()) co_await m_clock.sleep(delay);
  }
  Clock& m_clock;
  mutable int m_eventListens = 0;
};

}  // namespace trevix::test

#pragma once

// The base of the tests' agent clients: a connected client of one backend whose account
// operations answer ready (no models, no usage), whose events the test emits, and whose thread and
// turn operations fail as not part of the test. A test's client overrides only what its test uses.

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class StubAgentClient : public AgentClient {
 public:
  explicit StubAgentClient(std::string backend = "codex") : m_backend(std::move(backend)) {}

  void emit(AgentEvent event) { m_events.add(std::move(event)); }

  std::string backend() const override { return m_backend; }
  AgentCapabilities capabilities() const override { return {}; }
  Stream<AgentEvent> events() const override { return m_events.stream(); }
  bool isConnected() const override { return true; }
  bool sharesLocalFiles() const override { return true; }
  bool isAwaitingSignIn() const override { return false; }
  QCoro::Task<void> initialize() override { co_return; }
  QCoro::Task<void> dispose() override { co_return; }

  QCoro::Task<AgentBackendStatus> probeStatus() override {
    co_return AgentBackendStatus::ready(m_backend);
  }
  QCoro::Task<AgentBackendStatus> install() override {
    co_return AgentBackendStatus::ready(m_backend);
  }
  QCoro::Task<AgentBackendStatus> signIn() override {
    co_return AgentBackendStatus::ready(m_backend);
  }
  QCoro::Task<AgentBackendStatus> waitForSignIn() override {
    co_return AgentBackendStatus::ready(m_backend);
  }
  QCoro::Task<void> cancelSignIn() override { co_return; }
  QCoro::Task<std::vector<Value>> listModels() override { co_return std::vector<Value>{}; }
  QCoro::Task<Value> readAccountRateLimits() override { co_return Value::object(); }

  QCoro::Task<std::string> startThread(AgentThreadStart) override { throw unused(); }
  QCoro::Task<void> resumeThread(AgentThreadResume) override { throw unused(); }
  QCoro::Task<void> startTurn(AgentTurnStart) override { throw unused(); }
  QCoro::Task<void> steerTurn(AgentTurnSteer) override { throw unused(); }
  QCoro::Task<void> interruptTurn(std::string) override { throw unused(); }
  QCoro::Task<std::optional<std::string>> activeTurnId(std::string) override {
    co_return std::nullopt;
  }
  QCoro::Task<void> archiveThread(std::string) override { throw unused(); }
  QCoro::Task<void> setThreadName(std::string, std::string) override { co_return; }

 protected:
  static AgentStateError unused() { return AgentStateError("Not part of these tests."); }

  std::string m_backend;
  StreamController<AgentEvent> m_events{StreamKind::Broadcast};
};

}  // namespace trevix::test

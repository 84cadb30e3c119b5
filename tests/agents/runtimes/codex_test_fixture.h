#pragma once

// A Codex client on virtual time pointed at the scripted stand-in of the command-line tool. The
// scenario and the stand-in's log live in a temporary folder; the log lists, one JSON object a
// line, every command line and message the stand-in received.

#include "agents/runtimes/codex/codex_app_server_client.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

namespace trevix::test {

// Scenario building blocks.
inline Value rule(const std::string& method, Value actions, int times = -1) {
  Value r{{"method", method}, {"actions", std::move(actions)}};
  if (times >= 0) r["times"] = times;
  return r;
}
inline Value result(Value value) {
  return Value{{"result", std::move(value)}};
}
inline Value failure(const std::string& message) {
  return Value{{"error", {{"code", -32600}, {"message", message}}}};
}
inline Value notify(const std::string& method, Value params) {
  return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
}
// A request from the server, answered by the client; the stand-in waits for the answer.
inline Value serverRequest(const std::string& method, Value params) {
  return Value{{"send", {{"id", "$next"}, {"method", method}, {"params", std::move(params)}}}};
}
inline Value awaitReply() {
  return Value{{"awaitReply", true}};
}
inline Value handshakeRule() {
  return rule("initialize", Value::array({result(Value{{"userAgent", "stand-in"}})}));
}

class CodexClientTest : public ::testing::Test {
 protected:
  ~CodexClientTest() override {
    if (client) runTask(client->dispose());
  }

  // Writes the scenario: app-server rules (the handshake rule comes first) and exec runs.
  void script(Value rules, Value execRuns = Value::array(), Value onStart = Value::array()) {
    Value all = Value::array({handshakeRule()});
    for (auto& r : rules) all.push_back(r);
    const Value scenario{{"appServer", {{"onStart", onStart}, {"rules", all}}},
                         {"exec", {{"runs", execRuns}}}};
    writeFile(scenarioPath(), toJson(scenario));
  }

  std::filesystem::path scenarioPath() const { return dir / "scenario.json"; }
  std::filesystem::path logPath() const { return dir / "stand-in.log"; }

  CodexAppServerClientSettings settings() {
    CodexAppServerClientSettings s;
    s.clock = &clock;
    s.processes = &processes;
    s.executable = TREVIX_CODEX_STAND_IN;
    s.remoteServerUrl = "";
    AgentImageSourcePolicy policy;
    policy.trustedFolders = {dir.path()};
    s.imagePolicy = policy;
    s.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
    ProcessEnvironment environment = currentProcessEnvironment();
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = scenarioPath().string();
    environment["TREVIX_CODEX_STAND_IN_LOG"] = logPath().string();
    s.environment = environment;
    s.temporaryFolder = dir.path().string();
    return s;
  }

  void createClient(CodexAppServerClientSettings s) {
    client = CodexAppServerClient::create(std::move(s));
    subscription = client->events().listen([this](const AgentEvent& e) { events.push_back(e); });
  }
  void createClient() { createClient(settings()); }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return runTask(std::move(task), std::chrono::seconds(20));
  }

  // Waits for the task while moving virtual time through the pauses between handshake attempts:
  // each failed attempt is announced on the diagnostics before its pause starts.
  template <typename T>
  T runAcrossRetries(QCoro::Task<T> task) {
    Future<T> pending = toFuture(std::move(task));
    std::size_t seen = 0;
    // The pause last moved through, until it has been moved through once more.
    int unconfirmedPause = 0;
    const auto started = std::chrono::steady_clock::now();
    while (!pending.isDone()) {
      const bool moved = spinUntil([&] { return pending.isDone() || diagnostics.size() > seen; },
                                   std::chrono::milliseconds(500));
      if (!moved) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
          throw TaskTimedOut();
        }
        // Another timer may have stood for the pause when the clock moved, the pause being armed
        // just after: move through it once more.
        if (unconfirmedPause > 0 && clock.pendingTimerCount() > 0) {
          clock.advance(std::chrono::milliseconds(std::exchange(unconfirmedPause, 0)));
        }
        continue;
      }
      unconfirmedPause = 0;
      while (seen < diagnostics.size()) {
        const std::string& line = diagnostics[seen++];
        const auto at = line.find("attempt ");
        // The last attempt is followed by no pause.
        if (at == std::string::npos) continue;
        const int attempt = std::stoi(line.substr(at + 8));
        if (attempt < CodexAppServerClient::kInitializeAttempts) {
          unconfirmedPause = attempt * 250;
          advanceSoon(unconfirmedPause);
        }
      }
    }
    if constexpr (std::is_void_v<T>) {
      pending.result();
    } else {
      return pending.result();
    }
  }

  // Advances once the pause has been armed (the reset of the transport comes first); between
  // attempts the pause is the client's only timer.
  void advanceSoon(int milliseconds) {
    spinUntil([&] { return clock.pendingTimerCount() > 0; }, std::chrono::seconds(5));
    clock.advance(std::chrono::milliseconds(milliseconds));
  }

  // Every log entry of a kind ("received", "argv", "exec").
  std::vector<Value> logged(const std::string& kind) const {
    std::vector<Value> entries;
    std::ifstream in(logPath());
    std::string line;
    while (std::getline(in, line)) {
      const auto entry = tryParseJson(line);
      if (entry && entry->value("kind", std::string()) == kind) entries.push_back(*entry);
    }
    return entries;
  }
  // The messages the app-server received with this method.
  std::vector<Value> received(const std::string& method) const {
    std::vector<Value> messages;
    for (const auto& entry : logged("received")) {
      if (entry["message"].value("method", std::string()) == method) {
        messages.push_back(entry["message"]);
      }
    }
    return messages;
  }
  // The client's answers to server requests.
  std::vector<Value> replies() const {
    std::vector<Value> messages;
    for (const auto& entry : logged("received")) {
      if (!entry["message"].contains("method")) messages.push_back(entry["message"]);
    }
    return messages;
  }
  std::vector<AgentEvent> eventsNamed(const std::string& method) const {
    std::vector<AgentEvent> found;
    for (const auto& e : events) {
      if (e.method == method) found.push_back(e);
    }
    return found;
  }
  bool waitFor(const std::function<bool()>& condition) {
    return spinUntil(condition, std::chrono::seconds(15));
  }

  TempDir dir;
  ManualClock clock;
  PsProcessTable table{clock};
  RivuParentWatchedProcess processes{clock, table};
  std::vector<std::string> diagnostics;
  std::shared_ptr<CodexAppServerClient> client;
  std::vector<AgentEvent> events;
  StreamSubscription subscription;
};

}  // namespace trevix::test

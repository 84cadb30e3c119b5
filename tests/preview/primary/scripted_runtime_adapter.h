#pragma once

// A runtime adapter whose runtimes are scripted: each call is recorded, any step can be told to
// fail, readiness waits can be held open, and every started runtime has a process id whose exit
// the test decides (a stop ends it).

#include "base/async/future.h"
#include "base/error.h"
#include "preview/adapters/runtime_adapter.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trevix::test {

class ScriptedRuntimeAdapter final : public RuntimeAdapter {
 public:
  // Process ids count from `firstProcess`, so that two adapters never share one.
  explicit ScriptedRuntimeAdapter(std::string key = "web", int firstProcess = 1)
      : m_key(std::move(key)), m_processes(firstProcess - 1) {}
  ~ScriptedRuntimeAdapter() override { endEverything(); }

  std::string adapterKey() const override { return m_key; }

  QCoro::Task<void> prepare(RuntimeAdapterContext context) override {
    note("prepare " + context.instance.sourceRevision);
    failIfAsked("prepare");
    co_return;
  }
  QCoro::Task<RuntimeHandle> start(RuntimeAdapterContext context) override {
    note("start " + context.instance.sourceRevision);
    failIfAsked("start");
    co_return launched(context);
  }
  QCoro::Task<void> waitUntilReady(RuntimeHandle handle, Duration) override {
    note("wait " + handle.processId);
    failIfAsked("wait");
    if (holdReadiness) {
      const Completer<void> held;
      m_held.push_back(held);
      co_await held.future();
    }
  }
  QCoro::Task<void> configure(RuntimeHandle handle, Value options) override {
    note("configure " + handle.processId);
    configured.push_back(options);
    failIfAsked("configure");
    co_return;
  }
  QCoro::Task<void> reload(RuntimeHandle handle) override {
    note("reload " + handle.processId + " " + handle.sourceRevision);
    failIfAsked("reload");
    co_return;
  }
  QCoro::Task<RuntimeHandle> restart(RuntimeAdapterContext context, RuntimeHandle handle) override {
    note("restart " + handle.processId);
    failIfAsked("restart");
    exit(handle.processId);
    co_return launched(context);
  }
  QCoro::Task<void> stop(RuntimeHandle handle) override {
    note("stop " + handle.processId);
    failIfAsked("stop");
    exit(handle.processId);
    co_return;
  }

  // The process ends by itself (or after a stop).
  void exit(const std::string& processId, int code = 0) {
    const auto found = m_exits.find(processId);
    if (found == m_exits.end()) return;
    found->second.tryComplete(code);
    running.erase(processId);
  }
  void releaseReadiness() {
    std::vector<Completer<void>> held;
    held.swap(m_held);
    for (const Completer<void>& wait : held) wait.tryComplete();
  }
  void endEverything() {
    releaseReadiness();
    for (auto& [id, exit] : m_exits) exit.tryComplete(0);
    running.clear();
  }
  std::vector<std::string> takeCalls() {
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

  std::vector<std::string> calls;
  std::vector<Value> configured;
  std::set<std::string> running;
  // Steps that fail, each once.
  std::multiset<std::string> failing;
  bool holdReadiness = false;
  // Where started runtimes serve (a server of the test's); a made-up port per process otherwise.
  std::string localUri;

 private:
  void note(std::string call) { calls.push_back(std::move(call)); }
  void failIfAsked(const std::string& step) {
    const auto found = failing.find(step);
    if (found == failing.end()) return;
    failing.erase(found);
    throw Error("scripted_" + step + "_failed", "The scripted runtime could not " + step + ".");
  }
  RuntimeHandle launched(const RuntimeAdapterContext& context) {
    const std::string processId = std::to_string(++m_processes);
    running.insert(processId);
    const Completer<int> exit;
    m_exits.emplace(processId, exit);
    return RuntimeHandle{.instanceId = context.instance.id,
                         .adapterKey = m_key,
                         .sourceRevision = context.instance.sourceRevision,
                         .startedAt = {},
                         .localUri = localUri.empty() ? "http://127.0.0.1:4" + processId + "/"
                                                      : localUri,
                         .processId = processId,
                         .exitCode = exit.future()};
  }

  std::string m_key;
  int m_processes;
  std::map<std::string, Completer<int>> m_exits;
  std::vector<Completer<void>> m_held;
};

}  // namespace trevix::test

#pragma once

// What the Codex client knows of each provider thread, kept in one place for the app-server
// client and its exec fallback. Lives as long as the client, on its event loop.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "base/value.h"

#include <map>
#include <optional>
#include <string>

namespace trevix {

struct CodexThreadState {
  // Recorded by startThread and resumeThread; never cleared.
  std::optional<std::string> sandbox;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // The last "turn/start" params without "input".
  std::optional<Value> turnSettings;
  // The running turn, from its start until its "turn/completed" or the end of the transport,
  // and the model it runs on.
  std::optional<std::string> activeTurn;
  std::optional<std::string> activeTurnModel;
  std::optional<std::string> lastCompletedTurn;
  // The turn that steering replaced ("" when none was running); it gates the thread's tool calls.
  std::optional<std::string> supersededTurn;
  // Bound by startThread and resumeThread, dropped by archiveThread.
  AgentToolHandler toolHandler;
};

class CodexThreads {
 public:
  // The thread's state, made empty on first use.
  CodexThreadState& operator[](const std::string& threadId) { return m_threads[threadId]; }
  const CodexThreadState* find(const std::string& threadId) const {
    const auto found = m_threads.find(threadId);
    return found == m_threads.end() ? nullptr : &found->second;
  }
  // The transport ended: no turn runs any more.
  void clearActiveTurns() {
    for (auto& [id, thread] : m_threads) thread.activeTurn.reset();
  }
  // Disposal forgets the turns; what was recorded of the threads themselves stays.
  void clearTurns() {
    for (auto& [id, thread] : m_threads) {
      thread.turnSettings.reset();
      thread.activeTurn.reset();
      thread.lastCompletedTurn.reset();
      thread.supersededTurn.reset();
    }
  }

 private:
  std::map<std::string, CodexThreadState> m_threads;
};

}  // namespace trevix

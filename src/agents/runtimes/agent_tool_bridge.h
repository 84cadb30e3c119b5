#pragma once

// Offers a turn's tools to an agent command-line tool that cannot take native tool definitions:
// a small MCP server (JSON-RPC over HTTP POST) on 127.0.0.1 with a fresh bearer token, each tool
// call forwarded to the session's tool handler. One bridge serves one turn. Requests are handled
// independently on the event loop, so a slow tool call holds back no other request. Only this
// machine's own clients are served: a request naming another site as its Host or Origin is
// refused, a connection whose request head has not arrived in time is closed, and the open
// connections are capped.
//
// Lifetime: owned by the turn that started it; the clock outlives it. Its connections and timers
// hold its state weakly; dispose() (or destruction) drops them all.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "base/time.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class Clock;

class AgentToolBridge {
 public:
  static constexpr std::int64_t kMaxBodyBytes = 1'048'576;
  static constexpr const char* kServerName = "trevix";
  static constexpr Duration kHeadTimeout = std::chrono::seconds(5);
  static constexpr int kMaxConnections = 16;

  AgentToolBridge(Clock& clock, std::vector<AgentDynamicTool> tools, AgentToolHandler call);
  ~AgentToolBridge();
  AgentToolBridge(const AgentToolBridge&) = delete;
  AgentToolBridge& operator=(const AgentToolBridge&) = delete;

  // Listens on a free loopback port and returns the MCP configuration (JSON text) that names the
  // server "trevix", its URL and the authorization header. Throws when it cannot listen.
  std::string start();
  // Forgets the token and closes the server; open connections are dropped.
  void dispose();
  std::uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix

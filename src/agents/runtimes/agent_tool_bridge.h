#pragma once

// Offers a turn's tools to an agent command-line tool that cannot take native tool definitions:
// a small MCP server (JSON-RPC over HTTP POST) on 127.0.0.1 with a fresh bearer token, each tool
// call forwarded to the session's tool handler. One bridge serves one turn. Requests are handled
// independently on the event loop, so a slow tool call holds back no other request.

#include "agents/runtimes/agent_dynamic_tool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AgentToolBridge {
 public:
  static constexpr std::int64_t kMaxBodyBytes = 1'048'576;
  static constexpr const char* kServerName = "trevix";

  AgentToolBridge(std::vector<AgentDynamicTool> tools, AgentToolHandler call);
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

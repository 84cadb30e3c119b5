#pragma once

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

// One of the application's tools offered to an agent.
struct AgentDynamicTool {
  std::string name;
  std::string description;
  Value inputSchema = Value::object();

  // {"type": "function", "name", "description", "inputSchema"}, in this order.
  Value toAppServerMap() const;
};

// What a tool call gives the agent; a refusal is success false with a sentence.
struct AgentDynamicToolResult {
  bool success = false;
  std::string text;

  friend bool operator==(const AgentDynamicToolResult&, const AgentDynamicToolResult&) = default;
};

// The one way an agent's tool calls reach the application: (tool name, arguments or absent).
using AgentToolHandler =
    std::function<QCoro::Task<AgentDynamicToolResult>(std::string, std::optional<Value>)>;

// Throws when the caller no longer has the right to run a provider turn.
using AgentAuthorityCallback = std::function<void()>;

}  // namespace trevix

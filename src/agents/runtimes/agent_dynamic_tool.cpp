/*
 * Describes one tool to the app-server as a function declaration, copying the tool's own fields.
 */
#include "agents/runtimes/agent_dynamic_tool.h"

namespace trevix {

Value AgentDynamicTool::toAppServerMap() const {
  Value map = Value::object();
  map["type"] = "function";
  map["name"] = name;
  map["description"] = description;
  map["inputSchema"] = inputSchema;
  return map;
}

}  // namespace trevix

#pragma once

#include "base/value.h"

#include <string>

namespace trevix {

// One event of an agent client, named after the app-server's notifications. `params` is always
// a map (empty when the source had none).
struct AgentEvent {
  std::string method;
  Value params = Value::object();

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

}  // namespace trevix

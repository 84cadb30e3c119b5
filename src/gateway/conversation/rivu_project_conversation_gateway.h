#pragma once

// The typed client of everything a project conversation exchanges with the backend:
// conversation documents and messages, message ingress and live runtime entries, and the
// conversation callables. Runs on the engine's event loop.

namespace trevix {

class RivuProjectConversationGateway {
 public:
  virtual ~RivuProjectConversationGateway() = default;
};

}  // namespace trevix

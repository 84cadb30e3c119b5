#pragma once

// What the account bindings use of the hosts feature: start it, follow its changes, connect this
// machine as a client, and read the account's hosts. The account bindings own it and dispose it
// with the account. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "models/rivu_host_identity.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class HostsProvider : public Listenable {
 public:
  // Turns hosting on or off from the stored host mode.
  virtual void start() = 0;
  // Restores or chooses the client connection when this machine does not host.
  virtual Future<void> connect() = 0;
  virtual std::vector<RivuHostIdentity> availableHosts() const = 0;
  virtual std::optional<RivuHostIdentity> connectedHost() const = 0;
  virtual std::optional<std::string> selectedHostId() const = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix

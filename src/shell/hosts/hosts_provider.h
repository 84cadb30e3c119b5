#pragma once

// What the account bindings and the hosts screens use of the hosts feature: start it, follow its
// changes, connect this machine as a client, read the account's hosts, and the state and actions
// of the host entry gate, the host settings and the connection sheet. The account bindings own
// it and dispose it with the account. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "models/rivu_host_identity.h"

#include <qcoro/qcorotask.h>

#include <exception>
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

  // What the hosts screens show.
  virtual bool canHost() const = 0;
  virtual bool isHosting() const = 0;
  // The host mode stays unknown without a failure: the entry gate asks.
  virtual bool needsChoice() const = 0;
  virtual bool isLoading() const = 0;
  virtual bool isChangingMode() const = 0;
  virtual bool isSavingMode() const = 0;
  virtual bool isSelectingHost() const = 0;
  virtual bool isRetryingDiscovery() const = 0;
  // Live desktop hosts other than this machine.
  virtual std::vector<RivuHostIdentity> otherHosts() const = 0;
  virtual std::optional<RivuHostIdentity> selectedHost() const = 0;
  virtual std::exception_ptr initializationFailure() const = 0;
  virtual std::exception_ptr modeFailure() const = 0;
  virtual std::exception_ptr discoveryFailure() const = 0;
  virtual std::exception_ptr availabilityFailure() const = 0;
  virtual std::exception_ptr connectionFailure() const = 0;

  // What the hosts screens do.
  virtual QCoro::Task<void> retry() = 0;
  virtual QCoro::Task<void> chooseHosting(bool enabled) = 0;
  virtual QCoro::Task<void> selectHost(std::string hostId) = 0;
  virtual QCoro::Task<void> retryDiscovery() = 0;
};

}  // namespace trevix

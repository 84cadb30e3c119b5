#pragma once

// The part of the foundation gateway that the hosts provider reads: the signed-in account, its
// hosts and their reachability. over() serves it from the foundation gateway itself; tests serve
// it from a stand-in.
//
// Lifetime: shared by its provider; the foundation gateway it wraps lives as long as the
// account's gateway scope, which outlives the provider.

#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_host_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationGatewayImpl;

class HostsGateway {
 public:
  virtual ~HostsGateway() = default;

  // Throws when nobody is signed in.
  virtual std::string currentAccountId() const = 0;
  virtual Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() = 0;
  virtual Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() = 0;
  virtual QCoro::Task<void> refreshCurrentAccountHosts() = 0;
  virtual QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts() = 0;

  static std::shared_ptr<HostsGateway> over(std::shared_ptr<RivuFoundationGatewayImpl> gateway);
};

}  // namespace trevix

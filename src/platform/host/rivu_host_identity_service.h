#pragma once

// Makes this launch's identity from the durable store. Stateless apart from the store, which must
// outlive every call.

#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class RivuHostInstallIdentityStore;

class RivuHostIdentityService {
 public:
  explicit RivuHostIdentityService(RivuHostInstallIdentityStore& store);

  // The stored install identity, a fresh UUID being the candidate.
  QCoro::Task<std::string> resolveInstallId() const;
  // Host id and proof from the store, and a new session id every call.
  QCoro::Task<RivuHostLaunchIdentity> startLaunch() const;

 private:
  RivuHostInstallIdentityStore& m_store;
};

}  // namespace trevix

#pragma once

// The host gateway's installation and launch calls: enrolment, registration and heartbeats.
//
// Lifetime: held by RivuHostGatewayImpl; keeps no state of its own, and each call copies the
// services it uses before its first suspension, so a call in flight survives it. Runs on the
// engine's event loop.

#include "gateway/host/rivu_host_gateway.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class CallableFunctions;
class RivuHostInstallIdentityStore;

class RivuHosts {
 public:
  using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

  RivuHosts(std::shared_ptr<CallableFunctions> functions,
            std::shared_ptr<RivuHostInstallIdentityStore> identityStore,
            EnvironmentReader environment);

  // What this machine reports as its platform and device family.
  static std::string_view hostPlatform();
  static std::string_view hostDeviceFamily();

  QCoro::Task<void> enrollCurrentInstallation();
  QCoro::Task<RivuHostRegistration> registerHost(RivuHostLaunchIdentity identity,
                                                 RivuHostRegistrationDetails details);
  QCoro::Task<Instant> heartbeatHost(RivuHostLaunchIdentity identity, RivuHostHeartbeat heartbeat);

 private:
  std::shared_ptr<CallableFunctions> m_functions;
  std::shared_ptr<RivuHostInstallIdentityStore> m_identityStore;
  EnvironmentReader m_environment;
};

}  // namespace trevix

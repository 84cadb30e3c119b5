/*
 * Narrows the foundation gateway to the HostsGateway interface by passing each call straight on;
 * streams, tasks and exceptions reach the caller unchanged.
 */
#include "shell/hosts/hosts_gateway.h"

#include "gateway/foundation/rivu_foundation_gateway_impl.h"

#include <utility>

namespace trevix {

namespace {

class FoundationHostsGateway final : public HostsGateway {
 public:
  explicit FoundationHostsGateway(std::shared_ptr<RivuFoundationGatewayImpl> gateway)
      : m_gateway(std::move(gateway)) {}

  std::string currentAccountId() const override { return m_gateway->currentAccountId(); }
  Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() override {
    return m_gateway->observeCurrentAccountHosts();
  }
  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() override {
    return m_gateway->observeCurrentAccountHostReachability();
  }
  // A plain function, not a coroutine: it hands back the gateway's own task, which holds no
  // reference to this adapter.
  QCoro::Task<void> refreshCurrentAccountHosts() override {
    return m_gateway->refreshCurrentAccountHosts();
  }
  QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts() override {
    return m_gateway->readCurrentAccountHosts();
  }

 private:
  // Shared ownership keeps the gateway alive as long as this adapter. It must not be null, since
  // each method dereferences it.
  std::shared_ptr<RivuFoundationGatewayImpl> m_gateway;
};

}  // namespace

std::shared_ptr<HostsGateway> HostsGateway::over(
    std::shared_ptr<RivuFoundationGatewayImpl> gateway) {
  return std::make_shared<FoundationHostsGateway>(std::move(gateway));
}

}  // namespace trevix

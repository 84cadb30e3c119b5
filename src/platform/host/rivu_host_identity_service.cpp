/*
 * Draws fresh random identifiers and offers them to the durable store, which returns the value
 * already stored or keeps the offered one. Only the session id bypasses the store, so it differs
 * between launches while the host id and proof persist.
 */
#include "platform/host/rivu_host_identity_service.h"

#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"

namespace trevix {

RivuHostIdentityService::RivuHostIdentityService(RivuHostInstallIdentityStore& store)
    : m_store(store) {}

QCoro::Task<std::string> RivuHostIdentityService::resolveInstallId() const {
  co_return co_await m_store.resolve(RivuIdentifierGenerator::uuidV4());
}

QCoro::Task<RivuHostLaunchIdentity> RivuHostIdentityService::startLaunch() const {
  // Taken before the first suspension, so the second store call does not read this object again. A
  // failure in either call propagates and no partial identity is made.
  RivuHostInstallIdentityStore& store = m_store;
  std::string hostId = co_await store.resolve(RivuIdentifierGenerator::uuidV4());
  std::string hostProof = co_await store.resolveProof(RivuIdentifierGenerator::hostProof());
  co_return RivuHostLaunchIdentity(std::move(hostId), RivuIdentifierGenerator::uuidV4(),
                                   std::move(hostProof));
}

}  // namespace trevix

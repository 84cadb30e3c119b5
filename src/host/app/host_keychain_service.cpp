/*
 * Binds the keyring's method handler to one hub at a time, with the stored hub pointer doubling as
 * the mark of being registered, so a second registration is ignored until shutdown clears it.
 */
#include "app/host_keychain_service.h"

#include "base/channels/channel_hub.h"
#include "platform/host/host_keychain_channel.h"
#include "platform/host/host_secret_store.h"

#include <utility>

namespace trevix {

HostKeychainService::HostKeychainService(std::shared_ptr<HostSecretStore> store,
                                         std::filesystem::path lockFile)
    : m_store(std::move(store)), m_lockFile(std::move(lockFile)) {}

void HostKeychainService::registerOn(const std::shared_ptr<ChannelHub>& channels) {
  requireGuiThread("register");
  if (m_channels || !channels) return;
  m_channels = channels;
  HostKeychainChannel::registerOn(*m_channels, m_store, m_lockFile);
}

void HostKeychainService::shutdown() {
  requireGuiThread("shutdown");
  if (!m_channels) return;
  // Unbinding needs the hub, so the pointer is released only afterwards.
  m_channels->setMethodHandler(HostKeychainChannel::kChannel, nullptr);
  m_channels.reset();
}

}  // namespace trevix

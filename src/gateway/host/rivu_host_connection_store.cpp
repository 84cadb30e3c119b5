/*
 * Reads and writes one account's connected host id under a single preferences key, turning a save
 * the store reports as failed into an exception.
 */
#include "gateway/host/rivu_host_connection_store.h"

#include "backend/api/preferences_store.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

RivuHostConnectionStore::RivuHostConnectionStore(std::shared_ptr<PreferencesStore> preferences,
                                                 std::string accountId)
    : m_preferences(std::move(preferences)),
      m_key("trevix.rivu.connected-host." + std::move(accountId)) {}

std::optional<std::string> RivuHostConnectionStore::read() const {
  return m_preferences->getString(m_key);
}

QCoro::Task<void> RivuHostConnectionStore::write(std::string hostId) const {
  // Kept in the coroutine frame so the store outlives the wait below even if this object is
  // destroyed meanwhile.
  std::shared_ptr<PreferencesStore> preferences = m_preferences;
  QCoro::Task<bool> saving = preferences->setString(m_key, std::move(hostId));
  if (!co_await std::move(saving)) {
    throw PlatformStateError("The connected host could not be saved.");
  }
}

}  // namespace trevix

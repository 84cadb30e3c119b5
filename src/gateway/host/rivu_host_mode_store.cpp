/*
 * Keeps one account's yes-or-no host setting under a key fixed at construction, reading it
 * directly and saving it asynchronously.
 */
#include "gateway/host/rivu_host_mode_store.h"

#include "backend/api/preferences_store.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

RivuHostModeStore::RivuHostModeStore(std::shared_ptr<PreferencesStore> preferences,
                                     std::string accountId)
    : m_preferences(std::move(preferences)),
      m_key("trevix.rivu.host-mode." + std::move(accountId)) {}

std::optional<bool> RivuHostModeStore::read() const {
  return m_preferences->getBool(m_key);
}

QCoro::Task<void> RivuHostModeStore::write(bool enabled) const {
  // The local copy keeps the preferences store alive until the save has finished, even if other
  // owners let go of it meanwhile.
  std::shared_ptr<PreferencesStore> preferences = m_preferences;
  QCoro::Task<bool> saving = preferences->setBool(m_key, enabled);
  if (!co_await std::move(saving)) {
    throw PlatformStateError("The local host preference could not be saved.");
  }
}

}  // namespace trevix

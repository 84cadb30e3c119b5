#pragma once

// Whether this Mac itself acts as a host, per account, in the user's preferences. Holds no
// cache: every read asks the preferences store. The store must outlive the tasks it starts.

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class PreferencesStore;

class RivuHostModeStore {
 public:
  RivuHostModeStore(std::shared_ptr<PreferencesStore> preferences, std::string accountId);

  // "trevix.rivu.host-mode." + account id, concatenated as it is.
  const std::string& key() const { return m_key; }
  // Nothing when the account never chose (not false).
  std::optional<bool> read() const;
  // Throws a state error "The local host preference could not be saved." when the store did not
  // save.
  QCoro::Task<void> write(bool enabled) const;

 private:
  std::shared_ptr<PreferencesStore> m_preferences;
  std::string m_key;
};

}  // namespace trevix

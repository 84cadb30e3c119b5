#pragma once

// Which host this client is connected to, per account, in the user's preferences. Holds no
// cache: every read asks the preferences store. The store must outlive the tasks it starts.

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class PreferencesStore;

class RivuHostConnectionStore {
 public:
  RivuHostConnectionStore(std::shared_ptr<PreferencesStore> preferences, std::string accountId);

  // "trevix.rivu.connected-host." + account id, concatenated as it is.
  const std::string& key() const { return m_key; }
  std::optional<std::string> read() const;
  // Throws a state error "The connected host could not be saved." when the store did not save.
  QCoro::Task<void> write(std::string hostId) const;

 private:
  std::shared_ptr<PreferencesStore> m_preferences;
  std::string m_key;
};

}  // namespace trevix

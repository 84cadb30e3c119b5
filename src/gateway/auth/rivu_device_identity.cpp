/*
 * Reads this installation's identifier from the preferences, or creates and stores one when it is
 * missing or blank.
 */
#include "gateway/auth/rivu_device_identity.h"

#include "backend/api/preferences_store.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"

namespace trevix {

QCoro::Task<std::string> RivuDeviceIdentity::resolve(PreferencesStore& preferences) {
  co_await preferences.load();
  std::string stored = text::trim(preferences.getString(kPreferenceKey).value_or(""));
  if (!stored.empty()) co_return stored;
  std::string created = toHex(secureRandomBytes(12));
  QCoro::Task<bool> writing = preferences.setString(std::string(kPreferenceKey), created);
  // An identifier that was not stored must not be handed out: the next run would create a
  // different one.
  if (!co_await std::move(writing)) {
    throw Error("preferences_write_failed", "Trevix Rivu could not remember this device.");
  }
  co_return created;
}

}  // namespace trevix

#pragma once

// The stable identifier of this installation, sent with both steps of the e-mail sign-in:
// created once from a secure random source and kept in the user's preferences.

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>

namespace trevix {

class PreferencesStore;

class RivuDeviceIdentity {
 public:
  static constexpr std::string_view kPreferenceKey = "ostrel.foundation.device-id.v1";

  // The stored identifier, trimmed; else 24 new lower-case hex digits (12 random bytes), stored
  // before they are returned. Fails when the preferences cannot be read or written.
  static QCoro::Task<std::string> resolve(PreferencesStore& preferences);
};

}  // namespace trevix

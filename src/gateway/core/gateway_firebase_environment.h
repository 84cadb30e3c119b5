#pragma once

// Makes sure that a sign-in kept from another backend project is not reused: the preferences
// remember the project the application last started with.

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <string_view>

namespace trevix {

class Authentication;
class PreferencesStore;

class GatewayFirebaseEnvironment {
 public:
  static constexpr std::string_view kAuthBackendKey = "ostrel_firebase_auth_backend_v1";

  using MismatchAction = std::function<QCoro::Task<void>()>;

  // The stored marker, trimmed, equal to `projectId`: nothing happens. A non-blank marker of
  // another project: `onMismatch` runs when given, else a signed-in user is signed out. Then
  // `projectId` is stored. Failures (preferences, sign-out) pass unchanged; a marker that could
  // not be saved fails with Error "preferences_write_failed".
  static QCoro::Task<void> reconcileFirebaseAuthBackend(PreferencesStore& preferences,
                                                        Authentication& authentication,
                                                        std::string projectId,
                                                        MismatchAction onMismatch = {});
};

}  // namespace trevix

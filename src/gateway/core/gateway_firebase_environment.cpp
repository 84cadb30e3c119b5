/*
 * Compares the project marker kept in the preferences with the project in use, and deals with a
 * sign-in left from another project before it stores the new marker.
 */
#include "gateway/core/gateway_firebase_environment.h"

#include "backend/api/authentication.h"
#include "backend/api/preferences_store.h"
#include "base/error.h"
#include "base/text.h"

#include <utility>

namespace trevix {

QCoro::Task<void> GatewayFirebaseEnvironment::reconcileFirebaseAuthBackend(
    PreferencesStore& preferences, Authentication& authentication, std::string projectId,
    MismatchAction onMismatch) {
  co_await preferences.load();
  const std::string marker = text::trim(preferences.getString(kAuthBackendKey).value_or(""));
  if (marker == projectId) co_return;
  // A blank marker, as on a first start, is no mismatch: nobody is signed out and the project is
  // simply stored.
  if (!marker.empty()) {
    if (onMismatch) {
      co_await onMismatch();
    } else {
      // The kept sign-in may still be on its way: only its restored state says who is signed in.
      const std::optional<AuthUser> kept = co_await authentication.authStateChanges().first();
      if (kept) co_await authentication.signOut();
    }
  }
  // Stored last: when the mismatch step throws, the old marker stays, so the next call meets the
  // mismatch again.
  QCoro::Task<bool> writing = preferences.setString(std::string(kAuthBackendKey), projectId);
  if (!co_await std::move(writing)) {
    throw Error("preferences_write_failed",
                "Trevix Rivu could not remember which backend it signed in to.");
  }
}

}  // namespace trevix

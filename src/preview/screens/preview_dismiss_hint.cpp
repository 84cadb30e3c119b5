/*
 * Reads and writes one stored flag, loading the preferences before either step so that the value
 * is present. The two directions treat trouble differently: reading turns it into false, so the
 * hint simply shows, while writing passes it on to the caller.
 */
#include "preview/screens/preview_dismiss_hint.h"

#include "backend/api/preferences_store.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/error.h"

#include <string>
#include <utility>

namespace trevix {

PreviewDismissHint::PreviewDismissHint(std::shared_ptr<PreferencesStore> preferences, Clock& clock)
    : m_preferences(std::move(preferences)), m_clock(&clock) {}

QCoro::Task<bool> PreviewDismissHint::isSuppressed() const {
  // Copied into the coroutine so that nothing after the wait reads this object's fields.
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  Clock& clock = *m_clock;
  if (!preferences) co_return false;
  try {
    co_await withTimeout<void>(clock, kStoreTimeout, preferences->load());
  } catch (...) {
    co_return false;
  }
  co_return preferences->getBool(kSuppressedKey).value_or(false);
}

QCoro::Task<void> PreviewDismissHint::suppress() const {
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  Clock& clock = *m_clock;
  if (!preferences) throw Error("state_error", std::string(kNotSaved));
  // Loading and writing have separate limits of 2 s, so a call can take about 4 s.
  co_await withTimeout<void>(clock, kStoreTimeout, preferences->load());
  const bool saved = co_await withTimeout<bool>(
      clock, kStoreTimeout, preferences->setBool(std::string(kSuppressedKey), true));
  if (!saved) throw Error("state_error", std::string(kNotSaved));
}

}  // namespace trevix

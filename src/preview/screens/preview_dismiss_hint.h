#pragma once

// Whether the fullscreen preview's dismiss hint stays hidden for good, in the user's
// preferences. A slow store never holds the preview up: obtaining it and writing each get 2 s.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string_view>

namespace trevix {

class Clock;
class PreferencesStore;

class PreviewDismissHint {
 public:
  static constexpr std::string_view kSuppressedKey =
      "trevix_rivu_preview_dismiss_hint_suppressed_v1";
  static constexpr Duration kStoreTimeout = std::chrono::seconds(2);
  static constexpr std::string_view kNotSaved = "The Preview reminder preference was not saved.";

  PreviewDismissHint(std::shared_ptr<PreferencesStore> preferences, Clock& clock);

  // A missing value and every failure (also a slow store) read as false.
  QCoro::Task<bool> isSuppressed() const;
  // Fails with kNotSaved when the store reports the write as not done.
  QCoro::Task<void> suppress() const;

 private:
  std::shared_ptr<PreferencesStore> m_preferences;
  Clock* m_clock;
};

}  // namespace trevix

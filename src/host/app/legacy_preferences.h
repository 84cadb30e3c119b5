#pragma once

// The copy of a legacy preferences store's service entries into the program's own store, run at
// every start while a legacy store exists (this platform has none of its own). Values already in
// the program's store always win; the legacy store is never changed.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class PreferencesStore;

// The suffix of the entries that are carried over; nothing is substituted into it.
inline constexpr const char* kLegacyServiceEntrySuffix = ".(service).(key)";

// Of `legacy` (a map of keys to values), the entries to set in the store whose map is
// `standard`: those whose key ends with the suffix and that `standard` lacks, in `legacy`'s
// order. Anything but a map reads as empty.
Value legacyPreferencesToCopy(const Value& legacy, const Value& standard);

// The map of a store's entries (texts, booleans and lists of texts), as the rule reads it.
Value preferencesMap(const PreferencesStore& store);

// Loads both stores and sets in `standard` the legacy entries the rule selects. The task keeps
// both stores until it ends.
QCoro::Task<void> migrateLegacyPreferences(std::shared_ptr<PreferencesStore> legacy,
                                           std::shared_ptr<PreferencesStore> standard);

}  // namespace trevix

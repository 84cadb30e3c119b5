/*
 * Flattens both stores into maps, picks the entries to carry over by comparing them, and writes
 * each with the setter for its type. Since keys already present are skipped, a run that was cut
 * short can be repeated and copies only what is still missing.
 */
#include "app/legacy_preferences.h"

#include "backend/api/preferences_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

Value legacyPreferencesToCopy(const Value& legacy, const Value& standard) {
  Value copy = Value::object();
  if (!legacy.is_object()) return copy;
  constexpr std::string_view suffix = kLegacyServiceEntrySuffix;
  for (auto entry = legacy.begin(); entry != legacy.end(); ++entry) {
    const std::string& key = entry.key();
    // The key "a.(service).(key)" passes, while "a.(service)" does not.
    if (!std::string_view(key).ends_with(suffix)) continue;
    if (standard.is_object() && standard.contains(key)) continue;
    copy[key] = entry.value();
  }
  return copy;
}

Value preferencesMap(const PreferencesStore& store) {
  Value map = Value::object();
  for (const std::string& key : store.keys()) {
    // Each test asks whether a value of that type exists, so an empty text or a false flag is
    // still kept.
    if (const auto text = store.getString(key)) {
      map[key] = *text;
    } else if (const auto flag = store.getBool(key)) {
      map[key] = *flag;
    } else if (const auto list = store.getStringList(key)) {
      map[key] = *list;
    }
  }
  return map;
}

QCoro::Task<void> migrateLegacyPreferences(std::shared_ptr<PreferencesStore> legacy,
                                           std::shared_ptr<PreferencesStore> standard) {
  // Both loads must finish before the maps are built; an unloaded standard store could look empty
  // and have its values overwritten.
  if (!legacy->isLoaded()) co_await legacy->load();
  if (!standard->isLoaded()) co_await standard->load();
  const Value copy = legacyPreferencesToCopy(preferencesMap(*legacy), preferencesMap(*standard));
  for (auto entry = copy.begin(); entry != copy.end(); ++entry) {
    const std::string key = entry.key();
    const Value& value = entry.value();
    if (value.is_string()) {
      co_await standard->setString(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      co_await standard->setBool(key, value.get<bool>());
    } else {
      co_await standard->setStringList(key, value.get<std::vector<std::string>>());
    }
  }
}

}  // namespace trevix

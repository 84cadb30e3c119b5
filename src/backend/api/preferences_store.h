#pragma once

// The user's key-value preferences: text, booleans and lists of text under string keys. Loaded
// once asynchronously, then read synchronously from memory; changes apply to memory at once and
// reach storage in the order they were made.
//
// Lifetime: held by its profile's owner; the caller keeps the store alive until the tasks it awaits
// have finished (a write still queued when the store goes reports that it was not saved).

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // Reads everything into memory; later calls return at once. Reads before load() see nothing.
  virtual QCoro::Task<void> load() = 0;
  virtual bool isLoaded() const = 0;

  // Absent when the key is missing or holds another kind.
  virtual std::optional<std::string> getString(std::string_view key) const = 0;
  virtual std::optional<bool> getBool(std::string_view key) const = 0;
  virtual std::optional<std::vector<std::string>> getStringList(std::string_view key) const = 0;
  virtual bool containsKey(std::string_view key) const = 0;
  // Keys that start with `prefix`, sorted.
  virtual std::vector<std::string> keys(std::string_view prefix = {}) const = 0;

  // Each completes with whether the change was saved.
  virtual QCoro::Task<bool> setString(std::string key, std::string value) = 0;
  virtual QCoro::Task<bool> setBool(std::string key, bool value) = 0;
  virtual QCoro::Task<bool> setStringList(std::string key, std::vector<std::string> value) = 0;
  virtual QCoro::Task<bool> remove(std::string key) = 0;
};

}  // namespace trevix

/*
 * Answers the preference interface from two public ordered maps, one for strings and one for
 * string lists, so a test seeds them directly and inspects them after the code under test has run.
 * Loading is a no-op and the store counts as loaded from construction. Booleans are not stored: a
 * read finds nothing, whatever was written.
 */
#pragma once

// The user's preferences in memory for the chat tests; writes of `refused` keys report that
// nothing was saved.

#include "backend/api/preferences_store.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::test {

class ChatTestPreferences final : public PreferencesStore {
 public:
  // The transparent comparator lets find and contains take a string_view key without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::set<std::string> refused;

  QCoro::Task<void> load() override { co_return; }
  bool isLoaded() const override { return true; }
  std::optional<std::string> getString(std::string_view key) const override {
    const auto it = strings.find(key);
    return it == strings.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<bool> getBool(std::string_view) const override { return std::nullopt; }
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override {
    const auto it = lists.find(key);
    return it == lists.end() ? std::nullopt : std::optional(it->second);
  }
  bool containsKey(std::string_view key) const override {
    return strings.contains(key) || lists.contains(key);
  }
  // Searches strings alone, so list keys are left out; the map order makes the result ascending.
  std::vector<std::string> keys(std::string_view prefix) const override {
    std::vector<std::string> found;
    for (const auto& [key, value] : strings) {
      if (key.starts_with(prefix)) found.push_back(key);
    }
    return found;
  }
  QCoro::Task<bool> setString(std::string key, std::string value) override {
    if (refused.contains(key)) co_return false;
    strings[key] = std::move(value);
    co_return true;
  }
  QCoro::Task<bool> setBool(std::string, bool) override { co_return true; }
  QCoro::Task<bool> setStringList(std::string key, std::vector<std::string> value) override {
    if (refused.contains(key)) co_return false;
    lists[key] = std::move(value);
    co_return true;
  }
  // Ignores refused and reports true even for an unknown key, since erasing an absent key does
  // nothing.
  QCoro::Task<bool> remove(std::string key) override {
    strings.erase(key);
    lists.erase(key);
    co_return true;
  }
};

}  // namespace trevix::test

#pragma once

// The user's preferences in a temporary SQLite file for the client cache tests, and a store in
// front of it that records the order in which writes start and end (each write takes a few
// turns of the loop, so interleaved writes would show) and can refuse to save chosen keys.

#include "backend/api/preferences_store.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/async/post.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix::test {

class RecordingPreferences final : public PreferencesStore {
 public:
  explicit RecordingPreferences(std::shared_ptr<PreferencesStore> inner)
      : m_inner(std::move(inner)) {}

  // "start <key>" and "end <key>" of every write, in order.
  std::vector<std::string> log;
  // Writes of these keys report that nothing was saved.
  std::set<std::string> refused;

  QCoro::Task<void> load() override {
    QCoro::Task<void> loading = m_inner->load();
    co_await std::move(loading);
  }
  bool isLoaded() const override { return m_inner->isLoaded(); }
  std::optional<std::string> getString(std::string_view key) const override {
    return m_inner->getString(key);
  }
  std::optional<bool> getBool(std::string_view key) const override { return m_inner->getBool(key); }
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override {
    return m_inner->getStringList(key);
  }
  bool containsKey(std::string_view key) const override { return m_inner->containsKey(key); }
  std::vector<std::string> keys(std::string_view prefix) const override {
    return m_inner->keys(prefix);
  }
  QCoro::Task<bool> setString(std::string key, std::string value) override {
    auto write = [inner = m_inner, key, value = std::move(value)]() mutable {
      return inner->setString(key, std::move(value));
    };
    return record(std::move(key), std::move(write));
  }
  QCoro::Task<bool> setBool(std::string key, bool value) override {
    auto write = [inner = m_inner, key, value] { return inner->setBool(key, value); };
    return record(std::move(key), std::move(write));
  }
  QCoro::Task<bool> setStringList(std::string key, std::vector<std::string> value) override {
    auto write = [inner = m_inner, key, value = std::move(value)]() mutable {
      return inner->setStringList(key, std::move(value));
    };
    return record(std::move(key), std::move(write));
  }
  QCoro::Task<bool> remove(std::string key) override {
    auto write = [inner = m_inner, key] { return inner->remove(key); };
    return record(std::move(key), std::move(write));
  }

 private:
  template <typename Write>
  QCoro::Task<bool> record(std::string key, Write write) {
    log.push_back("start " + key);
    for (int turn = 0; turn < 3; ++turn) co_await afterCurrentEvent();
    bool saved = false;
    if (!refused.contains(key)) {
      QCoro::Task<bool> writing = write();
      saved = co_await std::move(writing);
    }
    log.push_back("end " + key);
    co_return saved;
  }

  std::shared_ptr<PreferencesStore> m_inner;
};

class ClientCachePreferencesTest : public ::testing::Test {
 protected:
  ClientCachePreferencesTest()
      : file((folder / "preferences.sqlite").string()),
        preferences(EmbeddedPreferencesStore::create(file)) {}

  // Another store over the same file: what reached the disk.
  std::shared_ptr<EmbeddedPreferencesStore> reopen() const {
    auto store = EmbeddedPreferencesStore::create(file);
    runTask(store->load());
    return store;
  }

  // Seeds a value before the code under test loads the preferences.
  void seedString(const std::string& key, const std::string& value) {
    auto store = reopen();
    ASSERT_TRUE(runTask(store->setString(key, value)));
  }

  TempDir folder;
  std::string file;
  std::shared_ptr<EmbeddedPreferencesStore> preferences;
};

}  // namespace trevix::test

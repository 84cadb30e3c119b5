#pragma once

// The user's preferences in one SQLite file per profile. Lives on the event loop and is owned
// through std::shared_ptr; writes are chained so that they reach the file in the order they
// were made, and a write still queued when the store goes away reports that it was not saved.

#include "backend/api/preferences_store.h"
#include "base/async/future.h"

#include <map>
#include <memory>
#include <string>
#include <variant>

namespace trevix {

class SqliteDatabase;

class EmbeddedPreferencesStore final
    : public PreferencesStore,
      public std::enable_shared_from_this<EmbeddedPreferencesStore> {
 public:
  // `file` ":memory:" keeps the preferences in memory. Nothing is opened before load().
  static std::shared_ptr<EmbeddedPreferencesStore> create(std::string file);
  ~EmbeddedPreferencesStore() override;

  // Throws BackendError when the file cannot be opened or holds no preferences database; a
  // later call tries again.
  QCoro::Task<void> load() override;
  bool isLoaded() const override { return m_loaded; }

  std::optional<std::string> getString(std::string_view key) const override;
  std::optional<bool> getBool(std::string_view key) const override;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override;
  bool containsKey(std::string_view key) const override;
  std::vector<std::string> keys(std::string_view prefix = {}) const override;

  QCoro::Task<bool> setString(std::string key, std::string value) override;
  QCoro::Task<bool> setBool(std::string key, bool value) override;
  QCoro::Task<bool> setStringList(std::string key, std::vector<std::string> value) override;
  QCoro::Task<bool> remove(std::string key) override;

 private:
  using Entry = std::variant<std::string, bool, std::vector<std::string>>;

  explicit EmbeddedPreferencesStore(std::string file);
  QCoro::Task<bool> change(std::string key, std::optional<Entry> entry);
  bool write(const std::string& key, const std::optional<Entry>& entry);

  std::string m_file;
  std::unique_ptr<SqliteDatabase> m_db;
  std::map<std::string, Entry, std::less<>> m_values;
  bool m_loaded = false;
  Future<void> m_loading;
  Future<void> m_chain = Future<void>::ready();
};

}  // namespace trevix

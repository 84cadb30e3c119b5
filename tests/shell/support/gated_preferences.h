#pragma once

// The user's preferences in memory, with two test controls: load() can be held at a gate, and
// writes can be refused (they then report that nothing was saved).

#include "backend/api/preferences_store.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/async/future.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class GatedPreferences final : public PreferencesStore {
 public:
  // The next load() waits until open() (also a store that loaded already).
  void close() { m_gate = Completer<void>(); }
  void open() {
    if (m_gate) m_gate->tryComplete();
    m_gate.reset();
  }
  bool refuseWrites = false;
  // Thrown by every load() while set.
  std::exception_ptr loadFailure;

  QCoro::Task<void> load() override {
    if (m_gate) {
      const Future<void> gate = m_gate->future();
      co_await gate;
    }
    if (loadFailure) std::rethrow_exception(loadFailure);
    co_await m_store->load();
  }
  bool isLoaded() const override { return m_store->isLoaded(); }
  std::optional<std::string> getString(std::string_view key) const override {
    return m_store->getString(key);
  }
  std::optional<bool> getBool(std::string_view key) const override { return m_store->getBool(key); }
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override {
    return m_store->getStringList(key);
  }
  bool containsKey(std::string_view key) const override { return m_store->containsKey(key); }
  std::vector<std::string> keys(std::string_view prefix = {}) const override {
    return m_store->keys(prefix);
  }
  QCoro::Task<bool> setString(std::string key, std::string value) override {
    if (refuseWrites) co_return false;
    co_return co_await m_store->setString(std::move(key), std::move(value));
  }
  QCoro::Task<bool> setBool(std::string key, bool value) override {
    if (refuseWrites) co_return false;
    co_return co_await m_store->setBool(std::move(key), value);
  }
  QCoro::Task<bool> setStringList(std::string key, std::vector<std::string> value) override {
    if (refuseWrites) co_return false;
    co_return co_await m_store->setStringList(std::move(key), std::move(value));
  }
  QCoro::Task<bool> remove(std::string key) override {
    if (refuseWrites) co_return false;
    co_return co_await m_store->remove(std::move(key));
  }

 private:
  std::shared_ptr<EmbeddedPreferencesStore> m_store = EmbeddedPreferencesStore::create(":memory:");
  std::optional<Completer<void>> m_gate;
};

}  // namespace trevix::test

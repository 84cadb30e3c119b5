#pragma once

#include "platform/host/host_secret_store.h"

#include <map>
#include <optional>

namespace trevix {

// A keyring in memory, for tests: it can hold any bytes and be told to fail.
class InMemoryHostSecretStore final : public HostSecretStore {
 public:
  QCoro::Task<SecretRead> read(std::string account) override;
  QCoro::Task<SecretAdd> add(std::string account, std::string value) override;

  // Direct access, bypassing the add-only rule.
  void put(const std::string& account, std::string value) { m_items[account] = std::move(value); }
  std::optional<std::string> stored(const std::string& account) const;

  // Failures to answer with; nothing means normal behaviour.
  std::optional<SecretRead> readFailure;
  std::optional<SecretAdd> addFailure;
  // Models a writer that was first: the add answers Duplicate and stores nothing.
  bool addAnswersDuplicate = false;
  // Models a store that accepts an add yet shows nothing on the read-back.
  bool dropAdds = false;
  // Models the desktop keyring: an add replaces an existing item and reports it stored.
  bool replacesOnAdd = false;
  // Each read and add waits for the loop's next turn, as a keyring on the bus does, so that
  // concurrent resolutions interleave.
  bool yields = false;
  int readCount = 0;
  int addCount = 0;

 private:
  std::map<std::string, std::string> m_items;
};

}  // namespace trevix

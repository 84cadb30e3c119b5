#pragma once

// The account scope of the window: one account provider, keyed by the signed-in account id. A
// new id builds the new account graph before the old one is disposed; no id (signed out) disposes
// it; the same id keeps it. After a failed build, retry() builds the graph of the same account
// again, which the containers never did on their own.
//
// Lifetime: owned by the launch surface for the life of the window; dispose() (or destruction)
// disposes the current provider with its graph. Listeners hear of every replaced provider and of
// every notification of the current one. Runs on the engine's event loop.

#include "base/async/listenable.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AccountProviderImpl;
class AppAccountBindings;

class AccountScope final : public Listenable {
 public:
  // Builds one account's graph; it may throw, which becomes the provider's failure.
  using GraphFactory = std::function<std::shared_ptr<AppAccountBindings>(std::string accountId)>;

  explicit AccountScope(GraphFactory factory);
  ~AccountScope() override;
  AccountScope(const AccountScope&) = delete;
  AccountScope& operator=(const AccountScope&) = delete;

  // The account the window shows now, or none.
  void show(std::optional<std::string> accountId);
  // Builds the current account's graph again when its last build failed; nothing otherwise.
  void retry();
  void dispose();

  const std::optional<std::string>& accountId() const { return m_accountId; }
  // None while no account is shown.
  const std::shared_ptr<AccountProviderImpl>& provider() const { return m_provider; }

 private:
  void replace(std::optional<std::string> accountId);

  GraphFactory m_factory;
  std::optional<std::string> m_accountId;
  std::shared_ptr<AccountProviderImpl> m_provider;
  Listenable::ListenerId m_providerListener = 0;
  bool m_disposed = false;
};

}  // namespace trevix

/*
 * Swaps account providers as the account id changes and passes on what the current one reports.
 * Both show() and retry() go through replace(), which installs the new provider before it disposes
 * the old one and then notifies once. After dispose(), show() and retry() do nothing.
 */
#include "shell/launch/account_scope.h"

#include "shell/bindings/app_account_bindings.h"

namespace trevix {

AccountScope::AccountScope(GraphFactory factory) : m_factory(std::move(factory)) {}

AccountScope::~AccountScope() {
  dispose();
}

void AccountScope::show(std::optional<std::string> accountId) {
  // Two absent ids compare equal as well, so show() without an account on a fresh scope neither
  // replaces nor notifies.
  if (m_disposed || accountId == m_accountId) return;
  replace(std::move(accountId));
}

void AccountScope::retry() {
  if (m_disposed || !m_provider || !m_provider->failure()) return;
  replace(m_accountId);
}

void AccountScope::replace(std::optional<std::string> accountId) {
  // The new graph is built (and started) before the old one is disposed; they share nothing.
  std::shared_ptr<AccountProviderImpl> next;
  if (accountId) {
    next = std::make_shared<AccountProviderImpl>(
        [factory = m_factory, id = *accountId] { return factory(id); });
  }
  std::shared_ptr<AccountProviderImpl> previous = std::move(m_provider);
  if (previous) previous->removeListener(m_providerListener);
  m_accountId = std::move(accountId);
  m_provider = std::move(next);
  m_providerListener = 0;
  if (m_provider) {
    // A strong capture would have the provider's own listener keep the provider alive.
    const std::weak_ptr<AccountProviderImpl> weak = m_provider;
    m_providerListener = m_provider->addListener([this, weak] {
      // Only the current provider speaks for the scope.
      if (weak.lock() == m_provider) notifyListeners();
    });
  }
  if (previous) previous->dispose();
  notifyListeners();
}

void AccountScope::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  if (m_provider) {
    // The listener goes first, so nothing the provider reports while it is disposed reaches this
    // scope's listeners.
    m_provider->removeListener(m_providerListener);
    m_provider->dispose();
  }
  m_provider.reset();
  m_accountId.reset();
  Listenable::dispose();
}

}  // namespace trevix

#include "shell/settings/sign_out_provider.h"

#include "base/async/launch.h"

namespace trevix {

std::shared_ptr<SignOutProviderImpl> SignOutProviderImpl::create(Services services) {
  return std::shared_ptr<SignOutProviderImpl>(new SignOutProviderImpl(std::move(services)));
}

QCoro::Task<bool> SignOutProviderImpl::signOut() {
  const auto guard = weakGuard(this);
  Services services;
  {
    if (isDisposed() || m_signingOut) co_return false;
    m_signingOut = true;
    m_failure = nullptr;
    services = m_services;
    notifyListeners();
  }
  std::exception_ptr failure;
  try {
    co_await services.signOut();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && services.clearAccountCache) {
    // Signed out already: the account's cache goes whether or not the sheet is still there.
    try {
      co_await services.clearAccountCache();
    } catch (...) {
      // The sign-out itself succeeded; a signed-out start clears what is left of the cache.
    }
  }
  const auto self = guard.lock();
  if (!self) co_return !failure;
  m_signingOut = false;
  if (failure) m_failure = failure;
  if (!isDisposed()) notifyListeners();
  co_return !failure;
}

void SignOutProviderImpl::dispose() {
  Listenable::dispose();
}

}  // namespace trevix

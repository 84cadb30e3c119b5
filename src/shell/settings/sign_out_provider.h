#pragma once

// Signing out from the global settings sheet: one sign-out at a time, its progress and its last
// failure. An explicit sign-out also clears the account's workspace cache (projects, tickets,
// conversation state, composer drafts), so nothing of it stays on the device after the user left.
//
// Lifetime: made by create() for one opening of the settings sheet and held by std::shared_ptr by
// it; dispose() ends the notifier. A sign-out in flight keeps a weak guard and copies of what it
// calls: it finishes (the account is signed out and its cache cleared) even when the sheet and
// the account go meanwhile. Runs on the engine's event loop.

#include "base/async/listenable.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>

namespace trevix {

class SignOutProvider : public Listenable {
 public:
  // True when signed out; false when a sign-out was already running, after dispose(), or when it
  // failed (the failure is then kept).
  virtual QCoro::Task<bool> signOut() = 0;
  virtual bool isSigningOut() const = 0;
  virtual std::exception_ptr failure() const = 0;
};

class SignOutProviderImpl final : public SignOutProvider,
                                  public std::enable_shared_from_this<SignOutProviderImpl> {
 public:
  struct Services {
    // The workspace gateway's sign-out.
    std::function<QCoro::Task<void>()> signOut;
    // Clears the client cache of the account signing out.
    std::function<QCoro::Task<void>()> clearAccountCache;
  };

  static std::shared_ptr<SignOutProviderImpl> create(Services services);

  QCoro::Task<bool> signOut() override;
  bool isSigningOut() const override { return m_signingOut; }
  std::exception_ptr failure() const override { return m_failure; }
  void dispose();

 private:
  explicit SignOutProviderImpl(Services services) : m_services(std::move(services)) {}

  Services m_services;
  bool m_signingOut = false;
  std::exception_ptr m_failure;
};

}  // namespace trevix

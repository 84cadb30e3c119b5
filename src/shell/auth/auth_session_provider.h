#pragma once

// The window's sign-in state as one status, with the launch preparation of a freshly signed-in
// account and the hold that keeps the sign-in page while a new account enters its name.
// Listeners hear of every status change and every change of the signed-in account.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "shell/auth/auth_status.h"

#include <exception>
#include <optional>
#include <string>

namespace trevix {

class AuthSessionProvider : public Listenable {
 public:
  ~AuthSessionProvider() override = default;

  virtual AuthStatus state() const = 0;
  virtual std::optional<std::string> accountId() const = 0;
  virtual bool isPreparing() const = 0;
  virtual bool isHoldingProfileStep() const = 0;
  virtual std::exception_ptr preparationFailure() const = 0;

  virtual void reconcileAuthentication() = 0;
  // True once the current user's launch state is prepared; one preparation per account at once.
  virtual Future<bool> prepareAuthentication() = 0;
  virtual void holdForProfileStep() = 0;
  virtual void releaseProfileStep() = 0;
  virtual void rememberOrganization(std::string organizationId) = 0;
  virtual void confirmSetupRequired() = 0;
  virtual void confirmWorkspaceAvailable() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix

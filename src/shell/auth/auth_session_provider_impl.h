#pragma once

// The session provider over the tree's auth gateway and the engine's launch account memory.
//
// Lifetime: made by create() and held by std::shared_ptr by the launch scope for the life of the
// window; dispose() ends it. A preparation in flight keeps only a weak guard: when the provider
// is disposed or gone it completes its future with false and touches nothing else. Runs on the
// engine's event loop.

#include "base/async/stream.h"
#include "shell/auth/auth_session_provider.h"

#include <memory>

namespace trevix {

class AuthBootstrap;
class AuthGateway;
class DebugLog;

class AuthSessionProviderImpl final : public AuthSessionProvider,
                                      public std::enable_shared_from_this<AuthSessionProviderImpl> {
 public:
  // Reconciles at once and follows the gateway's states. A log for failed preparations; none
  // drops them.
  static std::shared_ptr<AuthSessionProviderImpl> create(std::shared_ptr<AuthGateway> gateway,
                                                         std::shared_ptr<AuthBootstrap> bootstrap,
                                                         std::shared_ptr<DebugLog> log = {});
  ~AuthSessionProviderImpl() override;

  AuthStatus state() const override;
  std::optional<std::string> accountId() const override { return m_accountId; }
  bool isPreparing() const override { return m_preparation.isValid(); }
  bool isHoldingProfileStep() const override { return m_holdingProfileStep; }
  std::exception_ptr preparationFailure() const override { return m_preparationFailure; }

  void reconcileAuthentication() override;
  Future<bool> prepareAuthentication() override;
  void holdForProfileStep() override { m_holdingProfileStep = true; }
  void releaseProfileStep() override;
  void rememberOrganization(std::string organizationId) override;
  void confirmSetupRequired() override;
  void confirmWorkspaceAvailable() override;
  void dispose() override;

  bool isDisposed() const { return m_disposed; }

 private:
  AuthSessionProviderImpl(std::shared_ptr<AuthGateway> gateway,
                          std::shared_ptr<AuthBootstrap> bootstrap, std::shared_ptr<DebugLog> log);
  std::optional<std::string> currentUid() const;
  void setStatus(AuthStatus status);
  void notifySafely();
  QCoro::Task<void> completeSessionPreparation(std::string uid, Completer<bool> completer);

  std::shared_ptr<AuthGateway> m_gateway;
  std::shared_ptr<AuthBootstrap> m_bootstrap;
  std::shared_ptr<DebugLog> m_log;
  StreamSubscription m_subscription;
  AuthStatus m_status = AuthStatus::authentication;
  bool m_disposed = false;
  bool m_holdingProfileStep = false;
  std::optional<std::string> m_accountId;
  std::optional<std::string> m_preparedAccountId;
  std::optional<std::string> m_preparingAccountId;
  Future<bool> m_preparation;
  std::exception_ptr m_preparationFailure;
};

}  // namespace trevix

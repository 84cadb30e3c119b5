#pragma once

// What one window's view tree provides from its root down to the launch surface: the gateways of
// the engine's backend, the sign-in session over the auth gateway, the engine's workspace settings
// inspection hook, and the launch surface whose account scope builds each account's graph.
//
// Lifetime: made by create() once the engine's start-up is done, and owned by the window's root
// for the life of the window; destroying it disposes the launch surface (and the account graph),
// then the session, then the gateways. The engine and the clock must outlive it. Runs on the
// engine's event loop.

#include "base/async/stream.h"
#include "shell/launch/account_graph.h"

#include <QtCore/qnamespace.h>

#include <memory>
#include <optional>

namespace trevix {

class AuthSessionProviderImpl;
class DesktopNotificationService;
class EmailOtpProvider;
class GatewayScope;
class InspectionExtensions;
class InspectionHook;
class LaunchSurface;
class RivuHostInstallIdentityStore;
class ShellEngine;

class WindowScope {
 public:
  struct Services {
    std::shared_ptr<ShellEngine> engine;
    // The application's state changes, which resume the proposal outbox.
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    // The engine's developer extensions; the hook registers there when an account is shown.
    std::shared_ptr<InspectionExtensions> extensions{};
    std::shared_ptr<RivuHostInstallIdentityStore> installIdentities{};
    // The platform's service unless given.
    std::shared_ptr<DesktopNotificationService> desktop{};
    // The features the program carries, for each account's graph.
    AccountFeatureComposer features{};
    // The host side the program carries, for each account's graph.
    AccountHostComposer host{};
    // Where the program's native side answers.
    std::shared_ptr<ChannelHub> channels{};
  };

  static std::unique_ptr<WindowScope> create(Services services);
  ~WindowScope();
  WindowScope(const WindowScope&) = delete;
  WindowScope& operator=(const WindowScope&) = delete;

  GatewayScope& gateways() const { return *m_gateways; }
  const std::shared_ptr<AuthSessionProviderImpl>& session() const { return m_session; }
  const std::shared_ptr<LaunchSurface>& surface() const { return m_surface; }
  const std::shared_ptr<InspectionHook>& inspection() const { return m_inspection; }
  // A fresh e-mail code flow for one sign-in page, on this window's gateways and session; the
  // page disposes it. It holds what it needs, so it may outlive a call here but not the engine.
  std::shared_ptr<EmailOtpProvider> makeSignInFlow() const;

 private:
  explicit WindowScope(Services services);
  void build();

  Services m_services;
  std::unique_ptr<GatewayScope> m_gateways;
  std::shared_ptr<AuthSessionProviderImpl> m_session;
  std::shared_ptr<InspectionHook> m_inspection;
  std::shared_ptr<LaunchSurface> m_surface;
};

}  // namespace trevix

#pragma once

// The window's launch surface: it follows the sign-in session, keeps the account scope on the
// signed-in account id, and says which screen the window shows (launchScreenOf), recomputed
// whenever the session, the account provider, or the account's hosts or project setup notify.
// The decisions are made here, in C++, when those change; the views only show them.
//
// Lifetime: made by create() and held by std::shared_ptr by the window's root for the life of the
// window; dispose() ends it and disposes the account scope (and so the account graph). A sign-out
// in flight keeps only a weak guard. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "shell/launch/account_features.h"
#include "shell/launch/account_scope.h"
#include "shell/launch/launch_screen.h"

#include <QtCore/qnamespace.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AppAccountBindings;
class AuthSessionProvider;

class LaunchSurface final : public Listenable, public std::enable_shared_from_this<LaunchSurface> {
 public:
  struct Services {
    std::shared_ptr<AuthSessionProvider> session;
    // The signed-in account's id (the foundation gateway's); throws while nobody is signed in.
    std::function<std::string()> currentAccountId;
    AccountScope::GraphFactory graph;
    // Signs the user out (the auth gateway's); the session then turns to `authentication`.
    std::function<QCoro::Task<void>()> signOut;
    // The application's state changes; a return to the foreground refreshes the account's
    // notifications and repository attachments.
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    // Clears what this device keeps of an account that signed out: the client cache and the
    // account's warm conversation caches. Both sign-outs (the settings sheet's and the failure
    // screen's) call it after the sign-out succeeded.
    std::function<QCoro::Task<void>(std::string accountId)> clearAccountCache{};
  };

  static std::shared_ptr<LaunchSurface> create(Services services);
  ~LaunchSurface() override;
  LaunchSurface(const LaunchSurface&) = delete;
  LaunchSurface& operator=(const LaunchSurface&) = delete;

  LaunchScreen screen() const { return m_screen; }
  // Set on the failure screen.
  std::exception_ptr failure() const;
  // Present once the account graph is built.
  std::shared_ptr<AppAccountBindings> bindings() const;
  const AccountScope& accountScope() const { return *m_scope; }
  // What stands around the account's workspace; present once the account graph is built.
  const std::shared_ptr<AccountFeatures>& features() const { return m_features; }
  // The clearing of `accountId`'s cache, for a sign-out made elsewhere; none without one.
  std::function<QCoro::Task<void>()> clearAccountCacheOf(std::string accountId) const;

  // The failure screen's actions: build the account graph again, or sign out (which clears the
  // shown account's cache once signed out).
  void retry();
  QCoro::Task<void> signOut();
  void dispose();

 private:
  explicit LaunchSurface(Services services);
  void start();
  // Follows the session onto the account scope, then recomputes the screen.
  void synchronize();
  // Recomputes the screen; notifies when anything the views read may have changed.
  void recompute();
  void followBindings();

  Services m_services;
  std::unique_ptr<AccountScope> m_scope;
  LaunchScreen m_screen = LaunchScreen::signIn;
  Listenable::ListenerId m_sessionListener = 0;
  // The features of the bindings shown, which follow their hosts, setup and agent session.
  std::shared_ptr<AccountFeatures> m_features;
  Listenable::ListenerId m_featuresListener = 0;
  bool m_disposed = false;
};

}  // namespace trevix

#pragma once

// What the sign-in page of one engine needs from the window's object graph: the session, and a
// maker of the e-mail code flow (a fresh one per page, disposed with it). The window's owner
// installs them on the engine before the page loads; the page finds them through its engine.
//
// Lifetime: a child of the engine it is installed on, gone with it; it holds the session and
// the maker, never a flow.

#include <QtCore/QObject>

#include <functional>
#include <memory>

class QQmlEngine;

namespace trevix {

class AuthSessionProvider;
class Clock;
class EmailOtpProvider;

class SignInServices : public QObject {
  Q_OBJECT

 public:
  struct Services {
    std::shared_ptr<AuthSessionProvider> session;
    std::function<std::shared_ptr<EmailOtpProvider>()> makeFlow;
  };

  // Replaces what an earlier install gave (a new session after a restart of the window's graph).
  static SignInServices& install(QQmlEngine& engine, Services services);
  // Null when nothing was installed on the engine.
  static SignInServices* find(const QQmlEngine* engine);

  const Services& services() const { return m_services; }

 private:
  SignInServices(QQmlEngine& engine, Services services);

  Services m_services;
};

}  // namespace trevix

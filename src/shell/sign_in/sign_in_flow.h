#pragma once

// The sign-in page's view of the e-mail code flow for QML (`SignInFlow`): the session's loading
// state, the flow's step, busy state, texts and resend wait, and the form's actions.
//
// Lifetime: made by the page. When complete it makes a fresh flow through its engine's
// SignInServices and disposes it when destroyed, so work still in flight ends quietly. It
// listens to the flow and the session and stops when destroyed. Runs on the engine's loop.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>

#include <cstdint>
#include <memory>
#include <string>

namespace trevix {

class AuthSessionProvider;
class EmailOtpProvider;

class SignInFlow : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // False when the engine has no sign-in services: the page shows its loading view.
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool hasChallenge READ hasChallenge NOTIFY changed)
  // Grows with every new challenge: the code field is reset to its development code then.
  Q_PROPERTY(int challengeGeneration READ challengeGeneration NOTIFY changed)
  Q_PROPERTY(bool profileStep READ profileStep NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  // Only what the flow exposes: empty unless the backend handed a development code to a flow
  // made for development.
  Q_PROPERTY(QString developmentCode READ developmentCode NOTIFY changed)
  Q_PROPERTY(QVariant developmentCodeText READ developmentCodeText NOTIFY changed)
  Q_PROPERTY(QVariant errorText READ errorText NOTIFY changed)
  // "email", "code", "name", or empty without an error.
  Q_PROPERTY(QString errorPlacement READ errorPlacement NOTIFY changed)
  Q_PROPERTY(int resendWait READ resendWait NOTIFY changed)
  Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY changed)
  Q_PROPERTY(QVariant resendTooltip READ resendTooltip NOTIFY changed)

 public:
  explicit SignInFlow(QObject* parent = nullptr);
  ~SignInFlow() override;

  bool available() const { return m_flow != nullptr; }
  bool preparing() const;
  bool busy() const;
  bool hasChallenge() const;
  int challengeGeneration() const { return m_challengeGeneration; }
  bool profileStep() const;
  QString email() const;
  QString developmentCode() const;
  QVariant developmentCodeText() const;
  QVariant errorText() const;
  QString errorPlacement() const;
  int resendWait() const;
  bool resendEnabled() const;
  QVariant resendTooltip() const;

  // Whether the e-mail field's text (trimmed, lower-cased) differs from the requested address;
  // always so before the first request.
  Q_INVOKABLE bool emailChanged(const QString& fieldText) const;
  // Nothing when a challenge exists for the same address, else a code for the field's address.
  Q_INVOKABLE void request(const QString& fieldText);
  // A new address first gets a new code.
  Q_INVOKABLE void resend(const QString& fieldText);
  Q_INVOKABLE void signIn(const QString& fieldText, const QString& code);
  Q_INVOKABLE void submitName(const QString& name);
  Q_INVOKABLE void skip();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  std::shared_ptr<AuthSessionProvider> m_session;
  std::shared_ptr<EmailOtpProvider> m_flow;
  std::uint64_t m_sessionListener = 0;
  std::uint64_t m_flowListener = 0;
  int m_challengeGeneration = 0;
  std::string m_challengeSeen;
};

}  // namespace trevix

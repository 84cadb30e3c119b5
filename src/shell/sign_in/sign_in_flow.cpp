/*
 * Carries the state of one e-mail code flow to a QML page and the page's actions back to the flow.
 * Apart from a challenge marker and its counter no flow state is copied: getters ask the flow on
 * each call, and both listeners end in the one changed() signal that makes bindings read again.
 * The flow exists only once componentComplete() has found services and made it, so getters and
 * actions also have to work with a null flow.
 */
#include "shell/sign_in/sign_in_flow.h"

#include "quilm/scope/string_resolver_scope_item.h"
#include "shell/auth/auth_session_provider.h"
#include "shell/auth/email_otp_input.h"
#include "shell/auth/email_otp_provider.h"
#include "shell/auth/email_otp_text.h"
#include "shell/sign_in/sign_in_services.h"
#include "shell/texts/user_texts.h"

#include <QtQml/QQmlEngine>

namespace trevix {

namespace {

QVariant signInText(const StringValue& value) {
  return QVariant::fromValue(value);
}

}  // namespace

SignInFlow::SignInFlow(QObject* parent) : QObject(parent) {}

SignInFlow::~SignInFlow() {
  // Listeners go before dispose(): a notification sent while the flow shuts down would otherwise
  // run refresh() on an object being destroyed.
  if (m_session) m_session->removeListener(m_sessionListener);
  if (m_flow) {
    m_flow->removeListener(m_flowListener);
    m_flow->dispose();
  }
}

void SignInFlow::componentComplete() {
  const SignInServices* services = SignInServices::find(qmlEngine(this));
  if (!services || !services->services().session || !services->services().makeFlow) return;
  m_session = services->services().session;
  m_flow = services->services().makeFlow();
  if (!m_flow) return;
  m_sessionListener = m_session->addListener([this] { Q_EMIT changed(); });
  m_flowListener = m_flow->addListener([this] { refresh(); });
  // Bindings may have read the getters while m_flow was still null, and the new flow may already
  // hold a challenge; this first call accounts for both.
  refresh();
}

void SignInFlow::refresh() {
  const EmailOtpView view = m_flow->view();
  // A new challenge object, even for the same address, resets the code field.
  const std::string seen =
      view.requestResult
          ? view.requestResult->challenge.challengeId + '\n' +
                view.requestResult->challenge.resendAvailableAtIso8601 + '\n' +
                view.requestResult->debugOtp.value_or("")
          : std::string();
  // Without a challenge the marker is empty, so losing one raises the generation too, as does a
  // resend that only moves the resend time. A change of the busy state alone leaves it as it is.
  if (seen != m_challengeSeen) {
    m_challengeSeen = seen;
    ++m_challengeGeneration;
  }
  Q_EMIT changed();
}

bool SignInFlow::preparing() const {
  // A session that holds the profile step does not count as preparing, so the loading state does
  // not cover that step.
  return m_session && m_session->isPreparing() && !m_session->isHoldingProfileStep();
}

bool SignInFlow::busy() const {
  return m_flow && m_flow->view().isBusy;
}

bool SignInFlow::hasChallenge() const {
  return m_flow && m_flow->view().requestResult.has_value();
}

bool SignInFlow::profileStep() const {
  return m_flow && m_flow->view().isProfileStep;
}

QString SignInFlow::email() const {
  if (!m_flow) return {};
  return QString::fromStdString(m_flow->view().email.value_or(""));
}

QString SignInFlow::developmentCode() const {
  if (!m_flow) return {};
  const EmailOtpView view = m_flow->view();
  if (!view.requestResult || !view.requestResult->debugOtp) return {};
  return QString::fromStdString(*view.requestResult->debugOtp);
}

QVariant SignInFlow::developmentCodeText() const {
  const QString code = developmentCode();
  if (code.isEmpty()) return {};
  return signInText(EmailOtpText::emulatorCode(code.toStdString()));
}

QVariant SignInFlow::errorText() const {
  if (!m_flow) return {};
  const EmailOtpView view = m_flow->view();
  const auto text = EmailOtpText::error(view.failure, view.error);
  return text ? signInText(*text) : QVariant();
}

QString SignInFlow::errorPlacement() const {
  if (!m_flow) return {};
  const EmailOtpView view = m_flow->view();
  // The same test as in errorText(), so text and placement are empty together.
  if (!EmailOtpText::error(view.failure, view.error)) return {};
  if (view.isProfileStep) return QStringLiteral("name");
  // An invalid address belongs to the e-mail field even while a challenge for an earlier address
  // is open.
  if (!view.requestResult || view.failure == EmailOtpFailure::invalidEmail) {
    return QStringLiteral("email");
  }
  return QStringLiteral("code");
}

int SignInFlow::resendWait() const {
  return m_flow ? static_cast<int>(m_flow->resendWaitSeconds()) : 0;
}

bool SignInFlow::resendEnabled() const {
  // The flow is tested first because resendWait() is also 0 without one.
  return m_flow && resendWait() == 0 && !busy();
}

QVariant SignInFlow::resendTooltip() const {
  const int wait = resendWait();
  return signInText(wait == 0 ? localized(AuthenticationString::resendLabel)
                              : EmailOtpText::resendCountdown(wait));
}

bool SignInFlow::emailChanged(const QString& fieldText) const {
  if (!m_flow) return true;
  const EmailOtpView view = m_flow->view();
  // Only the field's text is normalised here; the flow's address is compared as it stands.
  return !view.email || EmailOtpInput::normalizedEmail(fieldText.toStdString()) != *view.email;
}

void SignInFlow::request(const QString& fieldText) {
  if (!m_flow) return;
  const EmailOtpView view = m_flow->view();
  if (view.requestResult && !emailChanged(fieldText)) return;
  view.requestRivu(fieldText.toStdString());
}

void SignInFlow::resend(const QString& fieldText) {
  if (!m_flow) return;
  if (emailChanged(fieldText)) {
    request(fieldText);
    return;
  }
  m_flow->view().resendRivu();
}

void SignInFlow::signIn(const QString& fieldText, const QString& code) {
  if (!m_flow) return;
  // The typed code belongs to the earlier address, so it is dropped and a code for the new address
  // is requested instead.
  if (emailChanged(fieldText)) {
    request(fieldText);
    return;
  }
  m_flow->view().verifyRivu(code.toStdString());
}

void SignInFlow::submitName(const QString& name) {
  if (m_flow) m_flow->view().submitName(name.toStdString());
}

void SignInFlow::skip() {
  if (m_flow) m_flow->view().finishProfileStep();
}

}  // namespace trevix

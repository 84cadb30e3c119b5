/*
 * Runs the e-mail code sign-in as a chain of coroutines: an address is checked and a code
 * requested for it, the code is verified, the session is prepared, and a new account is asked for
 * a name. State that the form shows is altered through change(), which then notifies the
 * listeners; view() hands out a copy of that state with actions that lead back here. m_busy keeps
 * a second request, verification or name save from starting while one runs. verifyRivu() holds the
 * session on the page, and either an earlier end of the verification or finishProfileStep()
 * releases it.
 */
#include "shell/auth/email_otp_provider_impl.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "gateway/core/rivu_failure.h"
#include "shell/auth/auth_session_provider.h"
#include "shell/auth/email_otp_input.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace trevix {

namespace {

// A verification the backend refused as over its limit: this challenge's tries are used up, and
// it takes none again (the limit does not lift with time).
bool attemptsUsedUp(const std::exception_ptr& error) {
  try {
    // Rethrowing gives access to the type behind the pointer, which must not be null. Other
    // exception types count as not used up.
    std::rethrow_exception(error);
  } catch (const RivuEmailOtpGatewayException& e) {
    return e.failure() == RivuFailure::limitReached;
  } catch (...) {
  }
  return false;
}

}  // namespace

EmailOtpProviderImpl::EmailOtpProviderImpl(Services services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock) {}

EmailOtpProviderImpl::~EmailOtpProviderImpl() = default;

std::shared_ptr<EmailOtpProviderImpl> EmailOtpProviderImpl::create(Services services,
                                                                   Clock& clock) {
  std::shared_ptr<EmailOtpProviderImpl> provider(
      new EmailOtpProviderImpl(std::move(services), clock));
  const std::weak_ptr<AuthSessionProvider> session = provider->m_services.session;
  // Runs after create() has returned, so the caller can hold the provider and listen first. The
  // weak pointer does not keep the session alive for this.
  post([session] {
    if (const auto s = session.lock()) s->reconcileAuthentication();
  });
  return provider;
}

void EmailOtpProviderImpl::change(const std::function<void()>& apply) {
  if (m_disposed) return;
  // Runs before this method returns, so callers may capture their locals by reference. After
  // dispose() neither the change nor the notification happens.
  apply();
  notifyListeners();
}

void EmailOtpProviderImpl::showFailure(const std::exception_ptr& error, EmailOtpFailure failure) {
  // One change for all three fields, so listeners do not see the failure while the form still
  // counts as busy.
  change([this, &error, failure] {
    m_failure = failure;
    m_error = error;
    m_busy = false;
  });
}

std::string EmailOtpProviderImpl::keyFor(std::optional<KeptKey>& kept, std::string_view purpose,
                                         std::string attempt) {
  if (kept && kept->attempt == attempt) return kept->key;
  // Never the same key twice, even within one microsecond.
  const std::int64_t micros =
      std::max(m_clock.now().microsecondsSinceEpoch(), m_lastKeyMicroseconds + 1);
  // With a last key at 500, a clock still at 500 or set back to 300 gives 501.
  m_lastKeyMicroseconds = micros;
  kept =
      KeptKey{EmailOtpInput::idempotencyKey(purpose, Instant::fromMicrosecondsSinceEpoch(micros)),
              std::move(attempt)};
  return kept->key;
}

QCoro::Task<std::string> EmailOtpProviderImpl::deviceId() {
  if (m_deviceId) {
    std::string kept = *m_deviceId;  // a returned member would be moved from
    co_return kept;
  }
  const auto guard = weakGuard(this);
  // Copied into the coroutine's frame: the provider may go during the wait, and the function being
  // run has to outlive it.
  std::function<QCoro::Task<std::string>()> resolve = m_services.resolveDeviceId;
  std::string resolved = co_await resolve();
  // Reached only when resolving succeeded; after a failure the next step asks again.
  if (auto self = guard.lock()) self->m_deviceId = resolved;
  co_return resolved;
}

QCoro::Task<void> EmailOtpProviderImpl::requestRivu(std::string email) {
  if (m_busy || m_disposed) co_return;
  std::string address = EmailOtpInput::normalizedEmail(email);
  // A bad address ends here, without a call to the backend and without becoming busy.
  if (!EmailOtpInput::isValidEmail(address)) {
    change([this] { m_failure = EmailOtpFailure::invalidEmail; });
    co_return;
  }
  co_await requestCode(std::move(address));
}

QCoro::Task<void> EmailOtpProviderImpl::resendRivu() {
  if (m_busy || m_disposed || !m_email) co_return;
  // Without this, a key kept from a failed request would be used again, as address and device are
  // the same. A resend counts as a new attempt.
  m_requestKey.reset();
  co_await requestCode(*m_email);
}

// Gets the device id, then a key bound to that device and address, then the code. The guard is
// locked anew after each wait, since the provider may have been disposed; what the call itself
// needs is held in locals.
QCoro::Task<void> EmailOtpProviderImpl::requestCode(std::string address) {
  const auto guard = weakGuard(this);
  change([this] {
    m_busy = true;
    m_failure.reset();
    m_error = nullptr;
  });
  std::shared_ptr<RivuEmailOtpGateway> transport = m_services.transport;
  try {
    QCoro::Task<std::string> resolving = deviceId();
    const std::string device = co_await std::move(resolving);
    std::string key;
    {
      // Locked only within this block: a strong pointer kept across the next wait would keep the
      // provider alive.
      auto self = guard.lock();
      if (!self) co_return;
      key = self->keyFor(self->m_requestKey, "request", device + "\n" + address);
    }
    QCoro::Task<RivuOtpRequestResult> requesting =
        transport->requestEmailOtp(device, address, std::move(key));
    RivuOtpRequestResult result = co_await std::move(requesting);
    auto self = guard.lock();
    if (!self) co_return;
    // The new challenge, its address and the end of the busy state appear together. Both keys
    // belong to attempts that are over, so the next request or verification makes its own.
    self->change([&self, &result, &address] {
      self->m_requestResult = std::move(result);
      self->m_email = address;
      self->m_requestKey.reset();
      self->m_verifyKey.reset();
      self->m_busy = false;
    });
    // Comes after the result is stored, because a tick that finds no result stops the timer.
    self->startCountdown();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    auto self = guard.lock();
    if (!self) co_return;
    // The request key stays: a retry of the same address reuses it.
    self->showFailure(error);
  }
}

// The order matters: the session is prepared only once the backend has accepted the code, and the
// organization is remembered only after that preparation succeeded. It needs the result of an
// earlier request, whose challenge it answers.
QCoro::Task<void> EmailOtpProviderImpl::verifyRivu(std::string code) {
  if (m_busy || m_disposed || !m_requestResult) co_return;
  // Separators may be typed: "123 456" becomes 123456, while "12-345" leaves five digits and is
  // refused.
  std::string digits = EmailOtpInput::digits(code);
  if (digits.size() != 6) {
    change([this] { m_failure = EmailOtpFailure::invalidCode; });
    co_return;
  }
  const auto guard = weakGuard(this);
  change([this] {
    m_busy = true;
    m_failure.reset();
    m_error = nullptr;
  });
  // A strong pointer, because the session must be released even when the provider is gone. Each
  // way out after the hold releases it, except the one into the name step, which leaves that to
  // finishProfileStep().
  const std::shared_ptr<AuthSessionProvider> session = m_services.session;
  std::shared_ptr<RivuEmailOtpGateway> transport = m_services.transport;
  const std::string challengeId = m_requestResult->challenge.challengeId;
  const std::string email = m_email.value_or("");
  // The backend's sign-in must not replace the page before verification has ended.
  session->holdForProfileStep();
  try {
    QCoro::Task<std::string> resolving = deviceId();
    const std::string device = co_await std::move(resolving);
    std::string key;
    {
      auto self = guard.lock();
      if (!self) {
        session->releaseProfileStep();
        co_return;
      }
      key = self->keyFor(self->m_verifyKey, "verify", challengeId + "\n" + digits + "\n" + device);
    }
    RivuEmailOtpVerification verification{.challengeId = challengeId,
                                          .code = digits,
                                          .deviceId = device,
                                          .email = email,
                                          .idempotencyKey = std::move(key)};
    QCoro::Task<RivuOtpVerificationResult> verifying =
        transport->verifyEmailOtp(std::move(verification));
    const RivuOtpVerificationResult result = co_await std::move(verifying);
    // Not tied to the guard: the code has been accepted, so the session is prepared even when the
    // page has gone.
    const Future<bool> preparing = session->prepareAuthentication();
    const bool prepared = co_await preparing;
    // Both throws below land in this method's own handler, which releases the hold and shows the
    // failure.
    if (!prepared) {
      if (const std::exception_ptr failure = session->preparationFailure()) {
        std::rethrow_exception(failure);
      }
      throw RivuEmailOtpGatewayException("unauthenticated",
                                         "Sign-in preparation did not complete.");
    }
    session->rememberOrganization(result.personalOrganizationId);
    auto self = guard.lock();
    // A known account needs no name, and without the provider there is no form to ask for one.
    if (!result.isNewAccount || !self) {
      session->releaseProfileStep();
      if (self) self->change([&self] { self->m_busy = false; });
      co_return;
    }
    // The name step takes no code, so the resend wait ends here. The hold on the session stays.
    self->cancelCountdown();
    self->change([&self] {
      self->m_profileStep = true;
      self->m_failure.reset();
      self->m_error = nullptr;
      self->m_busy = false;
    });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Released before the guard is checked, so a disposed provider does not leave the session
    // held.
    session->releaseProfileStep();
    auto self = guard.lock();
    if (!self) co_return;
    // The challenge and the verify key stay: another try of the same code reuses the key.
    self->showFailure(error, attemptsUsedUp(error) ? EmailOtpFailure::codeUsedUp
                                                   : EmailOtpFailure::requestFailed);
  }
}

QCoro::Task<void> EmailOtpProviderImpl::submitName(std::string name) {
  if (m_busy || m_disposed) co_return;
  std::string trimmed = text::trim(name);
  // A blank name skips the save and finishes the step.
  if (trimmed.empty()) {
    finishProfileStep();
    co_return;
  }
  const auto guard = weakGuard(this);
  change([this] {
    m_busy = true;
    m_failure.reset();
    m_error = nullptr;
  });
  std::function<QCoro::Task<void>(std::string)> save = m_services.saveProfileName;
  const std::shared_ptr<DebugLog> log = m_services.log;
  const std::shared_ptr<AuthSessionProvider> session = m_services.session;
  try {
    co_await save(std::move(trimmed));
  } catch (...) {
    // A name that could not be saved never blocks the way into the workspace.
    if (log) log->couldNot("save the profile name", std::current_exception());
  }
  auto self = guard.lock();
  if (!self) {
    // Disposed meanwhile: the session still moves on.
    session->releaseProfileStep();
    co_return;
  }
  // A saved name and a failed save both arrive here and end the step alike.
  self->change([&self] { self->m_busy = false; });
  self->finishProfileStep();
}

void EmailOtpProviderImpl::finishProfileStep() {
  // Does nothing after dispose(), whereas the release below still runs.
  change([this] { m_profileStep = false; });
  m_services.session->releaseProfileStep();
}

void EmailOtpProviderImpl::changeEmail() {
  cancelCountdown();
  change([this] {
    m_requestResult.reset();
    m_email.reset();
    m_failure.reset();
    m_error = nullptr;
  });
  // With the keys gone, entering the same address again makes a new key.
  m_requestKey.reset();
  m_verifyKey.reset();
}

void EmailOtpProviderImpl::startCountdown() {
  cancelCountdown();
  const std::weak_ptr<EmailOtpProviderImpl> weak = weak_from_this();
  // The provider owns the timer, so the callback holds the provider weakly; a strong pointer would
  // form a cycle and keep both alive.
  m_countdown = m_clock.periodic(std::chrono::seconds(1), [weak] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->m_disposed) {
      self->cancelCountdown();
      return;
    }
    if (!self->m_requestResult ||
        self->m_requestResult->challenge.canResendAt(self->m_clock.now())) {
      self->cancelCountdown();
    }
    // Also on the tick that stops: the views recount the wait.
    self->notifyListeners();
  });
}

void EmailOtpProviderImpl::cancelCountdown() {
  // The cancelled timer object stays in place, which is why isCountingDown() also asks whether it
  // is active.
  if (m_countdown) m_countdown->cancel();
}

bool EmailOtpProviderImpl::isCountingDown() const {
  return m_countdown && m_countdown->isActive();
}

std::int64_t EmailOtpProviderImpl::resendWaitSeconds() const {
  if (!m_requestResult) return 0;
  // Worked out from the clock at each call rather than by counting ticks, so a late tick does not
  // make the wait drift.
  return EmailOtpInput::resendWaitSeconds(m_requestResult->challenge, m_clock.now());
}

void EmailOtpProviderImpl::dispose() {
  if (m_disposed) return;
  // Set first, so a nested call returns at once and change() applies nothing more.
  m_disposed = true;
  cancelCountdown();
  Listenable::dispose();
}

// The state in the view is a copy and goes stale with the next change. The actions hold the
// provider weakly and do nothing once it is gone.
EmailOtpView EmailOtpProviderImpl::view() {
  const std::weak_ptr<EmailOtpProviderImpl> weak = weak_from_this();
  auto run = [weak](auto step) {
    if (const auto self = weak.lock()) launch(step(*self), "complete the sign-in step");
  };
  return EmailOtpView{
      .requestResult = m_requestResult,
      .email = m_email,
      .failure = m_failure,
      .error = m_error,
      .isBusy = m_busy,
      .isProfileStep = m_profileStep,
      .requestRivu =
          [run](std::string email) {
            // The reference stays valid because run() calls the step at once, and the string moves
            // into the coroutine's own parameter.
            run([&email](EmailOtpProviderImpl& p) { return p.requestRivu(std::move(email)); });
          },
      .resendRivu = [run] { run([](EmailOtpProviderImpl& p) { return p.resendRivu(); }); },
      .verifyRivu =
          [run](std::string code) {
            run([&code](EmailOtpProviderImpl& p) { return p.verifyRivu(std::move(code)); });
          },
      .submitName =
          [run](std::string name) {
            run([&name](EmailOtpProviderImpl& p) { return p.submitName(std::move(name)); });
          },
      .changeEmail =
          [weak] {
            if (const auto self = weak.lock()) self->changeEmail();
          },
      .finishProfileStep =
          [weak] {
            if (const auto self = weak.lock()) self->finishProfileStep();
          },
  };
}

}  // namespace trevix

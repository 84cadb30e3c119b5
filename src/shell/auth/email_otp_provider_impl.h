#pragma once

// The e-mail code sign-in over the code transport and the window's session provider.
//
// Lifetime: made by create() and held by std::shared_ptr by the sign-in page, which disposes it
// when the page goes; a fresh one is made each time the page is built. Its steps keep a weak
// guard: work in flight when it is disposed finishes without touching it or notifying anyone.
// The countdown timer is its only timer, replaced and never doubled. Runs on the engine's event
// loop; the clock must outlive it.

#include "shell/auth/email_otp_provider.h"

#include <memory>

namespace trevix {

class AuthSessionProvider;
class Clock;
class DebugLog;
class Timer;

class EmailOtpProviderImpl final : public EmailOtpProvider,
                                   public std::enable_shared_from_this<EmailOtpProviderImpl> {
 public:
  struct Services {
    std::shared_ptr<RivuEmailOtpGateway> transport;
    std::shared_ptr<AuthSessionProvider> session;
    // This installation's identity (RivuDeviceIdentity over the user's preferences).
    std::function<QCoro::Task<std::string>()> resolveDeviceId;
    // Saves the signed-in account's display name (the foundation gateway's profile update).
    std::function<QCoro::Task<void>(std::string displayName)> saveProfileName;
    // Failed name saves; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  // Asks the session, after the current event, to leave the page for a user already signed in.
  static std::shared_ptr<EmailOtpProviderImpl> create(Services services, Clock& clock);
  ~EmailOtpProviderImpl() override;

  QCoro::Task<void> requestRivu(std::string email) override;
  QCoro::Task<void> resendRivu() override;
  QCoro::Task<void> verifyRivu(std::string code) override;
  QCoro::Task<void> submitName(std::string name) override;
  void finishProfileStep() override;
  void changeEmail() override;
  void dispose() override;

  EmailOtpView view() override;
  std::int64_t resendWaitSeconds() const override;

  const std::optional<RivuOtpRequestResult>& requestResult() const { return m_requestResult; }
  const std::optional<std::string>& email() const { return m_email; }
  std::optional<EmailOtpFailure> failure() const { return m_failure; }
  std::exception_ptr error() const { return m_error; }
  bool isBusy() const { return m_busy; }
  bool isProfileStep() const { return m_profileStep; }
  bool isCountingDown() const;
  bool isDisposed() const { return m_disposed; }

 private:
  // A key is reused only for the same attempt again: the same address and device for a request,
  // the same challenge, digits and device for a verification.
  struct KeptKey {
    std::string key;
    std::string attempt;
  };

  EmailOtpProviderImpl(Services services, Clock& clock);
  void change(const std::function<void()>& apply);
  // A failed call: its error is shown and the provider is no longer busy.
  void showFailure(const std::exception_ptr& error,
                   EmailOtpFailure failure = EmailOtpFailure::requestFailed);
  std::string keyFor(std::optional<KeptKey>& kept, std::string_view purpose, std::string attempt);
  QCoro::Task<std::string> deviceId();
  QCoro::Task<void> requestCode(std::string address);
  void startCountdown();
  void cancelCountdown();

  Services m_services;
  Clock& m_clock;
  std::optional<RivuOtpRequestResult> m_requestResult;
  std::optional<std::string> m_email;
  std::optional<std::string> m_deviceId;
  std::optional<EmailOtpFailure> m_failure;
  std::exception_ptr m_error;
  std::optional<KeptKey> m_requestKey;
  std::optional<KeptKey> m_verifyKey;
  std::int64_t m_lastKeyMicroseconds = 0;
  bool m_busy = false;
  bool m_profileStep = false;
  bool m_disposed = false;
  std::unique_ptr<Timer> m_countdown;
};

}  // namespace trevix

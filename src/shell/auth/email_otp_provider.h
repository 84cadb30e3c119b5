#pragma once

// The state of the e-mail code sign-in (the e-mail step, the code step with its resend wait, and
// the name step of a new account) and the snapshot that the sign-in form reads.

#include "base/async/listenable.h"
#include "gateway/auth/rivu_email_otp_gateway.h"
#include "shell/auth/email_otp_text.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace trevix {

// What the form shows and may do; the actions are bound to the provider.
struct EmailOtpView {
  std::optional<RivuOtpRequestResult> requestResult;
  std::optional<std::string> email;
  std::optional<EmailOtpFailure> failure;
  std::exception_ptr error;
  bool isBusy = false;
  bool isProfileStep = false;
  std::function<void(std::string)> requestRivu;
  std::function<void()> resendRivu;
  std::function<void(std::string)> verifyRivu;
  std::function<void(std::string)> submitName;
  // No control of the form is bound to it.
  std::function<void()> changeEmail;
  std::function<void()> finishProfileStep;
};

class EmailOtpProvider : public Listenable {
 public:
  ~EmailOtpProvider() override = default;

  // Each is ignored while busy; the task ends when the step has settled.
  virtual QCoro::Task<void> requestRivu(std::string email) = 0;
  virtual QCoro::Task<void> resendRivu() = 0;
  virtual QCoro::Task<void> verifyRivu(std::string code) = 0;
  virtual QCoro::Task<void> submitName(std::string name) = 0;
  virtual void finishProfileStep() = 0;
  virtual void changeEmail() = 0;
  virtual void dispose() = 0;

  virtual EmailOtpView view() = 0;
  // Seconds until the code may be sent again; 0 when it may.
  virtual std::int64_t resendWaitSeconds() const = 0;
};

}  // namespace trevix

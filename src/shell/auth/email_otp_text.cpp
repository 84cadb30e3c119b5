/*
 * Turns a sign-in failure into the text shown for it. Failures with a fixed meaning map straight
 * to a text, while a failed call is judged by its exception, first as a gateway failure and
 * otherwise through the general error texts.
 */
#include "shell/auth/email_otp_text.h"

#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "gateway/core/rivu_failure.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

std::optional<StringValue> EmailOtpText::error(std::optional<EmailOtpFailure> failure,
                                               const std::exception_ptr& error) {
  if (!failure) return std::nullopt;
  switch (*failure) {
    case EmailOtpFailure::invalidEmail:
      return localized(AuthenticationString::invalidEmail);
    case EmailOtpFailure::invalidCode:
      return localized(AuthenticationString::invalidCode);
    case EmailOtpFailure::codeUsedUp:
      return localized(AuthenticationString::codeExpired);
    // The only failure whose text depends on the exception, so it leaves the switch.
    case EmailOtpFailure::requestFailed:
      break;
  }
  if (!error) return localized(AuthenticationString::genericFailure);
  return messageFor(error);
}

StringValue EmailOtpText::messageFor(const std::exception_ptr& error) {
  try {
    // The pointer must not be null here; error() checks that before it calls.
    std::rethrow_exception(error);
  } catch (const RivuEmailOtpGatewayException& e) {
    const RivuFailure failure = e.failure();
    switch (failure) {
      case RivuFailure::timedOut:
      case RivuFailure::invalidState:
        return localized(AuthenticationString::codeExpired);
      case RivuFailure::permissionDenied:
      case RivuFailure::signInRequired:
        return localized(AuthenticationString::codeRejected);
      case RivuFailure::invalidInput:
        // One failure covers two kinds of bad input, so the code tells them apart; anything but
        // "invalid_rivu" is put down to the address.
        return localized(e.code() == "invalid_rivu" ? AuthenticationString::invalidCode
                                                    : AuthenticationString::invalidEmail);
      default:
        return localized(ActionableErrorText::reference(failure));
    }
  } catch (...) {
  }
  // Reached only for other exception types, as each case of the typed handler returns.
  return ActionableErrorText::readable(error);
}

StringValue EmailOtpText::emulatorCode(std::string code) {
  // The template's placeholder is "{code}": the parameter carries that name so the code shows.
  return localized(AuthenticationString::emulatorCode, {{"code", std::move(code)}});
}

StringValue EmailOtpText::resendCountdown(std::int64_t seconds) {
  return localized(AuthenticationString::resendCountdown, {{"seconds", seconds}});
}

}  // namespace trevix

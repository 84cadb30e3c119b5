/*
 * Pins the sentences a person reads when signing in by code goes wrong. The text comes from the
 * exception when there is one, by its code or by the class of the error, and otherwise from the
 * local failure. The messages inside the exceptions must not come through, so the expected texts
 * differ from them.
 */
#include "shell/auth/email_otp_text.h"

#include "backend/api/backend_error.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace trevix {
namespace {

using test::shown;

// Returns an exception_ptr because that is the form in which EmailOtpText takes errors.
std::exception_ptr otpError(const std::string& code) {
  // The message is the gateway's sentence; the page never shows it.
  return std::make_exception_ptr(RivuEmailOtpGatewayException(code, "Hidden message."));
}

TEST(EmailOtpTextTest, FailedCallsShowTheTextOfTheirCode) {
  // Several codes share a sentence where the person has to do the same thing: an expired deadline
  // and a failed precondition both ask for a new code. The texts are compared whole, so a change
  // of wording has to be made here too.
  const struct {
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      // The local code of a code that is not six digits is bad input and names the code.
      {otpError("invalid_rivu"), "Enter the six-digit code from your email."},
      {otpError("invalid_request"), "Enter a valid email address."},
      {otpError("invalid-argument"), "Enter a valid email address."},
      {otpError("deadline-exceeded"), "That code is no longer available. Request a new one."},
      {otpError("failed-precondition"), "That code is no longer available. Request a new one."},
      {otpError("permission-denied"),
       "That code could not be verified. Check it or request a new one."},
      {otpError("unauthenticated"),
       "That code could not be verified. Check it or request a new one."},
      {otpError("resource-exhausted"), "Too many requests right now. Wait a moment and try again."},
      {otpError("unavailable"), "Could not connect. Check your connection and try again."},
      {otpError("invalid_response"),
       "Could not confirm the result. Refresh to check its status before trying again."},
      {otpError("internal"),
       "Something went wrong. Please try again. If it keeps happening, contact support."},
      // Other errors show the failure text of their class.
      {std::make_exception_ptr(BackendError("unavailable", "Offline.")),
       "Could not connect. Check your connection and try again."},
      {std::make_exception_ptr(std::runtime_error("boom")),
       "Something went wrong. Please try again. If it keeps happening, contact support."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(EmailOtpText::messageFor(c.error)), c.text);
    // The failure is requestFailed in all rows, and it has a sentence of its own. Getting the text
    // of the exception shows that the exception comes first.
    const auto text = EmailOtpText::error(EmailOtpFailure::requestFailed, c.error);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(shown(*text), c.text);
  }
}

TEST(EmailOtpTextTest, LocalFailuresAndHelpersShowTheirTexts) {
  // With neither a failure nor an exception there is nothing to show, which is told apart from an
  // empty text.
  EXPECT_FALSE(EmailOtpText::error(std::nullopt, nullptr).has_value());
  const struct {
    EmailOtpFailure failure;
    std::string text;
  } cases[] = {
      {EmailOtpFailure::invalidEmail, "Enter a valid email address."},
      {EmailOtpFailure::invalidCode, "Enter the six-digit code from your email."},
      {EmailOtpFailure::requestFailed, "Trevix Rivu could not complete sign in. Try again."},
  };
  // With a null exception the failure alone picks the sentence.
  for (const auto& c : cases) EXPECT_EQ(shown(*EmailOtpText::error(c.failure, nullptr)), c.text);

  EXPECT_EQ(shown(EmailOtpText::emulatorCode("482913")), "Emulator code: 482913");
  // The number is put in as given, with its unit right behind it: 3 becomes \"3s\".
  EXPECT_EQ(shown(EmailOtpText::resendCountdown(3)), "Send a new code in 3s");
}

}  // namespace
}  // namespace trevix

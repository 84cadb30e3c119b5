/*
 * Checks and normalizes the user's input, calls the backend's two callables and turns their
 * failures into sentences for the user. Requesting a code yields a challenge; verifying it yields
 * a custom token, which is passed to the auth gateway to sign in. Both methods go through
 * callForAnswer(), which maps the errors. They copy what they need from the gateway before they
 * first suspend, so they do not depend on it afterwards.
 */
#include "gateway/auth/rivu_email_otp_gateway_impl.h"

#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/contract/email_sign_in_callables.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/auth/auth_gateway.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kInvalidResponse =
    "Trevix Rivu received an invalid authentication response.";

std::string normalizedEmail(std::string_view email) {
  return text::toLower(text::trim(email));
}

// Lets a code be typed or pasted with separators: "123 456" becomes "123456". Only ASCII digits
// are kept, and the length is left to verifyEmailOtp() to check.
std::string digitsOnly(std::string_view code) {
  std::string digits;
  for (const char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

RivuEmailOtpGatewayException failure(std::string code, std::string_view message) {
  return RivuEmailOtpGatewayException(std::move(code), std::string(message));
}

// The callable's answer; its own failure becomes the sign-in's sentence for that status, an
// answer that breaks the contract "invalid_response".
template <contract::Callable C>
QCoro::Task<typename C::Answer> callForAnswer(std::shared_ptr<CallableFunctions> functions,
                                              typename C::Request request) {
  // Holds the callable's original error, so that the exception thrown below can carry it as its
  // cause.
  std::exception_ptr refused;
  std::string code;
  try {
    // The functions pointer is a by-value parameter, so this coroutine keeps the callables alive
    // until the answer arrives. Exceptions other than the two caught here pass through unchanged.
    QCoro::Task<typename C::Answer> calling = callCallable<C>(functions, std::move(request));
    co_return co_await std::move(calling);
  } catch (const CallableError& error) {
    refused = std::current_exception();
    code = error.code();
  } catch (const FieldReadError&) {
    throw failure("invalid_response", kInvalidResponse);
  }
  // The message has to be looked up before the next statement moves the code away.
  const std::string message(RivuEmailOtpGatewayImpl::messageForStatus(code));
  throw RivuEmailOtpGatewayException(std::move(code), message, refused);
}

}  // namespace

RivuEmailOtpGatewayImpl::RivuEmailOtpGatewayImpl(std::shared_ptr<AuthGateway> auth,
                                                 std::shared_ptr<CallableFunctions> functions,
                                                 DevelopmentCodes developmentCodes)
    : m_auth(std::move(auth)),
      m_functions(std::move(functions)),
      m_developmentCodes(developmentCodes) {}

// The views point at string literals, so they stay valid after the call. A status without its own
// sentence, such as "internal", gets the general one at the end.
std::string_view RivuEmailOtpGatewayImpl::messageForStatus(std::string_view code) {
  if (code == "deadline-exceeded") return "That code expired. Request a new one.";
  if (code == "resource-exhausted") return "Too many attempts. Wait a moment before trying again.";
  if (code == "failed-precondition") return "That code is no longer available. Request a new one.";
  if (code == "permission-denied" || code == "unauthenticated") {
    return "That code could not be verified.";
  }
  if (code == "unavailable") return "Trevix Rivu could not reach the sign-in service.";
  return "Trevix Rivu could not complete sign in. Try again.";
}

QCoro::Task<RivuOtpRequestResult> RivuEmailOtpGatewayImpl::requestEmailOtp(
    std::string deviceId, std::string email, std::string idempotencyKey) {
  // Read before the first suspension: the gateway may be released while the call is out.
  const bool honoursDevelopmentCodes = m_developmentCodes == DevelopmentCodes::honoured;
  // The address is trimmed and lower-cased before the check, so one made of spaces is refused
  // without a call to the backend. The device id and the idempotency key are only checked for
  // being empty and are sent as given.
  std::string address = normalizedEmail(email);
  if (address.empty() || deviceId.empty() || idempotencyKey.empty()) {
    throw failure("invalid_request", "Enter a valid email address and try again.");
  }
  contract::RequestEmailOtp::Request request{.email = std::move(address),
                                             .deviceId = std::move(deviceId),
                                             .idempotencyKey = std::move(idempotencyKey)};
  QCoro::Task<contract::RequestEmailOtp::Answer> calling =
      callForAnswer<contract::RequestEmailOtp>(m_functions, std::move(request));
  contract::RequestEmailOtp::Answer answer = co_await std::move(calling);
  // The answer can be well formed and still carry an empty challenge id, with which no code could
  // be verified later.
  if (answer.challengeId.empty()) {
    throw failure("invalid_response", "Trevix Rivu could not start email verification.");
  }
  RivuOtpChallenge challenge{.challengeId = std::move(answer.challengeId),
                             .resendAvailableAtIso8601 =
                                 std::move(answer.resendAvailableAtIso8601)};
  std::optional<std::string> developmentCode;
  if (honoursDevelopmentCodes) developmentCode = std::move(answer.debugOtp);
  co_return RivuOtpRequestResult{std::move(challenge), std::move(developmentCode)};
}

QCoro::Task<RivuOtpVerificationResult> RivuEmailOtpGatewayImpl::verifyEmailOtp(
    RivuEmailOtpVerification verification) {
  std::string challengeId = std::move(verification.challengeId);
  std::string deviceId = std::move(verification.deviceId);
  std::string idempotencyKey = std::move(verification.idempotencyKey);
  std::string address = normalizedEmail(verification.email);
  std::string digits = digitsOnly(verification.code);
  // A reference of its own, because the auth gateway is needed again after the wait, when this
  // object may have been released.
  const std::shared_ptr<AuthGateway> auth = m_auth;
  // Taken before the call goes out, to be compared once the answer is in.
  const std::int64_t revision = auth->sessionRevision();
  // Exactly six digits must remain after filtering: "12-34-56" passes, while "12345" and "1234567"
  // are refused before any call.
  if (challengeId.empty() || address.empty() || digits.size() != 6 || deviceId.empty() ||
      idempotencyKey.empty()) {
    throw failure("invalid_rivu", "Enter the six-digit code from your email.");
  }
  contract::VerifyEmailOtp::Request request{.challengeId = std::move(challengeId),
                                            .email = std::move(address),
                                            .code = std::move(digits),
                                            .deviceId = std::move(deviceId),
                                            .idempotencyKey = std::move(idempotencyKey)};
  QCoro::Task<contract::VerifyEmailOtp::Answer> calling =
      callForAnswer<contract::VerifyEmailOtp>(m_functions, std::move(request));
  const contract::VerifyEmailOtp::Answer answer = co_await std::move(calling);
  const std::string& token = answer.customToken;
  if (token.empty()) {
    throw failure("invalid_response", "Trevix Rivu could not finish email verification.");
  }
  // A sign-in or sign-out elsewhere during the call would be overridden by this token. If the
  // revision was 4 at the start and is 5 now, the token is dropped and the newer session stays.
  if (auth->sessionRevision() != revision) {
    throw Error("invalid_state", "The authentication session changed.");
  }
  QCoro::Task<void> signingIn = auth->signInWithCustomToken(token);
  // The result is returned only after the sign-in has completed; if that fails, its exception
  // reaches the caller as it is, not turned into a sentence by callForAnswer().
  co_await std::move(signingIn);
  co_return RivuOtpVerificationResult{
      .personalOrganizationId = answer.personalOrganizationId.value_or(""),
      .isNewAccount = answer.isNewAccount,
  };
}

}  // namespace trevix

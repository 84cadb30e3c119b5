#include "gateway/auth/rivu_email_otp_gateway_impl.h"

#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/auth/auth_gateway.h"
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

// The callable's answer; its own failure becomes the sign-in's sentence for that status.
QCoro::Task<Value> callForAnswer(std::shared_ptr<CallableFunctions> functions, std::string name,
                                 Value payload) {
  std::exception_ptr refused;
  std::string code;
  try {
    QCoro::Task<Value> calling =
        functions->call(std::move(name), std::move(payload), CallOptions{});
    co_return co_await std::move(calling);
  } catch (const CallableError& error) {
    refused = std::current_exception();
    code = error.code();
  }
  const std::string message(RivuEmailOtpGatewayImpl::messageForStatus(code));
  throw RivuEmailOtpGatewayException(std::move(code), message, refused);
}

std::optional<std::string> textAt(const Value& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

RivuEmailOtpGatewayImpl::RivuEmailOtpGatewayImpl(std::shared_ptr<AuthGateway> auth,
                                                 std::shared_ptr<CallableFunctions> functions,
                                                 DevelopmentCodes developmentCodes)
    : m_auth(std::move(auth)),
      m_functions(std::move(functions)),
      m_developmentCodes(developmentCodes) {}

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
  std::string address = normalizedEmail(email);
  if (address.empty() || deviceId.empty() || idempotencyKey.empty()) {
    throw failure("invalid_request", "Enter a valid email address and try again.");
  }
  Value payload = Value::object();
  payload["email"] = std::move(address);
  payload["deviceId"] = std::move(deviceId);
  payload["idempotencyKey"] = std::move(idempotencyKey);
  QCoro::Task<Value> calling = callForAnswer(m_functions, "requestEmailOtp", std::move(payload));
  const Value answer = co_await std::move(calling);
  if (!answer.is_object()) throw failure("invalid_response", kInvalidResponse);
  RivuOtpChallenge challenge = RivuOtpChallenge::fromMap(answer);
  if (challenge.challengeId.empty()) {
    throw failure("invalid_response", "Trevix Rivu could not start email verification.");
  }
  std::optional<std::string> developmentCode;
  if (honoursDevelopmentCodes) developmentCode = textAt(answer, "debugOtp");
  co_return RivuOtpRequestResult{std::move(challenge), std::move(developmentCode)};
}

QCoro::Task<RivuOtpVerificationResult> RivuEmailOtpGatewayImpl::verifyEmailOtp(
    RivuEmailOtpVerification verification) {
  std::string challengeId = std::move(verification.challengeId);
  std::string deviceId = std::move(verification.deviceId);
  std::string idempotencyKey = std::move(verification.idempotencyKey);
  std::string address = normalizedEmail(verification.email);
  std::string digits = digitsOnly(verification.code);
  const std::shared_ptr<AuthGateway> auth = m_auth;
  const std::int64_t revision = auth->sessionRevision();
  if (challengeId.empty() || address.empty() || digits.size() != 6 || deviceId.empty() ||
      idempotencyKey.empty()) {
    throw failure("invalid_rivu", "Enter the six-digit code from your email.");
  }
  Value payload = Value::object();
  payload["challengeId"] = std::move(challengeId);
  payload["email"] = std::move(address);
  payload["rivu"] = std::move(digits);
  payload["deviceId"] = std::move(deviceId);
  payload["idempotencyKey"] = std::move(idempotencyKey);
  QCoro::Task<Value> calling = callForAnswer(m_functions, "verifyEmailOtp", std::move(payload));
  const Value answer = co_await std::move(calling);
  if (!answer.is_object()) throw failure("invalid_response", kInvalidResponse);
  const std::optional<std::string> token = textAt(answer, "customToken");
  if (!token || token->empty()) {
    throw failure("invalid_response", "Trevix Rivu could not finish email verification.");
  }
  if (auth->sessionRevision() != revision) {
    throw Error("invalid_state", "The authentication session changed.");
  }
  QCoro::Task<void> signingIn = auth->signInWithCustomToken(*token);
  co_await std::move(signingIn);
  const auto isNew = answer.find("isNewAccount");
  co_return RivuOtpVerificationResult{
      .personalOrganizationId = textAt(answer, "personalOrganizationId")
                                    .value_or(textAt(answer, "personalOrgId").value_or("")),
      .isNewAccount = isNew != answer.end() && isNew->is_boolean() && isNew->get<bool>(),
  };
}

}  // namespace trevix

#pragma once

// The e-mail code exchange over the backend's callables "requestEmailOtp" and
// "verifyEmailOtp"; verification signs in through the auth gateway.
//
// Lifetime: held by std::shared_ptr by the gateway scope, with the auth gateway and the
// callables it uses; a call in flight keeps what it needs. Runs on the engine's event loop.

#include "gateway/auth/rivu_email_otp_gateway.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class AuthGateway;
class CallableFunctions;

class RivuEmailOtpGatewayImpl final : public RivuEmailOtpGateway {
 public:
  enum class DevelopmentCodes { ignored, honoured };

  // A code handed back by the backend is honoured only for a backend opened explicitly for
  // development; otherwise it is dropped unread (never logged).
  RivuEmailOtpGatewayImpl(std::shared_ptr<AuthGateway> auth,
                          std::shared_ptr<CallableFunctions> functions,
                          DevelopmentCodes developmentCodes = DevelopmentCodes::ignored);

  QCoro::Task<RivuOtpRequestResult> requestEmailOtp(std::string deviceId, std::string email,
                                                    std::string idempotencyKey) override;
  QCoro::Task<RivuOtpVerificationResult> verifyEmailOtp(
      RivuEmailOtpVerification verification) override;

  // The user's sentence for a callable's status code (the same for both callables).
  static std::string_view messageForStatus(std::string_view code);

 private:
  std::shared_ptr<AuthGateway> m_auth;
  std::shared_ptr<CallableFunctions> m_functions;
  DevelopmentCodes m_developmentCodes;
};

}  // namespace trevix

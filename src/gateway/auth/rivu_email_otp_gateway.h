#pragma once

// Sign-in by e-mail one-time code: the backend mails a six-digit code for an address, and
// exchanges the typed code for a custom token with which the sign-in gateway signs in. Runs on
// the engine's event loop.

#include "models/rivu_otp_challenge.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

struct RivuOtpRequestResult {
  RivuOtpChallenge challenge;
  // What the backend returned under "debugOtp", untouched, when the gateway was made for a
  // backend opened for development; otherwise always none.
  std::optional<std::string> debugOtp;
};

struct RivuOtpVerificationResult {
  std::string personalOrganizationId;  // empty when the backend gave none
  bool isNewAccount = false;
};

// The code the user typed for a challenge, with the device and address that asked for it.
struct RivuEmailOtpVerification {
  std::string challengeId{};
  std::string code{};
  std::string deviceId{};
  std::string email{};
  std::string idempotencyKey{};
};

class RivuEmailOtpGateway {
 public:
  virtual ~RivuEmailOtpGateway() = default;

  // Fails with RivuEmailOtpGatewayException.
  virtual QCoro::Task<RivuOtpRequestResult> requestEmailOtp(std::string deviceId, std::string email,
                                                            std::string idempotencyKey) = 0;
  // The user is signed in when it returns.
  virtual QCoro::Task<RivuOtpVerificationResult> verifyEmailOtp(
      RivuEmailOtpVerification verification) = 0;
};

}  // namespace trevix

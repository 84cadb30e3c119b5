#pragma once

// A test of the foundation gateway on the embedded backend, with a user signed in by e-mail code
// (so the account and its personal organization are made as on a first sign-in).

#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "support/email_sign_in_fixture.h"

#include <memory>
#include <string>

namespace trevix::test {

class FoundationTest : public EmailSignInTest {
 protected:
  void SetUp() override { signInByCode(kAddress, "first"); }

  // `keySuffix` tells the sign-ins of one test apart.
  void signInByCode(const std::string& address, const std::string& keySuffix) {
    const RivuOtpRequestResult requested =
        runTask(gateway.requestEmailOtp(kDevice, address, "foundation-request-" + keySuffix));
    runTask(gateway.verifyEmailOtp(requested.challenge.challengeId, mailedCode(address), kDevice,
                                   address, "foundation-verify-" + keySuffix));
    ASSERT_TRUE(auth->currentUser());
  }

  std::string accountId() const { return auth->currentUser()->uid; }
  std::string personalOrganizationId() const { return "personal-" + accountId(); }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
};

}  // namespace trevix::test

#include "backend/embedded/server/functions/email_code_rules.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "support/email_sign_in_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

// Sign-in by e-mail code with nothing but the application's own process: the gateways against
// the embedded backend's own callables, the code read from its mailbox as the user would.
class EmailSignInEndToEndTest : public test::EmailSignInTest {
 protected:
  RivuOtpRequestResult request(const std::string& email, const std::string& key) {
    return runTask(gateway.requestEmailOtp(kDevice, email, key));
  }

  RivuOtpVerificationResult verify(const std::string& challengeId, const std::string& code,
                                   const std::string& key) {
    return runTask(gateway.verifyEmailOtp({.challengeId = challengeId,
                                           .code = code,
                                           .deviceId = kDevice,
                                           .email = kAddress,
                                           .idempotencyKey = key}));
  }

  // A verification, as a call that a test expects to be refused.
  auto verifying(std::string challengeId, std::string code, std::string key) {
    return [this, challengeId, code, key] { verify(challengeId, code, key); };
  }

  static auto refusedWith(std::string code, std::string message) {
    return test::ThrowsCode<RivuEmailOtpGatewayException>(std::move(code), std::move(message));
  }

  static std::string otherThan(const std::string& code) {
    return code == "000000" ? "111111" : "000000";
  }
};

TEST_F(EmailSignInEndToEndTest, AMailedCodeSignsTheAddressInAsOneAccount) {
  const RivuOtpRequestResult requested = request(" Alice@Example.com ", "sign-in-request-0001");
  EXPECT_FALSE(requested.challenge.challengeId.empty());
  EXPECT_EQ(requested.challenge.resendAvailableAt(), clock.now() + email_code::kResendInterval);
  EXPECT_FALSE(requested.debugOtp);

  const RivuOtpVerificationResult verified =
      verify(requested.challenge.challengeId, mailedCode(kAddress), "sign-in-verify-0001");
  EXPECT_TRUE(verified.isNewAccount);
  EXPECT_EQ(auth->currentState(),
            (GatewayAuthState{GatewayAuthPhase::authenticated, "alice", "alice@example.com"}));
  const std::string account = auth->currentUser()->uid;

  // A listener that joins now starts with the signed-in state.
  std::vector<GatewayAuthState> late;
  StreamSubscription listening =
      auth->observeState().listen([&late](const GatewayAuthState& s) { late.push_back(s); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late[0].isAuthenticated());

  runTask(auth->signOut());
  EXPECT_EQ(late.back(), GatewayAuthState::idle());
  EXPECT_FALSE(auth->currentUser());

  // A later sign-in of the same address is the same account, no longer new.
  advance(email_code::kResendInterval);
  const RivuOtpRequestResult again = request(kAddress, "sign-in-request-0002");
  const RivuOtpVerificationResult second =
      verify(again.challenge.challengeId, mailedCode(kAddress), "sign-in-verify-0002");
  EXPECT_FALSE(second.isNewAccount);
  EXPECT_EQ(auth->currentUser()->uid, account);
}

TEST_F(EmailSignInEndToEndTest, WrongExpiredAndOverusedCodesAreRefused) {
  // A wrong code is refused and nobody is signed in; the right one still works afterwards.
  const RivuOtpRequestResult first = request(kAddress, "sign-in-request-0001");
  const std::string firstCode = mailedCode(kAddress);
  const std::string& firstId = first.challenge.challengeId;
  EXPECT_THAT(verifying(firstId, otherThan(firstCode), "sign-in-verify-0001"),
              refusedWith("permission-denied", "That code could not be verified."));
  EXPECT_FALSE(auth->currentUser());
  verify(firstId, firstCode, "sign-in-verify-0002");
  EXPECT_TRUE(auth->currentState().isAuthenticated());
  runTask(auth->signOut());

  // A used code is spent.
  EXPECT_THAT(
      verifying(firstId, firstCode, "sign-in-verify-0003"),
      refusedWith("failed-precondition", "That code is no longer available. Request a new one."));

  // An expired code.
  advance(email_code::kResendInterval);
  const RivuOtpRequestResult second = request(kAddress, "sign-in-request-0002");
  const std::string secondCode = mailedCode(kAddress);
  advance(email_code::kCodeLifetime);
  EXPECT_THAT(verifying(second.challenge.challengeId, secondCode, "sign-in-verify-0004"),
              refusedWith("deadline-exceeded", "That code expired. Request a new one."));

  // Too many wrong attempts end the challenge, even for the right code.
  const RivuOtpRequestResult third = request(kAddress, "sign-in-request-0003");
  const std::string thirdCode = mailedCode(kAddress);
  for (int attempt = 0; attempt < email_code::kMaximumAttempts; ++attempt) {
    EXPECT_THAT(verifying(third.challenge.challengeId, otherThan(thirdCode),
                          "sign-in-wrong-" + std::to_string(1000 + attempt)),
                refusedWith("permission-denied", "That code could not be verified."));
  }
  EXPECT_THAT(
      verifying(third.challenge.challengeId, thirdCode, "sign-in-verify-0005"),
      refusedWith("resource-exhausted", "Too many attempts. Wait a moment before trying again."));
  EXPECT_FALSE(auth->currentUser());
}

}  // namespace
}  // namespace trevix

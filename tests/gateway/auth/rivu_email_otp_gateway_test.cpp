/*
 * Checks the client side of signing in with an e-mailed code: what is sent to the two callables,
 * how their answers are read, and which error each refusal becomes. A test scripts an answer for a
 * callable by name, calls the gateway, and inspects the recorded calls and the authentication
 * gateway's state. A successful verification passes the returned custom token on to that
 * authentication gateway, which then holds the signed-in user. Input that fails the gateway's
 * checks must produce an error with no call recorded. The last test covers the device identity
 * kept in the preferences.
 */
#include "gateway/auth/rivu_email_otp_gateway_impl.h"

#include "backend/api/callable_error.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/auth/rivu_device_identity.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "gateway/core/rivu_failures.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

using test::runTask;
using test::ThrowsCode;

// The refusal a sign-in call must end with: its code, its sentence and its kind of failure.
auto refusedWith(std::string code, std::string message, RivuFailure failure) {
  // All three properties must match on the same exception, so a right code with a wrong sentence
  // or kind still fails.
  return test::FailsWithErrorThat<RivuEmailOtpGatewayException>(::testing::AllOf(
      ::testing::Property(&RivuEmailOtpGatewayException::code, std::move(code)),
      ::testing::Property(&RivuEmailOtpGatewayException::message, std::move(message)),
      ::testing::Property(&RivuEmailOtpGatewayException::failure, failure)));
}

// The client side of the e-mail sign-in against scripted callables; the custom tokens they hand
// out are real ones of the embedded backend, so the sign-in itself is real.
class EmailOtpGatewayTest : public test::EmbeddedBackendTest {
 protected:
  // Declared before the gateway because members are initialised in declaration order and the
  // gateway is built from this pointer.
  std::shared_ptr<AuthGatewayImpl> auth =
      AuthGatewayImpl::create(backend->services().authentication);
  RivuEmailOtpGatewayImpl gateway{auth, callables};
};

TEST_F(EmailOtpGatewayTest, ARequestSendsTheNormalisedAddressAndReturnsTheChallenge) {
  callables->script("requestEmailOtp", [](const Value&) {
    return Value{{"challengeId", "ch1"}, {"resendAvailableAt", "2027-01-01T00:00:30.000Z"}};
  });
  const RivuOtpRequestResult result =
      runTask(gateway.requestEmailOtp("dev1", "  Alice@Example.COM ", "otp-request-key-001"));
  EXPECT_EQ(result.challenge.challengeId, "ch1");
  EXPECT_EQ(result.challenge.resendAvailableAtIso8601, "2027-01-01T00:00:30.000Z");
  EXPECT_FALSE(result.debugOtp);
  ASSERT_EQ(callables->calls.size(), 1u);
  // Comparing the whole payload as text makes an extra or missing field fail, not just a wrong
  // value. The address has been trimmed and lower-cased on the way.
  EXPECT_EQ(callables->calls[0].payload.dump(), Value({{"email", "alice@example.com"},
                                                       {"deviceId", "dev1"},
                                                       {"idempotencyKey", "otp-request-key-001"}})
                                                    .dump());
  // No timeout is set by the test, so the call must carry the default one.
  EXPECT_EQ(callables->calls[0].options.timeout, CallOptions::kDefaultTimeout);
}

TEST_F(EmailOtpGatewayTest, ACodeHandedBackIsHonouredOnlyForADevelopmentBackend) {
  callables->script("requestEmailOtp", [](const Value&) {
    return Value{{"challengeId", "ch2"}, {"debugOtp", "123456"}};
  });
  // Both gateways get the same scripted answer with a code in it. The default one drops the code
  // and the one built for development passes it on, so the setting alone makes the difference.
  EXPECT_FALSE(runTask(gateway.requestEmailOtp("dev1", "a@b.c", "k")).debugOtp);
  RivuEmailOtpGatewayImpl development(auth, callables,
                                      RivuEmailOtpGatewayImpl::DevelopmentCodes::honoured);
  EXPECT_EQ(runTask(development.requestEmailOtp("dev1", "a@b.c", "k")).debugOtp, "123456");
}

TEST_F(EmailOtpGatewayTest, BadRequestsAndAnswersFailWithTheirOwnCodes) {
  // The first three cases each spoil one input: a blank address, no device id, no idempotency key.
  // The last two send a good request and spoil the answer, once with a list where a map is needed
  // and once with an empty challenge id. The two bad answers share a code but differ in their
  // sentence.
  const struct {
    std::string email, deviceId, key;
    Value answer;
    std::string code, message;
  } cases[] = {
      {"   ", "dev1", "k", Value::object(), "invalid_request",
       "Enter a valid email address and try again."},
      {"a@b.c", "", "k", Value::object(), "invalid_request",
       "Enter a valid email address and try again."},
      {"a@b.c", "dev1", "", Value::object(), "invalid_request",
       "Enter a valid email address and try again."},
      {"a@b.c", "dev1", "k", Value{1, 2}, "invalid_response",
       "Trevix Rivu received an invalid authentication response."},
      {"a@b.c", "dev1", "k", Value{{"challengeId", ""}}, "invalid_response",
       "Trevix Rivu could not start email verification."},
  };
  for (const auto& c : cases) {
    // The recorded calls are cleared for each case so that the emptiness check below speaks of
    // this case alone.
    callables->calls.clear();
    callables->script("requestEmailOtp", [answer = c.answer](const Value&) { return answer; });
    const bool invalidRequest = c.code == "invalid_request";
    EXPECT_THAT(
        gateway.requestEmailOtp(c.deviceId, c.email, c.key),
        refusedWith(c.code, c.message,
                    invalidRequest ? RivuFailure::invalidInput : RivuFailure::invalidResponse));
    // Bad input is refused before the callable is reached. A scripted answer is in place, so a
    // call that slipped through would be recorded here.
    if (invalidRequest) EXPECT_TRUE(callables->calls.empty());
  }
}

TEST_F(EmailOtpGatewayTest, CallableRefusalsBecomeTheSignInsSentences) {
  // The status passes through as the code, while the sentence and the kind of failure are chosen
  // from it. "permission-denied" and "unauthenticated" share a sentence but keep different kinds,
  // so callers can still tell them apart.
  const struct {
    std::string status, message;
    RivuFailure failure;
  } cases[] = {
      {"deadline-exceeded", "That code expired. Request a new one.", RivuFailure::timedOut},
      {"resource-exhausted", "Too many attempts. Wait a moment before trying again.",
       RivuFailure::limitReached},
      {"failed-precondition", "That code is no longer available. Request a new one.",
       RivuFailure::invalidState},
      {"permission-denied", "That code could not be verified.", RivuFailure::permissionDenied},
      {"unauthenticated", "That code could not be verified.", RivuFailure::signInRequired},
      {"unavailable", "Trevix Rivu could not reach the sign-in service.", RivuFailure::unavailable},
      {"internal", "Trevix Rivu could not complete sign in. Try again.", RivuFailure::unknown},
  };
  for (const auto& c : cases) {
    const auto refuse = [status = c.status](const Value&) -> Value {
      // This text must not reach the user. The exact match on the message below would fail if it
      // did.
      throw CallableError(status, "backend text");
    };
    // Both callables refuse in the same way because requesting and verifying share one mapping of
    // statuses to sentences.
    callables->script("requestEmailOtp", refuse);
    callables->script("verifyEmailOtp", refuse);
    EXPECT_THAT(gateway.requestEmailOtp("dev1", "a@b.c", "k"),
                refusedWith(c.status, c.message, c.failure));
    EXPECT_THAT(gateway.verifyEmailOtp({.challengeId = "ch1",
                                       .code = "123456",
                                       .deviceId = "dev1",
                                       .email = "a@b.c",
                                       .idempotencyKey = "k"}),
                refusedWith(c.status, c.message, c.failure));
  }
  EXPECT_FALSE(auth->currentState().isAuthenticated());
}

TEST_F(EmailOtpGatewayTest, AVerifiedCodeSignsInWithTheCustomToken) {
  // The account has an address but no display name, so the name "alice" expected below can come
  // from the address alone.
  server->auth()->setUserProfile(AuthUser{"acct-1", std::nullopt, "alice@example.com"});
  const std::string token = customToken("acct-1");
  callables->script("verifyEmailOtp", [token](const Value&) {
    return Value{{"customToken", token}, {"personalOrgId", "org-9"}, {"isNewAccount", true}};
  });
  const RivuOtpVerificationResult result =
      runTask(gateway.verifyEmailOtp({.challengeId = "ch1",
                                      .code = " 12-34 56 ",
                                      .deviceId = "dev1",
                                      .email = " Alice@Example.com",
                                      .idempotencyKey = "key-2"}));
  EXPECT_EQ(result.personalOrganizationId, "org-9");
  EXPECT_TRUE(result.isNewAccount);
  // The code travels under the key "rivu", not "code". The address is normalised here just as in a
  // request.
  EXPECT_EQ(callables->calls.back().payload.dump(), Value({{"challengeId", "ch1"},
                                                           {"email", "alice@example.com"},
                                                           {"rivu", "123456"},
                                                           {"deviceId", "dev1"},
                                                           {"idempotencyKey", "key-2"}})
                                                        .dump());
  EXPECT_EQ(auth->currentState(),
            (GatewayAuthState{GatewayAuthPhase::authenticated, "alice", "alice@example.com"}));
  EXPECT_EQ(auth->currentUser()->uid, "acct-1");
}

TEST_F(EmailOtpGatewayTest, ASessionThatChangedDuringVerificationIsNotSignedIn) {
  // Somebody must be signed in at the start, so that the sign-out inside the callable is a real
  // change of session.
  signIn("bob");
  const std::string token = customToken("acct-1");
  callables->script("verifyEmailOtp", [this, token](const Value&) {
    // Another part of the engine signs out while the answer is on its way.
    runTask(backend->authentication().signOut());
    return Value{{"customToken", token}};
  });
  // The answer carries a custom token, but the session is no longer the one the verification began
  // with. The gateway must drop the token instead of signing in over the change, and nobody is
  // signed in at the end.
  EXPECT_THAT([&] { runTask(gateway.verifyEmailOtp({.challengeId = "ch1",
                                                     .code = "123456",
                                                     .deviceId = "dev1",
                                                     .email = "a@b.c",
                                                     .idempotencyKey = "k"})); },
              ThrowsCode("invalid_state"));
  EXPECT_FALSE(auth->currentUser());
}

TEST_F(EmailOtpGatewayTest, VerificationAnswersAreReadStrictly) {
  const std::string token = customToken("acct-2");
  // An answer needs a custom token that is a non-empty string; a missing, empty or numeric one
  // fails. With both organisation keys present, personalOrganizationId wins over personalOrgId,
  // giving "o1". With neither, the result is an empty string and not a failure. A text "yes" does
  // not count as true for isNewAccount.
  const struct {
    Value answer;
    std::optional<std::string> personalOrganizationId;  // none: the verification fails
    bool isNewAccount = false;
  } cases[] = {
      {Value{{"customToken", token}, {"personalOrganizationId", "o1"}, {"personalOrgId", "o2"}},
       "o1"},
      {Value{{"customToken", token}}, ""},
      {Value{{"customToken", token}, {"isNewAccount", "yes"}}, ""},
      {Value{{"customToken", ""}}, std::nullopt},
      {Value{{"personalOrgId", "o2"}}, std::nullopt},
      {Value{{"customToken", 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Signing out first makes the authentication checks below describe this case and not a session
    // left by the one before. On the first round nobody is signed in, which signOut() must accept.
    runTask(auth->signOut());
    callables->script("verifyEmailOtp", [answer = c.answer](const Value&) { return answer; });
    if (c.personalOrganizationId) {
      const auto result = runTask(gateway.verifyEmailOtp({.challengeId = "ch",
                                                          .code = "123456",
                                                          .deviceId = "d",
                                                          .email = "a@b.c",
                                                          .idempotencyKey = "k"}));
      EXPECT_EQ(result.personalOrganizationId, *c.personalOrganizationId);
      EXPECT_FALSE(result.isNewAccount);
      EXPECT_TRUE(auth->currentState().isAuthenticated());
    } else {
      // Each unusable token gives the same code and sentence, and must leave the user signed out.
      EXPECT_THAT(gateway.verifyEmailOtp({.challengeId = "ch",
                                       .code = "123456",
                                       .deviceId = "d",
                                       .email = "a@b.c",
                                       .idempotencyKey = "k"}),
                  test::FailsWithCode<RivuEmailOtpGatewayException>(
                      "invalid_response", "Trevix Rivu could not finish email verification."));
      EXPECT_FALSE(auth->currentState().isAuthenticated());
    }
  }
}

TEST_F(EmailOtpGatewayTest, ACodeMustHoldSixDigitsBeforeAnythingIsSent) {
  // The first three cases hold five digits, seven digits and six letters. The others have a good
  // code and leave out one other field in turn, with the address blank rather than empty. They all
  // end in the same error, even where the code is not what is wrong.
  const struct {
    std::string challengeId, code, deviceId, email, key;
  } cases[] = {
      {"ch", "12345", "d", "a@b.c", "k"},  {"ch", "1234567", "d", "a@b.c", "k"},
      {"ch", "abcdef", "d", "a@b.c", "k"}, {"", "123456", "d", "a@b.c", "k"},
      {"ch", "123456", "d", "  ", "k"},    {"ch", "123456", "", "a@b.c", "k"},
      {"ch", "123456", "d", "a@b.c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(gateway.verifyEmailOtp({.challengeId = c.challengeId,
                                       .code = c.code,
                                       .deviceId = c.deviceId,
                                       .email = c.email,
                                       .idempotencyKey = c.key}),
                refusedWith("invalid_rivu", "Enter the six-digit code from your email.",
                            RivuFailure::invalidInput))
        << c.code;
  }
  // Checked once after the loop: since nothing clears the recorded calls, a single call from one
  // of the cases would show here.
  EXPECT_TRUE(callables->calls.empty());
}

TEST_F(EmailOtpGatewayTest, TheDeviceIdentityIsCreatedOnceAndKept) {
  auto preferences = EmbeddedPreferencesStore::create(":memory:");
  const std::string first = runTask(RivuDeviceIdentity::resolve(*preferences));
  // A new identity is 24 characters of lower-case hexadecimal.
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second call reads back the stored value, which the next line finds under the preference
  // key exactly as returned.
  EXPECT_EQ(runTask(RivuDeviceIdentity::resolve(*preferences)), first);
  EXPECT_EQ(preferences->getString(RivuDeviceIdentity::kPreferenceKey), first);

  runTask(preferences->setString(std::string(RivuDeviceIdentity::kPreferenceKey), "  kept  "));
  // A stored value is trimmed but otherwise taken as it stands: "kept" is neither 24 characters
  // long nor hexadecimal and is still used.
  EXPECT_EQ(runTask(RivuDeviceIdentity::resolve(*preferences)), "kept");
  runTask(preferences->setString(std::string(RivuDeviceIdentity::kPreferenceKey), "   "));
  // A value of spaces alone counts as none, so a new identity is made, and it must differ from the
  // first one.
  EXPECT_NE(runTask(RivuDeviceIdentity::resolve(*preferences)), first);
}

}  // namespace
}  // namespace trevix

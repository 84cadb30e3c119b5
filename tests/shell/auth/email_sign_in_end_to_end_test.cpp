/*
 * Signs a user in by e-mail code on the embedded backend, where codes are made, mailed and checked
 * instead of scripted. The fixture puts the provider, the session and the foundation gateway on
 * the same backend, user and clock, so a verified code shows in the session status and a name is
 * saved through the backend. A code is read from the mailbox after it was requested, and a resend
 * means reading the mailbox again.
 */
#include "backend/embedded/client/embedded_preferences_store.h"
#include "gateway/auth/rivu_device_identity.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider_impl.h"
#include "shell/auth/email_otp_text.h"
#include "shell_test_support.h"
#include "support/email_sign_in_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {
namespace {

using test::runTask;

// Both kinds of gateway run against this configuration. A code that stays hidden is therefore
// hidden by the gateway, not merely absent from the backend's answer.
EmbeddedBackendConfiguration developmentBackend() {
  EmbeddedBackendConfiguration configuration;
  configuration.developmentMode = true;  // the backend hands the code back as well
  return configuration;
}

// A user signs in by e-mail code on the embedded backend, reading the code from the mailbox.
class ShellEmailSignInTest : public test::EmailSignInTest {
 protected:
  // The configuration goes to the base class, which is constructed before the members below. They
  // can therefore use its backend, auth and clock in their initializers.
  ShellEmailSignInTest() : EmailSignInTest(developmentBackend()) {}

  // The transport is a parameter because the tests differ in whether their gateway passes
  // development codes on.
  std::shared_ptr<EmailOtpProviderImpl> makeProvider(
      std::shared_ptr<RivuEmailOtpGateway> transport) {
    EmailOtpProviderImpl::Services services{
        .transport = std::move(transport),
        .session = session,
        .resolveDeviceId = [this]() -> QCoro::Task<std::string> {
          co_return co_await RivuDeviceIdentity::resolve(*preferences);
        },
        .saveProfileName = [this](std::string name) -> QCoro::Task<void> {
          co_await foundation->updateAccountProfile(std::move(name));
        },
    };
    return EmailOtpProviderImpl::create(std::move(services), clock);
  }

  // Kept in memory, so the device identity and the launch keys of one test do not reach the next.
  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create(":memory:");
  std::shared_ptr<AuthBootstrap> bootstrap =
      std::make_shared<AuthBootstrap>(preferences, RivuClientCache::create(preferences));
  std::shared_ptr<AuthSessionProviderImpl> session =
      AuthSessionProviderImpl::create(auth, bootstrap);
  // The telemetry gets a sink that discards its lines, as nothing here looks at them.
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
};

TEST_F(ShellEmailSignInTest, ANewAccountSignsInByCodeNamesItselfAndReachesSetup) {
  // Made without development codes: the code the backend hands back is never exposed.
  auto provider =
      makeProvider(std::make_shared<RivuEmailOtpGatewayImpl>(auth, backend->services().functions));
  runTask(provider->requestRivu(" Alice@Example.com "));
  ASSERT_TRUE(provider->requestResult()) << (provider->failure() ? "failed" : "no answer");
  EXPECT_FALSE(provider->requestResult()->debugOtp);

  // The address was typed with capitals and spaces, yet the mail is found under the plain address.
  runTask(provider->verifyRivu(mailedCode(kAddress)));
  ASSERT_FALSE(provider->failure());
  EXPECT_TRUE(provider->isProfileStep());
  // The backend has signed the user in by now. The session stays at authentication because a new
  // account is held for its name.
  EXPECT_EQ(session->state(), AuthStatus::authentication);
  const std::string uid = auth->currentUser()->uid;

  runTask(provider->submitName("Alice"));
  EXPECT_FALSE(provider->isProfileStep());
  EXPECT_EQ(session->state(), AuthStatus::setup);
  EXPECT_EQ(session->accountId(), uid);
}

TEST_F(ShellEmailSignInTest, OnlyADevelopmentGatewayShowsTheCodeItWasGiven) {
  auto provider = makeProvider(std::make_shared<RivuEmailOtpGatewayImpl>(
      auth, backend->services().functions, RivuEmailOtpGatewayImpl::DevelopmentCodes::honoured));
  runTask(provider->requestRivu(kAddress));
  ASSERT_TRUE(provider->requestResult());
  // The code handed back is the one that was mailed, not a second one.
  EXPECT_EQ(provider->requestResult()->debugOtp, mailedCode(kAddress));
}

// Five wrong codes use the code up: what the page says then is what helps, a new code.
TEST_F(ShellEmailSignInTest, ACodeUsedUpByWrongTriesAsksForANewOneWhichSignsIn) {
  auto provider =
      makeProvider(std::make_shared<RivuEmailOtpGatewayImpl>(auth, backend->services().functions));
  runTask(provider->requestRivu(kAddress));
  ASSERT_TRUE(provider->requestResult());
  const std::string right = mailedCode(kAddress);
  std::string wrong = right;
  // Changes the first digit into another digit, 4 into 5 or 9 into 0. The code stays six digits
  // long and passes the local check, so the backend is what refuses it.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  // Reads the provider anew at each call. Its name hides the helper of the same name, which is why
  // that one is called as test::shown.
  const auto shown = [&provider] {
    const auto text = EmailOtpText::error(provider->failure(), provider->error());
    return text ? test::shown(*text) : std::string();
  };
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    runTask(provider->verifyRivu(wrong));
    EXPECT_EQ(shown(), "That code could not be verified. Check it or request a new one.");
  }
  // Even the right code is refused now, and the text changes from checking the code to asking for
  // a new one.
  runTask(provider->verifyRivu(right));
  EXPECT_EQ(shown(), "That code is no longer available. Request a new one.");
  EXPECT_FALSE(auth->currentUser());

  // Time moves on before asking again. The ASSERT after the resend stops the test if the wait was
  // too short.
  clock.advance(std::chrono::seconds(31));
  runTask(provider->resendRivu());
  ASSERT_FALSE(provider->failure());
  // The mailbox is read again because the code in right belongs to the challenge that was used up.
  const std::string fresh = mailedCode(kAddress);
  runTask(provider->verifyRivu(fresh));
  EXPECT_FALSE(provider->failure()) << shown();
  EXPECT_TRUE(auth->currentUser());
}

}  // namespace
}  // namespace trevix

/*
 * Takes the sign-in by e-mail code through its steps, from asking for a code and verifying it to
 * naming a new account, with a scripted transport in place of the server. A successful
 * verification sets the user on the same fake gateway that the session watches, so a test can
 * check the provider and the session status side by side. Request keys and the resend countdown
 * depend on a manual clock that moves when a test advances it. Verification needs the challenge of
 * an earlier request, so the tests request a code first.
 */
#include "shell/auth/email_otp_provider_impl.h"

#include "base/error.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "models/rivu_otp_challenge.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_input.h"
#include "shell_test_support.h"
#include "support/fake_auth_gateway.h"
#include "support/gated_preferences.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using namespace std::chrono_literals;

// Records every call; answers as scripted. A verification signs the scripted user in, as the
// real transport does.
class RecordingOtpTransport final : public RivuEmailOtpGateway {
 public:
  // One shape serves both kinds of call. A request puts the device id in the first field and
  // leaves the code empty, while a verification puts the challenge id there.
  struct Call {
    std::string challengeOrDevice, email, key, code;
  };
  explicit RecordingOtpTransport(std::shared_ptr<test::FakeAuthGateway> auth)
      : m_auth(std::move(auth)) {}

  QCoro::Task<RivuOtpRequestResult> requestEmailOtp(std::string deviceId, std::string email,
                                                    std::string key) override {
    // Recorded before the gate and the scripted failure, so held and failed calls count as well.
    requests.push_back({deviceId, email, key, {}});
    // Without a gate the call answers at once. With one it stays suspended until the test
    // completes the gate.
    if (gate) co_await gate->future();
    if (requestFailure) std::rethrow_exception(requestFailure);
    co_return RivuOtpRequestResult{challenge, std::nullopt};
  }
  QCoro::Task<RivuOtpVerificationResult> verifyEmailOtp(
      RivuEmailOtpVerification verification) override {
    verifications.push_back({verification.challengeId, verification.email,
                             verification.idempotencyKey, verification.code});
    // Thrown before the user is set, so a refused code leaves nobody signed in.
    if (verifyFailure) std::rethrow_exception(verifyFailure);
    // With uid reset the verification still succeeds but signs nobody in, which is how a test gets
    // a preparation without a user.
    if (uid) m_auth->setUser(*uid);
    // The organization follows from the user: carol gets \"org-carol\".
    co_return RivuOtpVerificationResult{"org-" + uid.value_or(""), newAccount};
  }

  RivuOtpChallenge challenge{"ch-1", {}};
  std::exception_ptr requestFailure;
  std::exception_ptr verifyFailure;
  std::optional<Completer<void>> gate;
  std::optional<std::string> uid = "alice";
  bool newAccount = false;
  std::vector<Call> requests;
  std::vector<Call> verifications;

 private:
  std::shared_ptr<test::FakeAuthGateway> m_auth;
};

class EmailOtpProviderTest : public test::ManualClockTest {
 protected:
  // The services refer to the fixture's own transport, session and savedNames, so what the
  // provider does can be read from the fixture afterwards.
  std::shared_ptr<EmailOtpProviderImpl> makeProvider() {
    EmailOtpProviderImpl::Services services{
        .transport = transport,
        .session = session,
        .resolveDeviceId = []() -> QCoro::Task<std::string> { co_return "device-1"; },
        .saveProfileName = [this](std::string name) -> QCoro::Task<void> {
          savedNames.push_back(name);
          co_return;
        },
    };
    auto provider = EmailOtpProviderImpl::create(std::move(services), clock);
    provider->addListener([this] { ++notifications; });
    return provider;
  }
  // Gives the sentence a person would read, or an empty string when there is nothing to show.
  std::string shownFailure(const EmailOtpProviderImpl& provider) {
    const auto text = EmailOtpText::error(provider.failure(), provider.error());
    return text ? test::shown(*text) : std::string();
  }

  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<AuthBootstrap> bootstrap =
      std::make_shared<AuthBootstrap>(preferences, RivuClientCache::create(preferences));
  // Shared by the session and the transport below, and so declared before both. With separate
  // gateways a verified user would never reach the session.
  std::shared_ptr<test::FakeAuthGateway> auth = std::make_shared<test::FakeAuthGateway>();
  std::shared_ptr<AuthSessionProviderImpl> session =
      AuthSessionProviderImpl::create(auth, bootstrap);
  std::shared_ptr<RecordingOtpTransport> transport = std::make_shared<RecordingOtpTransport>(auth);
  std::vector<std::string> savedNames;
  int notifications = 0;
};

// An address needs something before its @ and, further on, a dot with something in between.
// Nothing has to follow the dot, so \"a@b.\" passes, while \"a.b@c\" fails because its dot comes
// too early.
TEST(EmailOtpInputTest, AddressAndCodeRules) {
  const struct {
    const char* address;
    bool valid;
  } addresses[] = {
      {"a@b.c", true},
      {"a@b.", true},
      {"@b.c", false},
      {"a@.c", false},
      {"a.b@c", false},
      {"abc", false},
      {"a@b.c.d", true},
      {"a@@b.c", true},
      {"", false},
      {"a@bc", false},
      {"first.last@x.org", true},
  };
  for (const auto& c : addresses) {
    EXPECT_EQ(EmailOtpInput::isValidEmail(c.address), c.valid) << c.address;
  }
  // Whatever is not a digit is dropped and the length is left alone: \"a1b2\" gives \"12\", and
  // five digits stay five. Refusing a short code is left to the provider.
  const struct {
    const char* typed;
    const char* digits;
  } codes[] = {{" 12-34 56 ", "123456"}, {"12345", "12345"}, {"a1b2", "12"}, {"", ""}};
  for (const auto& c : codes) EXPECT_EQ(EmailOtpInput::digits(c.typed), c.digits) << c.typed;
  EXPECT_EQ(EmailOtpInput::normalizedEmail("  Alice@Example.COM "), "alice@example.com");
  // The key is the prefix and the instant in microseconds, so two keys with one prefix made at the
  // same instant are equal.
  EXPECT_EQ(EmailOtpInput::idempotencyKey("request", Instant::fromMicrosecondsSinceEpoch(42)),
            "request-42");
}

TEST_F(EmailOtpProviderTest, AnAddressIsRequestedTrimmedAndLowerCased) {
  auto provider = makeProvider();
  runTask(provider->requestRivu("  Alice@Example.COM "));
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].email, "alice@example.com");
  EXPECT_EQ(transport->requests[0].challengeOrDevice, "device-1");
  EXPECT_EQ(provider->email(), "alice@example.com");
  ASSERT_TRUE(provider->requestResult());
  EXPECT_FALSE(provider->requestResult()->debugOtp);

  // A bad address is refused before the transport is called, so the number of requests stays at
  // one.
  runTask(provider->requestRivu("bad address"));
  EXPECT_EQ(provider->failure(), EmailOtpFailure::invalidEmail);
  EXPECT_EQ(transport->requests.size(), 1u);
}

TEST_F(EmailOtpProviderTest, ARequestKeyIsReusedOnlyForTheSameAddress) {
  auto provider = makeProvider();
  // The failure stays set for all three calls, so the second is a true retry of a request that had
  // no answer.
  transport->requestFailure = std::make_exception_ptr(
      RivuEmailOtpGatewayException("unavailable", "The service is unavailable."));
  runTask(provider->requestRivu("alice@exmaple.com"));
  runTask(provider->requestRivu("Alice@Exmaple.com"));  // the identical retry
  // Keys are built from the clock, so it moves on before a different one is expected.
  advance(1s);
  runTask(provider->requestRivu("alice@example.com"));  // the corrected address
  ASSERT_EQ(transport->requests.size(), 3u);
  EXPECT_EQ(transport->requests[1].key, transport->requests[0].key);
  EXPECT_NE(transport->requests[2].key, transport->requests[1].key);
  EXPECT_EQ(provider->failure(), EmailOtpFailure::requestFailed);
}

TEST_F(EmailOtpProviderTest, AVerifyKeyIsReusedOnlyForTheSameCode) {
  auto provider = makeProvider();
  runTask(provider->requestRivu("alice@example.com"));
  transport->verifyFailure = std::make_exception_ptr(
      RivuEmailOtpGatewayException("permission-denied", "That code could not be verified."));
  runTask(provider->verifyRivu("123456"));
  // The space is dropped, so this is the same code as before and has to carry the same key.
  runTask(provider->verifyRivu("123 456"));  // the identical retry
  runTask(provider->verifyRivu("654321"));   // another code, at the same instant
  ASSERT_EQ(transport->verifications.size(), 3u);
  EXPECT_EQ(transport->verifications[0].code, "123456");
  EXPECT_EQ(transport->verifications[1].key, transport->verifications[0].key);
  // The clock did not move between these calls, so a key made from the instant alone would repeat
  // here and two different codes would look like one attempt.
  EXPECT_NE(transport->verifications[2].key, transport->verifications[1].key);
  EXPECT_EQ(shownFailure(*provider),
            "That code could not be verified. Check it or request a new one.");
  // A failed verification lets the session go and keeps the challenge.
  EXPECT_FALSE(session->isHoldingProfileStep());
  EXPECT_TRUE(provider->requestResult());

  // Five digits are refused locally, and the transport still counts three verifications.
  runTask(provider->verifyRivu("12345"));
  EXPECT_EQ(provider->failure(), EmailOtpFailure::invalidCode);
  EXPECT_EQ(transport->verifications.size(), 3u);
}

TEST_F(EmailOtpProviderTest, TheResendWaitCountsDownToTheResendTime) {
  transport->challenge.resendAvailableAtIso8601 = (clock.now() + 2500ms).toIso8601();
  auto provider = makeProvider();
  runTask(provider->requestRivu("alice@example.com"));
  // Part seconds round up. 2.5 seconds are left at first and show as 3, then 1.5 as 2 and 0.5 as
  // 1. After the third tick the time has passed and the wait is 0, never negative.
  std::vector<std::int64_t> waits{provider->resendWaitSeconds()};
  for (int tick = 0; tick < 3; ++tick) {
    advance(1s);
    waits.push_back(provider->resendWaitSeconds());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{3, 2, 1, 0}));
  // The countdown ends by itself on reaching zero, without another call to the provider.
  EXPECT_FALSE(provider->isCountingDown());

  // Resend asks again with a new key.
  runTask(provider->resendRivu());
  ASSERT_EQ(transport->requests.size(), 2u);
  EXPECT_NE(transport->requests[1].key, transport->requests[0].key);

  // An answer without a resend time means no wait at all.
  transport->challenge.resendAvailableAtIso8601.clear();
  runTask(provider->resendRivu());
  EXPECT_EQ(provider->resendWaitSeconds(), 0);
}

TEST_F(EmailOtpProviderTest, ANewAccountIsHeldForItsNameThenLetGo) {
  transport->newAccount = true;
  transport->uid = "carol";
  auto provider = makeProvider();
  runTask(provider->requestRivu("carol@example.com"));
  runTask(provider->verifyRivu("123456"));
  EXPECT_TRUE(provider->isProfileStep());
  // The verification is over and the page has to accept a name, so the provider is not busy
  // although the sign-in is still held.
  EXPECT_FALSE(provider->isBusy());
  // The gateway already has carol as its user. The hold for the name step is what keeps the
  // session at authentication.
  EXPECT_EQ(session->state(), AuthStatus::authentication);
  // The organization is remembered before the name step, so it is not lost if she stops there.
  EXPECT_EQ(bootstrap->organizationIdFor("carol"), "org-carol");

  // The name is trimmed before it is saved, and saving it releases the session.
  runTask(provider->submitName("  Carol  "));
  EXPECT_EQ(savedNames, (std::vector<std::string>{"Carol"}));
  EXPECT_FALSE(provider->isProfileStep());
  EXPECT_EQ(session->state(), AuthStatus::setup);
}

TEST_F(EmailOtpProviderTest, AnExistingAccountMovesOnAtOnce) {
  auto provider = makeProvider();
  runTask(provider->requestRivu("alice@example.com"));
  runTask(provider->verifyRivu("123456"));
  EXPECT_FALSE(provider->isProfileStep());
  // Nothing in the preferences says that alice has a workspace, so moving on leads to setup.
  EXPECT_EQ(session->state(), AuthStatus::setup);
}

TEST_F(EmailOtpProviderTest, APreparationThatEndsWithoutAFailureIsRejected) {
  auto provider = makeProvider();
  runTask(provider->requestRivu("alice@example.com"));
  // The transport signs nobody in: the preparation finds no user.
  transport->uid.reset();
  runTask(provider->verifyRivu("123456"));
  // No exception came with this failure, so the page falls back to the text of a rejected code.
  EXPECT_EQ(shownFailure(*provider),
            "That code could not be verified. Check it or request a new one.");
}

TEST_F(EmailOtpProviderTest, DisposingDuringARequestDropsItsResult) {
  auto provider = makeProvider();
  transport->gate = Completer<void>();
  // A QCoro task runs at once up to its first suspension, here the gate, so the provider is
  // already busy when the call returns.
  auto requesting = provider->requestRivu("alice@example.com");
  EXPECT_TRUE(provider->isBusy());
  provider->dispose();
  // Reset after dispose, so that what is counted comes from the late answer alone.
  notifications = 0;
  transport->gate->complete();
  // The task is run to its end because the point is what the provider does with an answer that
  // arrives after dispose: it keeps no result, starts no countdown and tells no listener.
  runTask(std::move(requesting));
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(provider->requestResult());
  EXPECT_FALSE(provider->isCountingDown());
}

}  // namespace
}  // namespace trevix

/*
 * Exercises the sign-in service directly, with the stores of a real embedded backend beneath it
 * but a delivery and an account issuer under the test's control. A request stores a challenge and
 * hands the code to the delivery, where the test reads it back; verify then checks the code and
 * calls the issuer. The fixture builds a new context for each call, so whatever one call remembers
 * of another comes from the shared stores. Resend limits, expiry and clean-up depend on a clock
 * that moves only when a test advances it.
 */
#include "backend/embedded/server/functions/email_sign_in_service.h"

#include "backend/api/authentication.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_code_rules.h"
#include "backend/embedded/server/functions/sign_in_mailbox.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace email_code;
using test::ThrowsCode;
using test::ThrowsErrorThat;
using ::testing::HasSubstr;

struct Mailed {
  std::string address, code;
};

// Stands in for the mail relay and keeps what was sent, which is how the tests learn a code that
// the answer itself leaves out.
class CapturingDelivery final : public SignInCodeDelivery {
 public:
  void deliver(const std::string& address, const std::string& code, Instant) override {
    // Throws before recording, so a failed delivery does not show up in mailed.
    if (failing) throw CallableError("unavailable", "The mail relay is down.");
    mailed.push_back({address, code});
  }
  std::vector<Mailed> mailed;
  bool failing = false;
};

// The service on a real backend's stores (without its callables), each call with a context of
// its own as the functions server gives one.
class EmailSignInServiceTest : public ::testing::Test {
 protected:
  EmailSignInServiceTest() {
    EmbeddedBackendConfiguration config;
    config.functionModules = {};
    server = EmbeddedBackendServer::open(config, clock);
  }

  // Services made here share the fixture's delivery and issuer switches, whatever their mode. The
  // issuer captures this, so a service must not be used after its fixture is gone.
  EmailSignInService makeService(bool developmentMode) {
    return EmailSignInService(
        delivery, developmentMode,
        [this](ServerContext& context, const std::string& accountId, const std::string& address) {
          // Fails before anything is recorded or issued, so issued lists only the calls that went
          // on to the real issuer.
          if (issuerFails) throw std::runtime_error("the account store is busy");
          issued.push_back(accountId + " " + address);
          return EmailSignInService::issueAccount(context, accountId, address);
        });
  }

  // Hands out the same stores, ledger and clock each time, so a later call sees what an earlier
  // one left behind.
  ServerParts parts() {
    return ServerParts{server->documents(),
                       server->realtime(),
                       server->auth(),
                       server->storage(),
                       server->functions()->ledger(),
                       &clock,
                       server->hostSessions()};
  }
  // The payload is parsed inside the helper, so errors from parsing and from the service reach a
  // test through the same call.
  Value request(const EmailSignInService& on, const Value& payload) {
    ServerContext context(parts(), ServerCaller{});
    return on.request(context, contract::RequestEmailOtp::Request::fromMap(payload)).toMap();
  }
  // The connection has a fixed default because a retry is answered again only on the connection
  // that made the first call; a test of replays passes another one.
  Value verify(const EmailSignInService& on, const Value& payload,
               std::string connection = "connection-1") {
    ServerCaller caller;
    caller.connection = std::move(connection);
    ServerContext context(parts(), std::move(caller));
    return on.verify(context, contract::VerifyEmailOtp::Request::fromMap(payload)).toMap();
  }
  Value request(const Value& payload) { return request(service, payload); }
  Value verify(const Value& payload) { return verify(service, payload); }

  // The account a custom token signs in as.
  std::string accountOf(const Value& answer) {
    const AuthSession session =
        server->auth()->signInWithCustomToken(answer.at("customToken").get<std::string>());
    return session.user.uid;
  }

  static Value requestPayload(std::string email, std::string device, std::string key) {
    return Value{{"email", std::move(email)},
                 {"deviceId", std::move(device)},
                 {"idempotencyKey", std::move(key)}};
  }
  static Value verifyPayload(std::string challengeId, std::string code, std::string key,
                             std::string device = "device-1") {
    return Value{{"challengeId", std::move(challengeId)},
                 {"email", "a@example.com"},
                 {"rivu", std::move(code)},
                 {"deviceId", std::move(device)},
                 {"idempotencyKey", std::move(key)}};
  }

  // The order of the members matters. The clock comes first so that it outlives the server that
  // uses it, and the service comes last because makeService reads delivery while the fields are
  // being initialised. The server is opened only afterwards, in the constructor's body, so
  // makeService must not touch it.
  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server;
  std::shared_ptr<CapturingDelivery> delivery = std::make_shared<CapturingDelivery>();
  std::vector<std::string> issued;
  bool issuerFails = false;
  EmailSignInService service = makeService(false);
};

TEST_F(EmailSignInServiceTest, ARequestMailsACodeAndAnswersWithTheChallengeOnly) {
  // The retry further down spells this address differently and still gets the same answer, so
  // retries are matched on the normalised address.
  const Value answer = request(requestPayload(" A@Example.COM", "device-1", "request-key-0001"));
  ASSERT_EQ(delivery->mailed.size(), 1u);
  EXPECT_EQ(delivery->mailed[0].address, "a@example.com");
  EXPECT_EQ(answer.at("challengeId").get<std::string>().size(), 32u);
  EXPECT_EQ(answer.at("resendAvailableAtIso8601"), (clock.now() + kResendInterval).toIso8601());
  EXPECT_EQ(answer.at("expiresAtIso8601"), (clock.now() + kCodeLifetime).toIso8601());
  EXPECT_FALSE(answer.contains("debugOtp"));
  // Searches the whole serialised answer, so the code is caught under whatever field it might
  // appear.
  EXPECT_EQ(answer.dump().find(delivery->mailed[0].code), std::string::npos);

  // The same request again (a retry) gets the same answer and mails nothing new.
  EXPECT_EQ(request(requestPayload("a@example.com", "device-1", "request-key-0001")), answer);
  EXPECT_EQ(delivery->mailed.size(), 1u);

  // Runs on the same stores and reuses the idempotency key, yet the other address gets a code of
  // its own: a key does not stand for a request by itself.
  EmailSignInService development = makeService(true);
  const Value developmentAnswer =
      request(development, requestPayload("b@example.com", "device-1", "request-key-0001"));
  EXPECT_EQ(developmentAnswer.at("debugOtp"), delivery->mailed.back().code);
}

TEST_F(EmailSignInServiceTest, MalformedRequestsAreRefusedBeforeAnythingIsMailed) {
  const std::string key = "request-key-0001";
  const struct {
    Value payload;
    const char* message;
  } cases[] = {
      {requestPayload("   ", "device-1", key), "Enter a valid email address."},
      {requestPayload("not-an-address", "device-1", key), "Enter a valid email address."},
      {requestPayload("a@example.com", "", key), "The device identifier is invalid."},
      {requestPayload("a@example.com", std::string(161, 'd'), key),
       "The device identifier is invalid."},
      {requestPayload("a@example.com", "device-1", "short"), "The idempotency key is invalid."},
      {Value{1, 2}, "Enter a valid email address."},
  };
  // The last payload is an array without any fields, yet it is refused for its address: the
  // address is checked before the device and the key, and a missing field is treated like an
  // invalid one.
  for (const auto& c : cases) {
    EXPECT_THAT([&] { request(c.payload); },
                ThrowsCode<CallableError>("invalid-argument", c.message))
        << c.payload.dump();
  }
  // "12 456" has the right length but contains a space, so counting characters is not enough. The
  // key is valid in each row, leaving one fault per row.
  const struct {
    Value payload;
    const char* message;
  } verifyCases[] = {
      {verifyPayload("", "123456", key), "The challenge is missing."},
      {verifyPayload("ch", "12345", key), "Enter the six-digit code from your email."},
      {verifyPayload("ch", "12 456", key), "Enter the six-digit code from your email."},
      {verifyPayload("ch", "123456", key, ""), "The device identifier is invalid."},
  };
  for (const auto& c : verifyCases) {
    EXPECT_THAT([&] { verify(c.payload); },
                ThrowsCode<CallableError>("invalid-argument", c.message))
        << c.payload.dump();
  }
  EXPECT_TRUE(delivery->mailed.empty());
}

TEST_F(EmailSignInServiceTest, RequestsAreLimitedPerAddressAndDevice) {
  // Each n gives a new idempotency key, so no call is taken for a retry and answered from the kept
  // answer.
  const auto ask = [this](const std::string& device, int n) {
    return request(
        requestPayload("a@example.com", device, "request-key-" + std::to_string(1000 + n)));
  };
  const Value first = ask("device-1", 0);
  // Too soon for the same device; another device may ask at once.
  EXPECT_THAT([&] { ask("device-1", 1); },
              ThrowsCode<CallableError>("resource-exhausted", HasSubstr("shortly")));
  ask("device-2", 2);

  // After the resend interval a new code replaces the old one.
  clock.advance(kResendInterval);
  ask("device-1", 3);
  // The code is right, unexpired and sent from the right device; it fails only because the newer
  // request replaced its challenge.
  EXPECT_THAT(
      [&] {
        verify(verifyPayload(first.at("challengeId").get<std::string>(), delivery->mailed[0].code,
                             "verification-key-0001"));
      },
      ThrowsCode<CallableError>("failed-precondition"));

  // At most kRequestsPerWindow codes per address in the window, across devices.
  for (int n = 4; n < 4 + kRequestsPerWindow - 3; ++n) ask("device-" + std::to_string(n), n);
  // Three requests have succeeded before the loop, which adds kRequestsPerWindow - 3 more; with a
  // limit of 5 it would run for n = 4 and 5. The device here is a new one, so the refusal must
  // come from the address's count and not from the resend interval.
  EXPECT_THAT([&] { ask("device-9", 9); },
              ThrowsCode<CallableError>("resource-exhausted", HasSubstr("Too many codes")));
  EXPECT_EQ(delivery->mailed.size(), static_cast<std::size_t>(kRequestsPerWindow));
  clock.advance(kRequestWindow);
  // A throw would fail the test, so this shows that a full window later the address may ask again,
  // and that the refused request did not block its device.
  ask("device-9", 10);
}

TEST_F(EmailSignInServiceTest, AVerifiedCodeIssuesTheAddressesAccountOnce) {
  const Value challenge = request(requestPayload("a@example.com", "device-1", "request-key-0001"));
  const std::string id = challenge.at("challengeId").get<std::string>();
  const std::string code = delivery->mailed[0].code;

  // A failure while issuing the account leaves the code usable.
  issuerFails = true;
  // Accepts whatever exception arrives, as the point is what remains afterwards: the code still
  // works and no attempt has been used.
  EXPECT_ANY_THROW(verify(verifyPayload(id, code, "verification-key-0001")));
  issuerFails = false;

  // A wrong code tells how many attempts remain.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // One attempt is gone after one wrong code, so neither the failed issue above nor the check
  // itself counted twice.
  EXPECT_THAT([&] { verify(verifyPayload(id, wrong, "verification-key-0002")); },
              ThrowsErrorThat<CallableError>(::testing::AllOf(
                  ::testing::Property(&CallableError::code, "permission-denied"),
                  ::testing::Property(&CallableError::details,
                                      Value({{"attemptsRemaining", kMaximumAttempts - 1}})))));
  // Another device cannot use the code.
  EXPECT_THAT([&] { verify(verifyPayload(id, code, "verification-key-0003", "device-2")); },
              ThrowsCode<CallableError>("permission-denied"));

  const Value answer = verify(verifyPayload(id, code, "verification-key-0004"));
  EXPECT_EQ(answer.at("isNewAccount"), true);
  const std::string account = EmailSignInService::accountIdFor("a@example.com");
  EXPECT_EQ(accountOf(answer), account);
  // One entry although verify was called four times: the failed issue, the wrong code and the
  // wrong device added nothing.
  EXPECT_EQ(issued, std::vector<std::string>{account + " a@example.com"});
  // A retry of the same verification gets the same account again (with a token of its own, since
  // tokens are never kept); another use of the code is refused.
  clock.advance(std::chrono::seconds(1));
  const Value retried = verify(verifyPayload(id, code, "verification-key-0004"));
  // Still true although the account exists by now: the retry repeats the first outcome instead of
  // working it out afresh.
  EXPECT_EQ(retried.at("isNewAccount"), true);
  EXPECT_EQ(accountOf(retried), account);
  EXPECT_EQ(issued.size(), 1u);
  // The same request replayed from another connection gets no token: the code is spent.
  EXPECT_THAT(
      [&] { verify(service, verifyPayload(id, code, "verification-key-0004"), "connection-2"); },
      ThrowsCode<CallableError>("failed-precondition"));
  // Same connection but a new key, so this is a second use of the code and not a retry.
  EXPECT_THAT([&] { verify(verifyPayload(id, code, "verification-key-0005")); },
              ThrowsCode<CallableError>("failed-precondition"));

  EXPECT_EQ(EmailSignInService::accountIdFor("a@example.com"), account);
  EXPECT_NE(EmailSignInService::accountIdFor("b@example.com"), account);
}

TEST_F(EmailSignInServiceTest, AFailedDeliveryIsUnavailableAndLeavesNoChallenge) {
  delivery->failing = true;
  EXPECT_THAT([&] { request(requestPayload("a@example.com", "device-1", "request-key-0001")); },
              ThrowsCode<CallableError>("unavailable"));
  delivery->failing = false;
  // Nothing was counted against the resend interval.
  EXPECT_NO_THROW(request(requestPayload("a@example.com", "device-1", "request-key-0002")));
}

TEST_F(EmailSignInServiceTest, DocumentsPastTheirTimeAreRemovedByTheNextCall) {
  request(requestPayload("a@example.com", "device-1", "request-key-0001"));
  // Counts the documents of the whole collection, whichever address they belong to, so leftovers
  // show up as a higher number.
  const auto stored = [this](const std::string& collection) {
    return server->documents()->queryTrusted(Query(CollectionReference(collection))).size();
  };
  // One request leaves exactly one document in each of the four collections, the baseline for the
  // counts after the clean-up.
  EXPECT_EQ(stored(kSignInChallenges), 1u);
  EXPECT_EQ(stored(kSignInRequestCounts), 1u);
  EXPECT_EQ(stored(kSignInLatestChallenges), 1u);
  EXPECT_EQ(stored(kSignInKeptAnswers), 1u);

  // Past the request window (longer than two code lifetimes) everything of the first address
  // goes; the second address leaves its own.
  clock.advance(kRequestWindow);
  // The request for the second address does the cleaning. Had the first address's documents
  // stayed, each count below would be 2.
  request(requestPayload("b@example.com", "device-1", "request-key-0002"));
  EXPECT_EQ(stored(kSignInChallenges), 1u);
  EXPECT_EQ(stored(kSignInRequestCounts), 1u);
  EXPECT_EQ(stored(kSignInLatestChallenges), 1u);
  EXPECT_EQ(stored(kSignInKeptAnswers), 1u);
}

}  // namespace
}  // namespace trevix

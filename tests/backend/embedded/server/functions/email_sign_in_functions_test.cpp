#include "backend/embedded/server/functions/email_sign_in_functions.h"

#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "base/clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

using test::runTask;

class EmailSignInFunctionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<EmbeddedBackendServer> open(bool developmentMode) {
    EmbeddedBackendConfiguration config;
    config.developmentMode = developmentMode;
    return EmbeddedBackendServer::open(config, clock);
  }

  static Value request(EmbeddedBackendServer& server, const std::string& key) {
    return runTask(server.functions()->call(
        "requestEmailOtp",
        Value{{"email", "Alice@Example.com"}, {"deviceId", "device-1"}, {"idempotencyKey", key}},
        std::nullopt));
  }

  static Value verify(EmbeddedBackendServer& server, const Value& challenge,
                      const std::string& key) {
    return runTask(server.functions()->call("verifyEmailOtp",
                                            Value{{"challengeId", challenge.at("challengeId")},
                                                  {"email", "alice@example.com"},
                                                  {"rivu", challenge.at("debugOtp")},
                                                  {"deviceId", "device-1"},
                                                  {"idempotencyKey", key}},
                                            std::nullopt));
  }

  ManualClock clock;
};

TEST_F(EmailSignInFunctionsTest, AFirstSignInCreatesTheAccountAndALaterOneKeepsIt) {
  const auto server = open(true);
  const Value answer =
      verify(*server, request(*server, "request-key-0001"), "verification-key-0001");
  EXPECT_EQ(answer.at("isNewAccount"), true);
  const std::string account = EmailSignInService::accountIdFor("alice@example.com");
  const AuthSession session =
      server->auth()->signInWithCustomToken(answer.at("customToken").get<std::string>());
  EXPECT_EQ(server->auth()->resumeSession(session.sessionToken).user.uid, account);

  const StoredDocument document =
      server->documents()->getDocument(kAccountsRoot + account, account);
  ASSERT_TRUE(document.data);
  EXPECT_EQ(document.data->at("accountId"), BackendValue(account));
  EXPECT_EQ(document.data->at("email"), BackendValue("alice@example.com"));
  EXPECT_EQ(document.data->at("createdAtIso8601"), BackendValue(clock.now().toIso8601()));

  // A name the user chose survives the next sign-in; the account is no longer new.
  server->auth()->setUserProfile(AuthUser{account, std::string("Alice"), "alice@example.com"});
  clock.advance(std::chrono::minutes(1));
  const Value later =
      verify(*server, request(*server, "request-key-0002"), "verification-key-0002");
  EXPECT_EQ(later.at("isNewAccount"), false);
  EXPECT_EQ(server->auth()->user(account)->displayName, "Alice");
}

TEST_F(EmailSignInFunctionsTest, OutsideDevelopmentTheCodeOnlyReachesTheMailbox) {
  const auto server = open(false);
  const Value answer = request(*server, "request-key-0001");
  EXPECT_FALSE(answer.contains("debugOtp"));
  int messages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server->mailboxFolder())) {
    ++messages;
    EXPECT_EQ(entry.path().extension(), ".eml");
  }
  EXPECT_EQ(messages, 1);
}

}  // namespace
}  // namespace trevix

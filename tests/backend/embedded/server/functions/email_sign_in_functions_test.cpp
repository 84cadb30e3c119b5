/*
 * Drives email sign-in through the server's callables by name, as a client would, on a whole
 * embedded backend. A request answers with a challenge, verifying its code answers with a custom
 * token, and the auth server turns that token into a session. In development mode the request's
 * answer also carries the code as debugOtp, which the verify helper relies on. The tests cover
 * what lies around the rules: the stored account, the mailbox, a restart on the same data folder,
 * and client access to the challenges.
 */
#include "backend/embedded/server/functions/email_sign_in_functions.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_store.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

using test::runTask;

class EmailSignInFunctionsTest : public ::testing::Test {
 protected:
  // Servers opened in one test share the fixture's clock, so time does not jump when a server is
  // reopened on the same data folder.
  std::shared_ptr<EmbeddedBackendServer> open(
      bool developmentMode, std::optional<std::filesystem::path> dataFolder = std::nullopt) {
    EmbeddedBackendConfiguration config;
    config.developmentMode = developmentMode;
    config.dataFolder = std::move(dataFolder);
    return EmbeddedBackendServer::open(config, clock);
  }

  // The address is sent in mixed case here and in lower case by verify, so each sign-in also
  // depends on both sides normalising it alike.
  static Value request(EmbeddedBackendServer& server, const std::string& key) {
    return runTask(server.functions()->call(
        "requestEmailOtp",
        Value{{"email", "Alice@Example.com"}, {"deviceId", "device-1"}, {"idempotencyKey", key}},
        std::nullopt));
  }

  // Needs the first answer of a server in development mode: neither a retried request nor a server
  // outside development returns debugOtp. The code travels in the field named rivu.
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
  // The account id is computed from the address alone, which is why the test can name the account
  // without reading it from the answer.
  const std::string account = EmailSignInService::accountIdFor("alice@example.com");
  const AuthSession session =
      server->auth()->signInWithCustomToken(answer.at("customToken").get<std::string>());
  EXPECT_EQ(server->auth()->resumeSession(session.sessionToken).user.uid, account);

  // Read with the account's own id as the caller, so this also shows that the owner may read the
  // document.
  const StoredDocument document =
      server->documents()->getDocument(contract::accountPath(account), account);
  ASSERT_TRUE(document.data);
  EXPECT_EQ(document.data->at("accountId"), BackendValue(account));
  EXPECT_EQ(document.data->at("email"), BackendValue("alice@example.com"));
  EXPECT_EQ(document.data->at("createdAtIso8601"), BackendValue(clock.now().toIso8601()));

  // A name the user chose survives the next sign-in; the account is no longer new.
  server->auth()->setUserProfile(AuthUser{account, std::string("Alice"), "alice@example.com"});
  // Without this step the second request would come within the resend interval and be refused with
  // resource-exhausted.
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

TEST_F(EmailSignInFunctionsTest, ACodeRequestedBeforeARestartVerifiesAfterIt) {
  // Declared before the server so that it is destroyed after it: the folder must outlast the
  // server using it.
  const test::TempDir folder;
  auto server = open(true, folder / "backend");
  const Value challenge = request(*server, "request-key-0001");
  // Drops the test's reference to the first server before another one opens the same folder.
  server.reset();

  server = open(true, folder / "backend");
  // The resend interval and the answer kept for a retry survived too (the code itself is never
  // kept, so the retry comes without it).
  EXPECT_THAT([&] { request(*server, "request-key-0002"); },
              test::ThrowsCode<CallableError>("resource-exhausted"));
  Value retried = request(*server, "request-key-0001");
  EXPECT_FALSE(retried.contains("debugOtp"));
  EXPECT_EQ(retried.at("challengeId"), challenge.at("challengeId"));

  // Uses the first answer and not the retried one, since only the first holds the code.
  const Value answer = verify(*server, challenge, "verification-key-0001");
  EXPECT_EQ(answer.at("isNewAccount"), true);
  const AuthSession session =
      server->auth()->signInWithCustomToken(answer.at("customToken").get<std::string>());
  EXPECT_EQ(session.user.uid, EmailSignInService::accountIdFor("alice@example.com"));
}

TEST_F(EmailSignInFunctionsTest, ClientsCannotReadOrWriteTheChallenges) {
  const auto server = open(true);
  const Value challenge = request(*server, "request-key-0001");
  const std::string path =
      std::string(kSignInChallenges) + "/" + challenge.at("challengeId").get<std::string>();
  // Proves that the document exists under this path, so the refusals below cannot come from a
  // mistyped path.
  ASSERT_TRUE(server->documents()->readTrusted(path).data);

  // The client signs in as the very account the challenge is for, which makes this the strongest
  // case: even that user is refused. The token is created directly, leaving the challenge unused.
  auto client = connectEmbeddedBackend(server, clock);
  runTask(client->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(EmailSignInService::accountIdFor("alice@example.com"))));
  EXPECT_THAT(client->documents().get(DocumentReference(path), Source::Server),
              test::FailsWithCode("permission-denied"));
  // Writing used as false is the write that matters most, since it could make a spent code usable
  // again.
  EXPECT_THAT(client->documents().set(DocumentReference(path), {{"used", false}}),
              test::FailsWithCode("permission-denied"));
}

}  // namespace
}  // namespace trevix

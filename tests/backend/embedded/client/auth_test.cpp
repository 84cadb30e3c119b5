/*
 * Runs sign-in from end to end in one process: clients reach a real auth server through an
 * in-process transport, and one manual clock decides how old each token is. The server issues a
 * custom token, the client trades it for a session token, and that session is held in memory and,
 * if a file was given, on disk for the next start. State reports and launched sign-outs arrive
 * some time after the call, so the tests wait for a number of reports or let pending work run
 * before they check. The first two tests cover the token signer alone.
 */
#include "backend/embedded/client/embedded_authentication.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/in_process/in_process_service_transport.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using test::ThrowsCode;
using ::testing::_;

// 32 bytes is long enough for a signing key; the signer refuses 31 further down.
const std::string kKey(32, 'k');

TEST(AuthTokenSignerTest, AcceptsOnlyItsOwnUntouchedTokens) {
  const AuthTokenSigner signer(kKey);
  const std::string token = signer.sign(Value{{"uid", "alice"}});
  ASSERT_TRUE(signer.verify(token));
  EXPECT_EQ((*signer.verify(token))["uid"], "alice");

  const AuthTokenSigner other(std::string(32, 'x'));
  std::string tamperedClaims = token;
  // Steps over the first dot and one more character, so that the change falls inside the claims
  // and leaves the prefix before the dot intact.
  const std::size_t claimsAt = tamperedClaims.find('.') + 2;
  // Picks 'B' if the character is already 'A' and 'A' otherwise, so the copy differs from the
  // original whatever stood there.
  tamperedClaims[claimsAt] = tamperedClaims[claimsAt] == 'A' ? 'B' : 'A';
  std::string tamperedSignature = token;
  tamperedSignature.back() = tamperedSignature.back() == 'A' ? 'B' : 'A';
  // Claims of another user under the original signature.
  const std::string swapped = other.sign(Value{{"uid", "mallory"}}).substr(0, token.rfind('.')) +
                              token.substr(token.rfind('.'));
  // "v1.." has the separators with nothing between them, and the last entry is the good token with
  // one dot added, so text left over after the signature is refused as well.
  for (const std::string& bad :
       {other.sign(Value{{"uid", "alice"}}), tamperedClaims, tamperedSignature, swapped,
        std::string(), std::string("v1.."), std::string("garbage"), token + "."}) {
    // A bad token gives an empty result and no exception, whereas a key that is too short makes
    // the constructor throw.
    EXPECT_FALSE(signer.verify(bad)) << bad;
  }

  EXPECT_THAT([] { AuthTokenSigner(std::string(31, 'k')); }, ThrowsCode("invalid-argument"));
}

TEST(AuthTokenSignerTest, KeepsAPerInstallKeyInAnOwnerOnlyFile) {
  test::TempDir folder;
  const auto file = folder / "signing.key";
  // The folder is new, so this first call has to create the key file; the later call with the same
  // path reads it back.
  const AuthTokenSigner first = AuthTokenSigner::fromKeyFile(file);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The same install signs with the same key; another install has its own.
  const std::string token = first.sign(Value{{"uid", "alice"}});
  EXPECT_TRUE(AuthTokenSigner::fromKeyFile(file).verify(token));
  test::TempDir elsewhere;
  // This call also creates a key file in `elsewhere`, which the link below points to.
  EXPECT_FALSE(AuthTokenSigner::fromKeyFile(elsewhere / "signing.key").verify(token));

  ::chmod(file.c_str(), 0644);
  // The key inside has not changed and signed a good token a moment ago; the wider permissions
  // alone are enough for the refusal.
  EXPECT_THAT([&] { AuthTokenSigner::fromKeyFile(file); }, ThrowsCode("failed-precondition"));

  const auto link = folder / "link.key";
  std::filesystem::create_symlink(elsewhere / "signing.key", link);
  // The link's target is the good, owner-only file made above, so the refusal is for being a link
  // and not for what it leads to.
  EXPECT_THAT([&] { AuthTokenSigner::fromKeyFile(link); }, ThrowsCode("failed-precondition"));

  const auto shortKey = folder / "short.key";
  // Created with the right permissions, so that only the length can fail: "too short" decodes to 9
  // bytes.
  createOwnerOnlyFile(shortKey, base64Encode("too short") + "\n");
  EXPECT_THAT([&] { AuthTokenSigner::fromKeyFile(shortKey); }, ThrowsCode("failed-precondition"));
}

class AuthTest : public ::testing::Test {
 protected:
  // Makes a new client on whatever `transport` holds at that moment. Without a file the session
  // lives only as long as the client.
  std::shared_ptr<EmbeddedAuthentication> connect(
      std::optional<std::filesystem::path> sessionFile = std::nullopt) {
    return EmbeddedAuthentication::create(transport, std::move(sessionFile), clock);
  }

  // Every state the client reports, from its first.
  struct States {
    // Declared before `subscription`, so the vector exists before the callback can run and is
    // destroyed after the subscription. The callback holds `this`, so a States must stay where it
    // was built.
    std::vector<std::optional<AuthUser>> seen;
    StreamSubscription subscription;
    explicit States(const Authentication& auth)
        : subscription(auth.authStateChanges().listen(
              [this](const std::optional<AuthUser>& user) { seen.push_back(user); })) {}
    // Counts all reports since listening began, the initial state included: one sign-in after the
    // first state means waiting for 2. Returns false if the count is not reached in time.
    bool waitFor(std::size_t count) {
      return spinUntil([this, count] { return seen.size() >= count; });
    }
  };

  // Sign-outs the clients launched reach the server after the test body: they run here, while the
  // clock the server reads still lives.
  void TearDown() override {
    // The condition is never true, so this simply lets pending work run for 20 ms. Several tests
    // use the same call before checking the server.
    spinUntil([] { return false; }, std::chrono::milliseconds(20));
  }

  // The database file is the same each time. With the default key the new server stands for a
  // restarted backend that still honours its old sessions; with another key it stands for one that
  // cannot have issued them.
  std::shared_ptr<EmbeddedAuthServer> newServer(std::string key = kKey) {
    return std::make_shared<EmbeddedAuthServer>(database, AuthTokenSigner(std::move(key)), clock);
  }

  // Members are initialized in the order written, and later ones use earlier ones: the database
  // path needs the folder, the servers need the clock, and the transport needs the servers. They
  // are destroyed in reverse, so the clock goes after the servers. Keep this order when adding a
  // member.
  test::TempDir folder;
  const std::string database = (folder / "auth.sqlite").string();
  ManualClock clock;
  std::shared_ptr<EmbeddedAuthServer> server = newServer();
  std::shared_ptr<EmbeddedStorageServer> storage =
      std::make_shared<EmbeddedStorageServer>(":memory:", folder / "storage", clock);
  std::shared_ptr<EmbeddedFunctionsServer> functions =
      std::make_shared<EmbeddedFunctionsServer>(":memory:");
  // Built with the server of the moment: a test that replaces `server` has to build a new
  // transport too, or its clients would go on talking to the old one.
  std::shared_ptr<ServiceTransport> transport =
      std::make_shared<InProcessServiceTransport>(server, storage, functions);
};

TEST_F(AuthTest, SignsInWithACustomTokenAndReportsEveryChange) {
  server->setUserProfile(AuthUser{"alice", "Alice", "alice@example.com"});
  auto auth = connect();
  States states(*auth);
  // Waiting for the first report before signing in keeps the positions in `seen` fixed: 0 is
  // signed out, 1 is alice.
  ASSERT_TRUE(states.waitFor(1));
  EXPECT_EQ(states.seen[0], std::nullopt);
  EXPECT_EQ(auth->currentUser(), std::nullopt);

  const AuthUser alice = runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
  EXPECT_EQ(alice, (AuthUser{"alice", "Alice", "alice@example.com"}));
  EXPECT_EQ(auth->currentUser(), alice);
  ASSERT_TRUE(states.waitFor(2));
  EXPECT_EQ(states.seen[1], alice);

  // A later listener starts with the current state.
  States late(*auth);
  ASSERT_TRUE(late.waitFor(1));
  EXPECT_EQ(late.seen[0], alice);

  // A user the backend has not seen is created, without name or e-mail.
  const AuthUser bob = runTask(auth->signInWithCustomToken(server->createCustomToken("bob")));
  EXPECT_EQ(bob, (AuthUser{"bob", std::nullopt, std::nullopt}));
  // Going from alice to bob adds one report and not two, as the total of 4 after the sign-out
  // confirms: there is no signed-out state in between.
  ASSERT_TRUE(states.waitFor(3));

  runTask(auth->signOut());
  ASSERT_TRUE(states.waitFor(4));
  EXPECT_EQ(states.seen[3], std::nullopt);
  EXPECT_EQ(auth->currentUser(), std::nullopt);
  EXPECT_FALSE(auth->sessionToken());
}

TEST_F(AuthTest, AClientGoingOnWithAnothersSignInNeverEndsIt) {
  auto main = connect();
  runTask(main->signInWithCustomToken(server->createCustomToken("alice")));
  const std::string token = *main->sessionToken();
  // The last argument hands over a session that another client opened, so the companion starts as
  // alice without a custom token.
  auto companion = EmbeddedAuthentication::create(transport, std::nullopt, clock, token);
  States states(*companion);
  ASSERT_TRUE(states.waitFor(1));
  ASSERT_TRUE(states.seen[0]);
  EXPECT_EQ(states.seen[0]->uid, "alice");
  // Signing the companion out (or in as someone else) forgets the session here only.
  runTask(companion->signOut());
  runTask(companion->signInWithCustomToken(server->createCustomToken("bob")));
  // Shows that nothing happens, so there is no event to wait for: a sign-out sent by mistake gets
  // 20 ms to reach the server before the token is checked.
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(server->authenticate(token), "alice");
  // Its own later sign-in is its own again.
  const std::string bobs = *companion->sessionToken();
  runTask(companion->signOut());
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  // The companion opened bob's session itself, so this time its sign-out does end the session on
  // the server.
  EXPECT_THAT([&] { server->authenticate(bobs); }, ThrowsCode("unauthenticated"));
  // A continued sign-in the server no longer knows starts signed out.
  runTask(main->signOut());
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  // The main client has signed out, so `token` now names a session that has ended.
  auto late = EmbeddedAuthentication::create(transport, std::nullopt, clock, token);
  States lateStates(*late);
  ASSERT_TRUE(lateStates.waitFor(1));
  EXPECT_EQ(lateStates.seen[0], std::nullopt);
}

TEST_F(AuthTest, RefusesForgedExpiredAndForeignTokensWithoutChangingTheState) {
  auto auth = connect();
  States states(*auth);
  ASSERT_TRUE(states.waitFor(1));
  runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));

  // Issued before the clock moves, so this token is good at first and only its age makes it fail.
  const std::string expiring = server->createCustomToken("bob");
  const AuthTokenSigner foreign(std::string(32, 'f'));
  const std::string forged =
      foreign.sign(Value{{"typ", "custom"},
                         {"uid", "bob"},
                         {"iat", clock.now().microsecondsSinceEpoch()},
                         {"exp", (clock.now() + std::chrono::hours(1)).microsecondsSinceEpoch()}});
  // A session token is not a custom token.
  const std::string session = *auth->sessionToken();
  // Moves to the exact end of the lifetime: a custom token already counts as expired at that
  // moment, not just after it.
  clock.advance(EmbeddedAuthServer::kCustomTokenLifetime);
  for (const std::string& token : {expiring, forged, session, std::string("not a token")}) {
    EXPECT_THAT(auth->signInWithCustomToken(token), FailsWithCode("invalid-custom-token")) << token;
  }
  EXPECT_EQ(auth->currentUser()->uid, "alice");
  // Two reports, signed out and alice: the four refused attempts added none, and alice stays
  // signed in.
  EXPECT_EQ(states.seen.size(), 2u);
  EXPECT_THAT([&] { server->createCustomToken(""); }, ThrowsCode("invalid-argument"));
  EXPECT_THAT([&] { server->createCustomToken(std::string(129, 'u')); },
              ThrowsCode("invalid-argument"));
}

TEST_F(AuthTest, KeepsTheSignInAcrossRestartsUntilSignOut) {
  const auto kept = folder / "session";
  {
    // The client is destroyed at the end of this block without signing out, as when a program is
    // closed, so the session file stays behind.
    auto auth = connect(kept);
    States states(*auth);
    ASSERT_TRUE(states.waitFor(1));
    runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
  }
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A restarted backend (same database and key) restores the kept user as the first state.
  server.reset();
  server = newServer();
  // The former transport was made with the old server, so the restarted client needs a new one.
  transport = std::make_shared<InProcessServiceTransport>(server, storage, functions);
  auto restarted = connect(kept);
  States states(*restarted);
  ASSERT_TRUE(states.waitFor(1));
  ASSERT_TRUE(states.seen[0]);
  EXPECT_EQ(states.seen[0]->uid, "alice");
  const std::string token = *restarted->sessionToken();
  EXPECT_EQ(server->authenticate(token), "alice");

  runTask(restarted->signOut());
  // The file is already gone when signOut finishes, while the server hears of it later; that is
  // why the next check has to wait.
  EXPECT_FALSE(std::filesystem::exists(kept));
  // The backend forgets the ended session: the old token no longer names anyone.
  ASSERT_TRUE(spinUntil(
      [&] { return ::testing::Value([&] { server->authenticate(token); }, ThrowsCode(_)); }));
  EXPECT_THAT([&] { server->authenticate(token); }, ThrowsCode("unauthenticated"));
  // The same ended token fails under two codes: unauthenticated when used for a call,
  // user-token-expired when a client tries to go on with it.
  EXPECT_THAT([&] { server->resumeSession(token); }, ThrowsCode("user-token-expired"));
}

// A session token is good for a limited time; each start renews the kept one, so only a client
// left unused for the whole lifetime must sign in again.
TEST_F(AuthTest, SessionTokensAgeOutUnlessAStartRenewsThem) {
  const auto kept = folder / "session";
  const auto lifetime = EmbeddedAuthServer::kSessionTokenLifetime;
  std::string first;
  {
    auto auth = connect(kept);
    States states(*auth);
    ASSERT_TRUE(states.waitFor(1));
    runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
    first = *auth->sessionToken();
  }
  // One hour before the end the first token still works. The client started next renews it, so the
  // new token counts its lifetime from here.
  clock.advance(lifetime - std::chrono::hours(1));
  EXPECT_EQ(server->authenticate(first), "alice");
  std::string renewed;
  {
    auto auth = connect(kept);
    States states(*auth);
    ASSERT_TRUE(states.waitFor(1));
    ASSERT_TRUE(states.seen[0]);
    renewed = *auth->sessionToken();
  }
  EXPECT_NE(renewed, first);
  // The file has to follow the renewal; if it kept the first token, a later start would present
  // one that ages out sooner.
  EXPECT_EQ(readOwnerOnlyFile(kept), renewed);

  // Now the first token is exactly one lifetime old and refused, while the renewed one is an hour
  // old.
  clock.advance(std::chrono::hours(1));
  EXPECT_THAT([&] { server->authenticate(first); }, ThrowsCode("unauthenticated"));
  EXPECT_THAT([&] { server->resumeSession(first); }, ThrowsCode("user-token-expired"));
  EXPECT_EQ(server->authenticate(renewed), "alice");

  // Unused for a whole lifetime: the next start is signed out and forgets the kept token.
  clock.advance(lifetime);
  EXPECT_THAT([&] { server->authenticate(renewed); }, ThrowsCode("unauthenticated"));
  auto auth = connect(kept);
  States states(*auth);
  ASSERT_TRUE(states.waitFor(1));
  EXPECT_EQ(states.seen[0], std::nullopt);
  // The stale file is removed, so later starts do not try the same token again.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// A client that runs past the token lifetime renews its token while running, on the clock, and
// keeps the renewed one; a session the backend ended signs the running client out at the next
// renewal.
TEST_F(AuthTest, ARunningClientRenewsItsTokenBeforeItAgesOut) {
  const auto kept = folder / "session";
  auto auth = connect(kept);
  States states(*auth);
  ASSERT_TRUE(states.waitFor(1));
  runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
  const std::string first = *auth->sessionToken();

  // Stops an hour short of the renewal age, so a client that renewed too eagerly would show a
  // changed token here.
  clock.advance(EmbeddedAuthentication::kRenewalAge - std::chrono::hours(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(auth->sessionToken(), first);  // not yet a day old

  std::string current = first;
  // Dividing one duration by another gives a plain whole number: how many renewal ages fit into a
  // token's lifetime.
  const auto days = EmbeddedAuthServer::kSessionTokenLifetime / EmbeddedAuthentication::kRenewalAge;
  // Both ends are included, so there are `days` + 2 rounds; a ratio of 30 would give 32. That
  // carries the clock past the lifetime, so the first token must have died and the client is
  // signed in only thanks to its renewals.
  for (int day = 0; day <= days + 1; ++day) {
    clock.advance(EmbeddedAuthentication::kRenewalAge);
    // Waits for this round's renewal before the clock moves on. Without the wait several steps
    // could pass in one go and the token could age out before it was renewed.
    ASSERT_TRUE(spinUntil([&] { return auth->sessionToken() != current; })) << "day " << day;
    current = *auth->sessionToken();
  }
  EXPECT_THAT([&] { server->authenticate(first); }, ThrowsCode("unauthenticated"));
  EXPECT_EQ(server->authenticate(current), "alice");
  EXPECT_EQ(readOwnerOnlyFile(kept), current);
  EXPECT_EQ(states.seen.size(), 2u);  // renewals change no state

  // Ends the session on the server directly. The client is not told and finds out when its next
  // renewal fails, which is why the clock moves on once more.
  server->signOut(current);
  clock.advance(EmbeddedAuthentication::kRenewalAge);
  ASSERT_TRUE(states.waitFor(3));
  EXPECT_EQ(states.seen[2], std::nullopt);
  EXPECT_EQ(auth->sessionToken(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(AuthTest, AKeptSessionTheBackendNoLongerKnowsStartsSignedOut) {
  const auto kept = folder / "session";
  {
    auto auth = connect(kept);
    States states(*auth);
    ASSERT_TRUE(states.waitFor(1));
    runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
  }
  // A backend with another key cannot have issued the kept session.
  server = newServer(std::string(32, 'z'));
  // The new transport leads to the server with the other key; the database and the session file
  // are the same as before.
  transport = std::make_shared<InProcessServiceTransport>(server, storage, functions);
  auto auth = connect(kept);
  States states(*auth);
  ASSERT_TRUE(states.waitFor(1));
  EXPECT_EQ(states.seen[0], std::nullopt);
  EXPECT_FALSE(auth->sessionToken());
  // A session that cannot be resumed is deleted, not kept for another try.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(AuthTest, AKeptSessionOthersCouldReadIsNotUsed) {
  const auto kept = folder / "session";
  {
    auto auth = connect(kept);
    States states(*auth);
    ASSERT_TRUE(states.waitFor(1));
    runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
  }
  ::chmod(kept.c_str(), 0644);
  auto auth = connect(kept);
  States states(*auth);
  ASSERT_TRUE(states.waitFor(1));
  // The token itself is still good, so the permissions alone decide. Unlike the signer, which
  // throws for an exposed key file, the client just starts signed out.
  EXPECT_EQ(states.seen[0], std::nullopt);
  EXPECT_FALSE(auth->sessionToken());
}

TEST_F(AuthTest, ASignInWhileTheKeptSessionIsCheckedWins) {
  const auto kept = folder / "session";
  {
    auto auth = connect(kept);
    States states(*auth);
    ASSERT_TRUE(states.waitFor(1));
    runTask(auth->signInWithCustomToken(server->createCustomToken("alice")));
  }
  auto auth = connect(kept);
  States states(*auth);
  // There is deliberately no wait for a first state here: the sign-in starts while the check of
  // alice's kept session may still be under way.
  const AuthUser bob = runTask(auth->signInWithCustomToken(server->createCustomToken("bob")));
  // Gives a late answer about alice 50 ms to arrive; it must not replace bob.
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(auth->currentUser(), bob);
  ASSERT_FALSE(states.seen.empty());
  // Only the last report is checked, since alice may or may not have been reported before bob,
  // depending on which work finished first.
  EXPECT_EQ(states.seen.back(), bob);
}

}  // namespace
}  // namespace trevix

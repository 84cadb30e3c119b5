/*
 * Drives shell start-up from dependency set-up to the provider that reports a phase and a failure
 * view, using an embedded backend and in-memory preferences. The fixture cases first seed
 * preferences or a kept sign-in where they need one, then wrap a GatewayBackendApp in a
 * ShellEngine and run setupDependencies or a StartupProvider to its end with runTask. Results are
 * read back from the recorded steps, the shared preferences, the log sink and the engine. The
 * tests outside the fixture check environment flags, appearance changes, failure views and backend
 * identities without starting a shell.
 */
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/core/gateway_backend_app.h"
#include "gateway/core/gateway_firebase_environment.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/startup/embedded_gateway_backend_app.h"
#include "shell/startup/failure_presentation.h"
#include "shell/startup/native_appearance.h"
#include "shell/startup/platform.h"
#include "shell/startup/setup_dependencies.h"
#include "shell/startup/shell_engine.h"
#include "shell/startup/startup_provider.h"
#include "shell_test_support.h"
#include "support/embedded_backend_fixture.h"
#include "support/gated_preferences.h"
#include "support/temp_dir.h"

#include <QtCore/QtGlobal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

// Sets or clears an environment variable for one scope.
class ScopedVariable {
 public:
  // An empty optional unsets the variable, which is a different case from setting it to an empty
  // string. The name is kept as a pointer, so it must outlive this object; the callers here pass
  // constants of Platform.
  ScopedVariable(const char* name, std::optional<std::string> value) : m_name(name) {
    if (value) {
      qputenv(name, QByteArray::fromStdString(*value));
    } else {
      qunsetenv(name);
    }
  }
  // Leaves the variable unset whatever it held before the scope, so two scopes for the same name
  // must not be nested.
  ~ScopedVariable() { qunsetenv(m_name); }
  // A copy would unset the variable at its own end while the first object is still in scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* m_name;
};

// Blank text counts as unset: "  " without a runtime still allows the local worker, and so does
// the pair "" and "\t". A non-blank session makes the process isolated, and a non-blank value in
// either variable rules the local worker out.
TEST(PlatformTest, TheProcessKindComesFromTheEnvironment) {
  const struct {
    std::optional<std::string> agentPreview, previewRuntime;
    bool isolated, localWorker;
  } cases[] = {
      {std::nullopt, std::nullopt, false, true},
      {"  ", std::nullopt, false, true},
      {"  ", "runtime", false, false},
      {"session-1", std::nullopt, true, false},
      {"session-1", "", true, false},
      {std::nullopt, "runtime", false, false},
      {"", "\t", false, true},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in each pass and unset again at its end, so no row sees
    // values left by the one before.
    const ScopedVariable agent(Platform::kAgentPreviewSessionVariable, c.agentPreview);
    const ScopedVariable runtime(Platform::kPreviewRuntimeVariable, c.previewRuntime);
    // Prints "(unset)" for a missing value, so that a failing row can be told from one with an
    // empty string.
    SCOPED_TRACE(c.agentPreview.value_or("(unset)") + " / " + c.previewRuntime.value_or("(unset)"));
    EXPECT_EQ(Platform::isIsolatedAgentPreview(), c.isolated);
    EXPECT_EQ(Platform::canRunLocalWorker(), c.localWorker);
  }
}

// Three calls give two records: the first true goes through because nothing was sent before, the
// second equals the last flag and is dropped, and false is a change again.
TEST(NativeAppearanceTest, OnlyAChangedFlagReachesThePlatform) {
  std::vector<std::string> calls;
  NativeAppearance appearance([&calls](std::string color, bool dark) {
    calls.push_back(color + (dark ? " dark" : " light"));
  });
  appearance.synchronize(true);
  appearance.synchronize(true);
  appearance.synchronize(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"#0F0F0F dark", "#EFEFEF light"}));
}

// The key differs between two calls even though nothing else happened in between, so a repeated
// failure can be told from the one already shown.
TEST(FailurePresentationTest, EachFailureIsANewViewWithTheUnknownFailureText) {
  FailurePresentation failures;
  const FailureView first = failures.errorView();
  const FailureView second = failures.errorView();
  EXPECT_NE(first.key, second.key);
  EXPECT_EQ(test::shown(first.message),
            "Something went wrong. Please try again. If it keeps happening, contact support.");
}

// The test's own backend handed to start-up, with the steps the app saw.
class TestBackendApp final : public GatewayBackendApp {
 public:
  explicit TestBackendApp(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}
  // Ignores the options, because the backend was connected before the app was made. The pointer is
  // copied rather than moved out, so a repeated call returns the same backend.
  QCoro::Task<std::shared_ptr<Backend>> initializeApp(TrevixRivuFirebaseOptions) override {
    std::shared_ptr<Backend> backend = m_backend;
    co_return backend;
  }
  void enableRealtimePersistence() override { steps.push_back("realtime persistence on"); }
  void setDocumentPersistenceEnabled(bool enabled) override {
    steps.push_back(enabled ? "document persistence on" : "document persistence off");
  }
  // Kept in call order; the tests compare the whole list, so an extra, missing or reordered step
  // fails them.
  std::vector<std::string> steps;

 private:
  std::shared_ptr<Backend> m_backend;
};

class StartupTest : public test::EmbeddedBackendTest {
 protected:
  // Engines made here share the fixture's preferences and log sink, so a test can seed values
  // before the start and read them after it.
  std::shared_ptr<ShellEngine> makeEngine(std::shared_ptr<GatewayBackendApp> app) {
    return std::make_shared<ShellEngine>(
        ShellEngine::Services{std::move(app), preferences,
                              std::make_shared<DebugLog>(clock, logSink)},
        clock);
  }
  // Loads before writing, so it must not be called while the preferences' gate is closed. The
  // result of the write is not checked, which means refuseWrites has to be off for the value to
  // arrive.
  void store(std::string_view key, const std::string& value) {
    runTask(preferences->load());
    runTask(preferences->setString(std::string(key), value));
  }

  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<MemoryLogSink> logSink = std::make_shared<MemoryLogSink>();
  // Reads `backend` from the base class, which is constructed before this member.
  std::shared_ptr<TestBackendApp> app = std::make_shared<TestBackendApp>(backend);
};

TEST_F(StartupTest, TheFirstStartWithNothingStoredOpensTheSignInPage) {
  auto engine = makeEngine(app);
  runTask(setupDependencies(engine));
  EXPECT_EQ(app->steps,
            (std::vector<std::string>{"realtime persistence on", "document persistence on"}));
  EXPECT_TRUE(engine->failurePresentation().isInstalled());
  // The marker names the backend in use.
  EXPECT_EQ(preferences->getString(GatewayFirebaseEnvironment::kAuthBackendKey),
            backend->identity().projectId);
  // The bootstrap is taken from the engine after set-up has run. With no account stored and nobody
  // signed in, the session settles on the sign-in page.
  auto session = AuthSessionProviderImpl::create(
      AuthGatewayImpl::create(backend->services().authentication), engine->bootstrap());
  EXPECT_EQ(session->state(), AuthStatus::authentication);
}

TEST_F(StartupTest, AnIsolatedAgentPreviewStartsWithoutPersistence) {
  // Has to be in place before set-up runs, and stays until the test ends. The expected list has
  // one entry: document persistence is switched off explicitly, and realtime persistence is not
  // touched.
  const ScopedVariable agent(Platform::kAgentPreviewSessionVariable, "session-1");
  runTask(setupDependencies(makeEngine(app)));
  EXPECT_EQ(app->steps, (std::vector<std::string>{"document persistence off"}));
}

TEST_F(StartupTest, AnUnreadableCacheStillOpensTheWorkspace) {
  // The same marker that a first start writes, so start-up finds preferences that belong to the
  // backend in use.
  store(GatewayFirebaseEnvironment::kAuthBackendKey, backend->identity().projectId);
  store(AuthBootstrap::kAccountIdKey, "alice");
  runTask(preferences->setBool(std::string(AuthBootstrap::kSetupKey), true));
  store(RivuClientCache::kCacheKey, Value{{"projects", {{"id", "p1"}}}}.dump());
  // The signed-in user matches the stored account, and set-up is marked as done, which leaves the
  // cache entry as the one obstacle on the way to the workspace.
  signIn("alice");

  auto engine = makeEngine(app);
  runTask(setupDependencies(engine));
  // Start-up removes the entry it could not use instead of failing or leaving it for the next
  // start.
  EXPECT_FALSE(preferences->containsKey(RivuClientCache::kCacheKey));
  auto session = AuthSessionProviderImpl::create(
      AuthGatewayImpl::create(backend->services().authentication), engine->bootstrap());
  EXPECT_EQ(session->state(), AuthStatus::workspace);
}

TEST_F(StartupTest, AKeptSignInIsRestoredBeforeTheLaunchAccountIsRead) {
  const test::TempDir folder;
  EmbeddedClientOptions kept = clientOptions();
  kept.sessionFile = folder.path() / "session";
  {
    // This handle ends with the block, before the second connection is made with the same options
    // and session file.
    auto first = connectEmbeddedBackend(server, clock, kept);
    runTask(first->authentication().signInWithCustomToken(customToken("alice")));
  }
  store(AuthBootstrap::kAccountIdKey, "alice");
  runTask(preferences->setBool(std::string(AuthBootstrap::kSetupKey), true));

  // A new start: the kept sign-in comes back only after the current event.
  auto restarted = connectEmbeddedBackend(server, clock, kept);
  // Pins the precondition: right after connecting nobody is signed in yet. Without it the test
  // could pass even if start-up did not wait for the sign-in to return.
  ASSERT_FALSE(restarted->authentication().currentUser());
  auto engine = makeEngine(std::make_shared<TestBackendApp>(restarted));
  runTask(setupDependencies(engine));
  // A start that read the launch account too early would see no user; the stored account and its
  // finished set-up must both have survived.
  EXPECT_TRUE(engine->bootstrap()->hasSetupFor("alice"));
  EXPECT_EQ(preferences->getString(AuthBootstrap::kAccountIdKey), "alice");
}

TEST_F(StartupTest, AFailedStartShowsTheFailureViewAndARetryReachesTheRootView) {
  const test::TempDir folder;
  // A file where the backend's data folder should be: the backend cannot open.
  const std::filesystem::path data = folder.path() / "backend";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // start-up tries the folder.
  std::ofstream(data) << "in the way";
  BackendAppConfiguration configuration;
  configuration.embedded.dataFolder = data;
  auto engine =
      makeEngine(std::make_shared<EmbeddedGatewayBackendApp>(std::move(configuration), clock));
  // No sequence or mount is passed, so the provider uses its defaults here, unlike in the mount
  // test below.
  auto startup = StartupProvider::create(engine);

  runTask(startup->start());
  EXPECT_EQ(startup->phase(), StartupPhase::failed);
  ASSERT_TRUE(startup->failureView());
  EXPECT_EQ(test::shown(startup->failureView()->message),
            "Something went wrong. Please try again. If it keeps happening, contact support.");
  EXPECT_FALSE(logSink->lines().empty());

  // Clears the obstacle, after which retry() works with the same engine and provider; the failure
  // view must be gone once the phase is ready.
  std::filesystem::remove(data);
  runTask(startup->retry());
  EXPECT_EQ(startup->phase(), StartupPhase::ready);
  EXPECT_FALSE(startup->failureView());
  ASSERT_TRUE(engine->backend());
  EXPECT_EQ(engine->backend()->identity().projectId, "trevix-rivu-embedded");
}

// Traced through: start() runs the sequence once and the first mount throws, giving 1 and 1. After
// `broken` is cleared, retry() mounts again but skips the finished sequence, giving 1 and 2.
TEST_F(StartupTest, AMountThatFailsShowsTheFailureViewAndRetryMountsWithoutStartingAgain) {
  auto engine = makeEngine(std::make_shared<TestBackendApp>(backend));
  // The callbacks hold these locals by reference, so they are declared before the provider and
  // outlive it.
  int sequences = 0;
  int mounts = 0;
  bool broken = true;
  auto startup = StartupProvider::create(
      engine,
      [&sequences](std::shared_ptr<ShellEngine>) -> QCoro::Task<void> {
        ++sequences;
        co_return;
      },
      [&mounts, &broken] {
        // Counted before the throw, so a failed attempt is included in the total.
        ++mounts;
        if (broken) throw Error("invalid-state", "The window's scope could not be made.");
      });

  runTask(startup->start());
  EXPECT_EQ(startup->phase(), StartupPhase::failed);
  ASSERT_TRUE(startup->failureView());
  EXPECT_EQ(test::shown(startup->failureView()->message),
            "Something went wrong. Please try again. If it keeps happening, contact support.");

  broken = false;
  runTask(startup->retry());
  EXPECT_EQ(startup->phase(), StartupPhase::ready);
  EXPECT_EQ(sequences, 1);
  EXPECT_EQ(mounts, 2);
}

TEST(EmbeddedGatewayBackendAppTest, EachBackendHasItsOwnIdentityAndCacheFile) {
  const TrevixRivuFirebaseOptions options = TrevixRivuFirebaseOptions::currentPlatform();
  BackendAppConfiguration embedded;
  BackendAppConfiguration team;
  // The host's capitals and the trailing slash must not matter: this address and the plain
  // lower-case one below give the same project id, and so share one cache file.
  team.server = BackendServerAddress{"ws://Team.Example:8080/", std::nullopt};
  BackendAppConfiguration sameTeam;
  sameTeam.server = BackendServerAddress{"ws://team.example:8080", std::nullopt};
  BackendAppConfiguration otherTeam;
  // Without a port the id gets the default of the scheme, here wss and 443.
  otherTeam.server = BackendServerAddress{"wss://team.example", std::nullopt};

  const auto id = [&options](const BackendAppConfiguration& c) {
    return EmbeddedGatewayBackendApp::identityFor(c, options);
  };
  EXPECT_EQ(id(embedded).projectId, "trevix-rivu-embedded");
  EXPECT_EQ(id(team).projectId, "trevix-backend:ws://team.example:8080");
  EXPECT_EQ(id(team).projectId, id(sameTeam).projectId);
  EXPECT_EQ(id(otherTeam).projectId, "trevix-backend:wss://team.example:443");
  EXPECT_NE(documentCacheFileName(id(team)), documentCacheFileName(id(otherTeam)));
  EXPECT_NE(documentCacheFileName(id(team)), documentCacheFileName(id(embedded)));
  // Changes just the database id, to show that the cache file name depends on more than the
  // project id.
  BackendIdentity otherDatabase = id(team);
  otherDatabase.databaseId = "second";
  EXPECT_NE(documentCacheFileName(otherDatabase), documentCacheFileName(id(team)));
}

}  // namespace
}  // namespace trevix

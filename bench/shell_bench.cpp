// Start-up of the main engine on the embedded backend: setupDependencies up to the launch
// bootstrap's decision for a signed-in account whose client cache holds 50 projects. Cold opens
// the backend and the preferences from disk; warm runs start-up again on an engine whose backend
// is already open. The first part of the app-open goal, measured whole with the first screen.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/clock.h"
#include "base/value.h"
#include "gateway/core/trevix_rivu_firebase_options.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/startup/embedded_gateway_backend_app.h"
#include "shell/startup/setup_dependencies.h"
#include "shell/startup/shell_engine.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace trevix {
namespace {

constexpr int kCachedProjects = 50;
constexpr const char* kAccount = "bench-account";

// Runs a task to its end on the event loop; its result is not needed.
template <typename T>
void runOnLoop(QCoro::Task<T> task) {
  bool done = false;
  std::exception_ptr failure;
  auto driver = [](QCoro::Task<T> t, bool* finished, std::exception_ptr* error) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      *error = std::current_exception();
    }
    *finished = true;
  }(std::move(task), &done, &failure);
  QEventLoop loop;
  while (!done) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (failure) std::rethrow_exception(failure);
}

// A data folder with a kept sign-in and preferences that remember the account and its cache.
struct StartupFixture {
  StartupFixture() {
    configuration.embedded.dataFolder = data();
    const BackendIdentity identity = EmbeddedGatewayBackendApp::identityFor(
        configuration, TrevixRivuFirebaseOptions::currentPlatform());
    std::string token;
    {
      auto server = EmbeddedBackendServer::open(configuration.embedded, clock);
      token = server->auth()->createCustomToken(kAccount);
    }
    {
      auto backend = openEmbeddedBackend(configuration.embedded, clock, identity);
      runOnLoop(backend->authentication().signInWithCustomToken(token));
    }
    auto preferences = EmbeddedPreferencesStore::create(preferencesFile());
    runOnLoop(preferences->load());
    Value projects = Value::array();
    for (int i = 0; i < kCachedProjects; ++i) {
      projects.push_back({{"id", "project-" + std::to_string(i)},
                          {"name", "Project " + std::to_string(i)},
                          {"organizationId", "org-1"}});
    }
    runOnLoop(preferences->setString(std::string(RivuClientCache::kCacheKey),
                                     Value{{"projects", projects}}.dump()));
    runOnLoop(preferences->setString(std::string(AuthBootstrap::kAccountIdKey), kAccount));
    runOnLoop(preferences->setBool(std::string(AuthBootstrap::kSetupKey), true));
  }

  std::filesystem::path data() const {
    return std::filesystem::path(folder.path().toStdString()) / "backend";
  }
  std::string preferencesFile() const {
    return folder.path().toStdString() + "/preferences.sqlite";
  }

  std::shared_ptr<ShellEngine> makeEngine() {
    ShellEngine::Services services;
    services.backendApp = std::make_shared<EmbeddedGatewayBackendApp>(configuration, clock);
    services.preferences = EmbeddedPreferencesStore::create(preferencesFile());
    return std::make_shared<ShellEngine>(std::move(services), clock);
  }

  // Start-up, then the decision the launch scope takes from it.
  static void decide(const std::shared_ptr<ShellEngine>& engine) {
    runOnLoop(setupDependencies(engine));
    if (!engine->bootstrap()->hasSetupFor(kAccount)) {
      throw std::runtime_error("the account should go straight to its workspace");
    }
  }

  QTemporaryDir folder;
  SystemClock clock;
  BackendAppConfiguration configuration;
};

void BM_StartupCold(benchmark::State& state) {
  StartupFixture fixture;
  for (auto _ : state) {
    auto engine = fixture.makeEngine();
    StartupFixture::decide(engine);
    state.PauseTiming();
    engine.reset();  // closes the backend, so the next round opens it again
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartupWarm(benchmark::State& state) {
  StartupFixture fixture;
  auto engine = fixture.makeEngine();
  StartupFixture::decide(engine);
  for (auto _ : state) StartupFixture::decide(engine);
}
BENCHMARK(BM_StartupWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trevix

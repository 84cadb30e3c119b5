// Resident previews in one process, timed against the program's own native window service on the
// embedded backend:
//  - create → configure → ready of a preview whose configuration carries a workspace cache of
//    about 5 MB: the create's answer, then the configure's, which the native side gives once the
//    preview engine it started (its own QML engine, backend client and views, in a window of its
//    own) has reported ready; and the description's own configure-to-ready time;
//  - the resident memory each preview engine adds, with several alive at once.
// Goal: create → ready within 1 s. A timed program on the offscreen platform unless another is
// set.
//
//   trevix_resident_preview_bench [--rounds N] [engines]     (default: 7 rounds, 4 engines)
//
// On the 15-core development machine under a load average of about 20 (Release), against the
// program's own window service: create → ready 701 ms at the median (create 0.3 ms, configure to
// ready 532 ms as described), and 34 MiB per preview engine. Since the preview binds its own
// project before it reports ready, under the same load: 1127 ms (configure to ready 928 ms;
// 918 ms and 647 ms in the same hour without the bind), 35 MiB per engine.

#include "bench_support.h"

#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "base/log.h"
#include "preview/resident/preview_window_bridge.h"
#include "app/native_services.h"
#include "program_composition.h"
#include "shell/startup/companion_gateway_backend_app.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)
Q_IMPORT_QML_PLUGIN(TrevixTicketsPlugin)
Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

namespace trevix {
namespace {

std::int64_t residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// A client cache of about 5 MB: the main engine's project list and the selected project.
Value workspaceCache() {
  Value projects = Value::array();
  std::size_t size = 0;
  for (int index = 0; size < 5'000'000; ++index) {
    Value project{{"id", "project-" + std::to_string(100'000 + index)},
                  {"name", "Project " + std::to_string(index)},
                  {"subtitle", "repository/app-" + std::to_string(index) + std::string(400, 'x')},
                  {"updatedAtIso8601", "2027-01-01T00:00:00.000000Z"}};
    size += project.dump().size();
    projects.push_back(std::move(project));
  }
  return Value{{"selectedProjectId", projects.at(0).at("id")}, {"projects", std::move(projects)}};
}

struct Bench {
  Bench() {
    bench::awaitTask(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken("alice")));
    windows->registerOn(hub);
  }
  ~Bench() { windows->shutdown(); }

  SystemClock clock;
  std::shared_ptr<DebugLog> log =
      std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock, {});
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  // The program's composition with its own window service: each preview engine a client of its
  // own to the main engine's backend, in a window of its own.
  const ProgramComposition composition{
      {.clock = &clock,
       .log = log,
       .channels = hub,
       .previewBackend = [this]() -> std::shared_ptr<GatewayBackendApp> {
         return std::make_shared<CompanionGatewayBackendApp>(
             [this] { return backend; },
             [this](EmbeddedClientOptions options) {
               return connectEmbeddedBackend(server, clock, std::move(options));
             });
       }}};
  std::shared_ptr<ResidentPreviewWindowService> windows =
      composition.nativeServices().previewWindowService;
  std::shared_ptr<PreviewWindowBridge> bridge = PreviewWindowBridge::over(*hub, clock);
};

struct Timings {
  double create = 0;
  double ready = 0;
  double configureToReady = 0;
};

Timings openOne(Bench& bench, const PreviewInstanceIdentity& identity, const Value& cache) {
  const PreviewInstanceConfiguration configuration(
      identity, {.projectName = identity.project(),
                 .ticketTitle = identity.ticket(),
                 .stateLabel = "Phone preview",
                 .sourceRevision = "current",
                 .sourceGeneration = 1,
                 .workspaceCache = cache,
                 .messages = {PreviewMessage{.body = "Bench."}}});
  Timings timings;
  const auto started = std::chrono::steady_clock::now();
  bench::awaitTask(bench.bridge->create(identity, 1));
  timings.create = bench::millisecondsSince(started);
  const PreviewInstanceDescription ready =
      bench::awaitTask(bench.bridge->configure(configuration, identity, 1));
  timings.ready = bench::millisecondsSince(started);
  timings.configureToReady = ready.configureToReadyMilliseconds.value_or(-1);
  if (!ready.ready) throw std::runtime_error("the preview did not become ready");
  return timings;
}

int run(int argc, char** argv) {
  const bench::RoundsAndFiles options =
      bench::roundsAndFiles(argc, argv, {.rounds = 7, .files = 4});
  Bench bench;
  const Value cache = workspaceCache();
  std::printf("workspace cache: %.1f MB\n", static_cast<double>(cache.dump().size()) / 1e6);

  std::vector<double> creates, readies, configureToReadies;
  for (int round = 0; round < options.rounds; ++round) {
    const PreviewInstanceIdentity identity =
        PreviewInstanceIdentity::user("project-100000", "bench-" + std::to_string(round));
    const Timings timings = openOne(bench, identity, cache);
    creates.push_back(timings.create);
    readies.push_back(timings.ready);
    configureToReadies.push_back(timings.configureToReady);
    bench::awaitTask(bench.bridge->dispose(identity));
    bench::settle();
  }
  std::printf(
      "create → ready (goal ≤ 1000 ms): median %.1f ms (create %.1f ms, configure to ready "
      "%.1f ms as described), over %d rounds\n",
      bench::median(readies), bench::median(creates), bench::median(configureToReadies),
      options.rounds);

  // Memory: several engines alive at once.
  bench::settle();
  const std::int64_t before = residentKilobytes();
  for (int index = 0; index < options.files; ++index) {
    openOne(bench, PreviewInstanceIdentity::user("project-100000", "kept-" + std::to_string(index)),
            cache);
  }
  bench::settle();
  const std::int64_t after = residentKilobytes();
  std::printf("memory per preview engine: %.1f MiB (%d engines, resident %.1f → %.1f MiB)\n",
              static_cast<double>(after - before) / 1024.0 / options.files, options.files,
              static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0);
  bench::awaitTask(bench.bridge->disposeAll());
  bench::settle();
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  return trevix::bench::guardedMain("trevix_resident_preview_bench",
                                    [&] { return trevix::run(argc, argv); });
}

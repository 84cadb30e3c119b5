// Opening a project's Preview on a machine that hosts, on real processes and real time: a
// checkout attached on this machine whose default branch declares a "web" surface served by the
// development server's stand-in (tools/), the surface published on the embedded backend, and the
// native startup and web preview windows answered at once by a stand-in of the native side.
// Measured from Open Preview: the startup window requested, the page ready on a first start (the
// managed main lane prepared, the runtime started behind its gateway), and the page ready when a
// running preview is opened again (its reuse check and a configure). Each round ends with the
// preview stopped. A timed program, not a test: it asserts nothing beyond each step succeeding.
//
//   trevix_primary_preview_bench [--rounds N]   (default 7 rounds)
//
// Goals: startup window requested <= 100 ms; first start to ready <= 3 s; reopen <= 2.5 s.
//
// Last measured in Release on a busy shared machine (load 17 on 15 cores), 7 rounds:
//
//   Open Preview to startup window requested      54 ms   goal <= 100 ms
//   Open Preview to page ready, first start      694 ms   goal <= 3000 ms
//   Open Preview to page ready, reopened          51 ms   goal <= 2500 ms
//
// The startup window waits for the managed main lane and the declaration's publication; the
// first start is mostly the stand-in server's interpreter starting; a reopen is the running
// runtime's readiness answered at once and one configure.

#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_host.h"
#include "bench_support.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "models/rivu_repository.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/host/preview_host_impl.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/web/io_web_runtime_adapter.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "preview/windows/web_preview_window_bridge.h"

#include <QtCore/QCoreApplication>

#include <stdlib.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kPreviewBenchAccount = "bench-owner";
const std::string kPreviewBenchRoot = "ostrel/v2/organizations/org-1";

// The native side: every window call answered at once; the first startup window request of a
// round noted.
struct NativeWindows {
  explicit NativeWindows(ChannelHub& hub) {
    hub.setMethodHandler(PreviewStartupWindowBridge::kChannel,
                         [this](std::string method, Value) -> QCoro::Task<Value> {
                           if (method == "open" && !startupRequested)
                             startupRequested = Steady::now();
                           co_return Value();
                         });
    hub.setMethodHandler(WebPreviewWindowBridge::kChannel,
                         [](std::string method, Value) -> QCoro::Task<Value> {
                           co_return method == "isOpen" ? Value(true) : Value();
                         });
  }
  std::optional<Steady::time_point> startupRequested;
};

void writeText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string declaration() {
  const Value arguments = Value::array({TREVIX_WEB_DEV_SERVER_STAND_IN, "--port", "{trevixPort}"});
  const Value surface{{"id", "app"},
                      {"name", "App"},
                      {"adapterKey", "web"},
                      {"presentation", "desktop"},
                      {"configuration",
                       {{"developmentExecutable", "python3"},
                        {"developmentArguments", arguments},
                        {"localUrl", "http://127.0.0.1:0/"}}}};
  return Value{{"schemaVersion", 1}, {"surfaces", Value::array({surface})}}.dump();
}

int run(const fs::path& root, int rounds) {
  bench::useHostFolders(root);
  // The managed default cache root, as the program has it: the lane's cache and the runtime's
  // lease share it.
  ::unsetenv("TREVIX_RIVU_CACHE_DIRECTORY");
  ::setenv("XDG_CACHE_HOME", (root / "xdg-cache").c_str(), 1);
  SystemClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kPreviewBenchAccount)));
  const Value member{{"accountId", kPreviewBenchAccount}, {"status", "active"}};
  const std::string projectPath = kPreviewBenchRoot + "/projects/project-1";
  bench::seedDocument(*server, kPreviewBenchRoot, Value{{"name", "Org"}});
  bench::seedDocument(*server, kPreviewBenchRoot + "/members/" + kPreviewBenchAccount, member);
  bench::seedDocument(
      *server, kPreviewBenchRoot + "/repositories/repo-1",
      Value{{"name", "site"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  bench::seedDocument(*server, projectPath, Value{{"name", "Site"}, {"repositoryId", "repo-1"}});
  bench::seedDocument(*server, projectPath + "/members/" + kPreviewBenchAccount, member);

  const fs::path checkout = root / "checkout" / "site";
  fs::create_directories(checkout);
  bench::git(checkout, "init -q -b main");
  writeText(checkout / "index.html", "<!doctype html><p>served</p>");
  writeText(checkout / "trevix_rivu_previews.json", declaration());
  bench::git(checkout, "add -A");
  bench::git(checkout, "-c user.name=Bench -c user.email=bench@example.invalid commit -q -m Site");
  const std::string checkoutPath = fs::canonical(checkout).string();

  bench::BenchRunHost host(clock, backend);
  bench::awaitTask(host.attachments->attach(RivuLocalRepositoryAttachment{
      .organizationId = "org-1",
      .repositoryId = "repo-1",
      .repositoryName = "site",
      .checkoutPath = checkoutPath,
      .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(checkoutPath)}));

  ChannelHub hub;
  NativeWindows native(hub);
  const auto log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());
  const auto table = std::make_shared<PsProcessTable>(clock);
  const auto adapter = IoWebRuntimeAdapter::create(
      "web", WebRuntimeServices{.clock = &clock,
                                .log = log,
                                .processTable = table,
                                .runner = host.runner,
                                .windows = std::make_shared<WebPreviewWindowBridge>(hub),
                                .browserOrigins = std::make_shared<PreviewBrowserOrigin>(
                                    clock, root / "origins")});
  const RivuHostLaunchIdentity identity = host.launch;
  const auto previews = PreviewHostImpl::create(
      {.clock = &clock,
       .surfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(backend),
       .identity = [identity] { return std::optional(identity); },
       .environment = {},
       .platform =
           [&host] {
             return PrimaryPreviewSource::Platform{
                 .attachments = host.attachments,
                 .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
                 .orchestrator = host.orchestrator,
                 .tips = nullptr,
                 .runner = host.runner,
                 .mintToken = {}};
           },
       .startupWindow = std::make_shared<const PreviewStartupWindowBridge>(hub, clock, log.get())},
      RuntimeAdapterRegistry({adapter}));

  const RivuFoundationProject project{.id = "project-1",
                                      .organizationId = "org-1",
                                      .repositoryId = "repo-1",
                                      .pathInRepository = ".",
                                      .name = "Site"};
  const RivuRepository repository{
      .id = "repo-1", .organizationId = "org-1", .sourceControlProvider = "local"};
  const FoundationPrimaryPreviewCoordinator::DeclaredOpening opening{
      .presentLocalWindow = true, .project = project, .repository = repository};

  std::vector<double> requested;
  std::vector<double> firstStart;
  std::vector<double> reopened;
  for (int round = 0; round < rounds; ++round) {
    native.startupRequested.reset();
    const Steady::time_point opened = Steady::now();
    // As the launch service opens: a running preview first, else a fresh one.
    if (bench::awaitTask(previews->openReusableDeclaredPrimaryPreview(opening)))
      throw std::runtime_error("a stopped preview was reused");
    bench::awaitTask(previews->openDeclaredPrimaryPreview(opening));
    firstStart.push_back(bench::millisecondsSince(opened));
    if (!native.startupRequested) throw std::runtime_error("no startup window was requested");
    requested.push_back(
        std::chrono::duration<double, std::milli>(*native.startupRequested - opened).count());

    const Steady::time_point again = Steady::now();
    if (!bench::awaitTask(previews->openReusableDeclaredPrimaryPreview(opening)))
      throw std::runtime_error("the running preview was not reused");
    reopened.push_back(bench::millisecondsSince(again));
    bench::awaitTask(
        previews->primary()->runtime()->stop(previewIdentityKey("org-1", "project-1", "app")));
  }
  bench::awaitTask(previews->shutdown());
  std::printf("Open Preview to startup window requested  %8.1f ms   goal <= 100 ms\n",
              bench::median(requested));
  std::printf("Open Preview to page ready, first start   %8.1f ms   goal <= 3000 ms\n",
              bench::median(firstStart));
  std::printf("Open Preview to page ready, reopened      %8.1f ms   goal <= 2500 ms\n",
              bench::median(reopened));
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_primary_preview_bench", {}, [](auto arguments) {
        const trevix::bench::TemporaryRoot root("primary-preview");
        return trevix::run(root.path(), arguments.rounds);
      });
}

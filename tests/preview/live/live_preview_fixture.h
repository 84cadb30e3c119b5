#pragma once

// A hosting machine's live previews on the embedded backend: the live preview coordinator over
// the real primary preview coordinator (runtimes of a scripted adapter that serve from a loopback
// development server of the test), the real relay connector with the tunnel tool's stand-in and
// a DNS stub, and a TlsRelay as the public address that forwards to the session's gateway. The
// project's declared browser source (the managed main checkout) is the test's.

#include "base/async/copied.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "preview/live/quick_tunnel_stand_in.h"
#include "models/rivu_repository.h"
#include "platform/process/process_table.h"
#include "preview/live/live_preview_coordinator.h"
#include "preview/live/live_preview_primary.h"
#include "preview/live_preview_fixture.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/primary/scripted_runtime_adapter.h"
#include "support/host_folders.h"

#include <QtCore/QUrl>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix::test {

// The managed main checkout's declared source is the test's; openings go to the real primary
// preview coordinator.
class TestLivePreviewPrimary final : public LivePreviewPrimary {
 public:
  explicit TestLivePreviewPrimary(std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary)
      : primary(std::move(primary)) {}

  std::shared_ptr<PreviewRuntimeService> runtime() const override { return primary->runtime(); }
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject, RivuRepository) override {
    co_return copied(undeclared);
  }
  QCoro::Task<LivePreviewDeclaredSource> resolveDeclaredPrimarySource(RivuFoundationProject,
                                                                      RivuRepository) override {
    co_return copied(source);
  }
  // Looks for a running preview of the surface and never starts one; an empty result tells the
  // caller to open one itself.
  QCoro::Task<std::optional<PreviewRuntimeSession>> openReusableDeclaredPrimaryPreview(
      RivuFoundationProject, RivuRepository, PreviewStartupReporter) override {
    // Counted before the lookup, so it grows on a miss as well as on a hit.
    ++reusedOpenings;
    std::optional<PreviewRuntimeSession> running = primary->runtime()->sessionFor(
        source.surface.organizationId, source.surface.projectId, source.surface.id);
    // A session that exists but is not ready with a handle counts as no session.
    if (running && !running->isReadyWithHandle()) running.reset();
    co_return running;
  }
  QCoro::Task<PreviewRuntimeSession> openDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository, PreviewStartupReporter reporter) override {
    // Without a public address this is the local opening; openPublicPrimaryPreview takes the same
    // path with one.
    co_return co_await open(std::move(project), std::nullopt, std::move(reporter));
  }
  QCoro::Task<PreviewRuntimeSession> openPublicPrimaryPreview(
      RivuFoundationProject project, LivePreviewDeclaredSource, std::string publicUri,
      PreviewStartupReporter reporter) override {
    co_return co_await open(std::move(project), std::move(publicUri), std::move(reporter));
  }

  // Moves the surface's running runtime to `revision`, as an integration into main does.
  QCoro::Task<void> moveTo(RivuFoundationProject project, std::string revision) {
    // With no runtime for the surface there is nothing to move, and the call ends without an
    // error.
    const std::optional<PreviewRuntimeSession> running = primary->runtime()->sessionFor(
        source.surface.organizationId, source.surface.projectId, source.surface.id);
    if (!running) co_return;
    // Directory, instance and public address come from the running session, so the request
    // describes the same runtime at another revision. `source.revision` stays as it was, so a
    // later opening would ask for the old revision again.
    PreviewRuntimeStartRequest moved = primary->buildRequest(
        project, {.hostId = source.hostId,
                  .runtimeDirectory = running->context.runtimeDirectory,
                  .sourceDirectory = source.projectDirectory,
                  .revision = std::move(revision),
                  .surface = source.surface,
                  .existingInstance = running->context.instance,
                  .publicUri = running->context.publicUri});
    co_await primary->runtime()->updateSource(std::move(moved));
  }

  std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary;
  // Read anew on each opening, so a test may change it in between. It has to be filled before the
  // first opening, which SetUp does.
  LivePreviewDeclaredSource source;
  bool undeclared = false;
  int reusedOpenings = 0;

 private:
  // Common path of the local and the public opening: builds the request from `source` and opens it
  // without a local window.
  QCoro::Task<PreviewRuntimeSession> open(RivuFoundationProject project,
                                          std::optional<std::string> publicUri,
                                          PreviewStartupReporter reporter) {
    // The runtime directory is joined as plain text, so `source.runtimeDirectory` has to end in a
    // slash: "/c/primary-previews/" with the surface "s" gives "/c/primary-previews/s/".
    PreviewRuntimeStartRequest request = primary->buildRequest(
        project, {.hostId = source.hostId,
                  .runtimeDirectory = source.runtimeDirectory + source.surface.id + "/",
                  .sourceDirectory = source.projectDirectory,
                  .revision = source.revision,
                  .surface = source.surface,
                  .existingInstance = std::nullopt,
                  .publicUri = publicUri});
    // The public address is given both in the request and in the opening options; both come from
    // the same parameter, so they agree.
    co_return co_await primary->openPrimaryPreview(
        project, std::move(request), source.surface,
        {.presentLocalWindow = false, .projectIconPng = {}, .publicUri = publicUri,
         .startupReporter = std::move(reporter)});
  }
};

// The tunnel's other end: public traffic goes to the origin the tool was started for.
class ForwardingRelayConnector final : public PreviewRelayConnector {
 public:
  // Keeps a reference to the relay, which therefore has to outlive the connector.
  ForwardingRelayConnector(std::shared_ptr<CloudflareQuickRelayConnector> connector, TlsRelay& relay)
      : m_connector(std::move(connector)), m_relay(relay) {}

  QCoro::Task<PreviewRelayHandle> start(std::string localUri) override {
    // The target is set before the tool starts, because the start ends only once the gateway
    // answers through the public address. The relay has one target, so a second start sends all
    // public traffic to the newer origin. The address needs an explicit port: QUrl::port() gives
    // -1 without one, which the cast turns into 65535.
    m_relay.setTarget(static_cast<std::uint16_t>(QUrl(QString::fromStdString(localUri)).port()));
    return m_connector->start(std::move(localUri));
  }
  QCoro::Task<RivuPreviewRelayState> status(PreviewRelayHandle handle) override {
    return m_connector->status(std::move(handle));
  }
  QCoro::Task<bool> isReachable(PreviewRelayHandle handle) override {
    return m_connector->isReachable(std::move(handle));
  }
  QCoro::Task<void> stop(PreviewRelayHandle handle) override {
    return m_connector->stop(std::move(handle));
  }

 private:
  std::shared_ptr<CloudflareQuickRelayConnector> m_connector;
  TlsRelay& m_relay;
};

// Base for tests that need a hosting machine. Several members are built from earlier ones, so the
// order of their declarations matters, both for construction and for the reverse order of
// destruction.
class LivePreviewHostTest : public LivePreviewTest {
 protected:
  static constexpr const char* kRelayDomain = "quick-tunnel.trevix-rivu.net";

  void SetUp() override {
    LivePreviewTest::SetUp();
    // The project names "repo-1" as its repository; the document seeded next and the surface's
    // repositoryId further down use the same id.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}, {"organizationId", kOrganization}, {"repositoryId", "repo-1"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         Value{{"name", "app"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
    useHostFolders(environment, folders.path());
    // Public addresses on the domain the backend accepts.
    environment.set("TREVIX_TUNNEL_STAND_IN_DOMAIN", kRelayDomain);
    std::filesystem::create_directories(folders / "project");
    // The runtime's own gateway in front of its development server, as a web runtime has one.
    runtimeGateway = IoLocalPreviewGateway::create(
        {.clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = nullptr},
        development.address(), [](std::string) -> QCoro::Task<bool> { co_return false; },
        {.localAccessOnly = true});
    // Set before the gateway starts, with the same revision as the declared source below, so the
    // two describe one state of the project.
    runtimeGateway->updateUpstream(
        development.address(),
        {.sourceRevision = "0123456789abcdef0123456789abcdef01234567", .ready = true});
    // The adapter needs the address that start() returns, so the gateway has to run before any
    // preview is opened.
    adapter->localUri = runTask(runtimeGateway->start());
    development.respond(TestUpstream::answer(200, {{"content-type", "text/html"}},
                                             "<html><head></head><body>hosted page</body></html>"));
    // The trailing slash on the runtime directory is needed, because TestLivePreviewPrimary
    // appends the surface id directly.
    primary->source = LivePreviewDeclaredSource{
        .hostId = launch->hostId(),
        .projectDirectory = (folders / "project").string(),
        .revision = "0123456789abcdef0123456789abcdef01234567",
        .runtimeDirectory = (folders / "cache" / "primary-previews").string() + "/",
        .surface = RivuPreviewSurface::fromMap(stored(surfacePath(kSurface)))};
    // The ids are set by hand after reading the stored map, so that the surface carries the ids
    // that sessionFor() is later asked for.
    primary->source.surface.id = kSurface;
    primary->source.surface.organizationId = kOrganization;
    primary->source.surface.projectId = kProject;
    primary->source.surface.repositoryId = "repo-1";
    // Comes last, because the collaborators include the primary whose source was filled just
    // above.
    coordinator = LivePreviewCoordinator::create(collaborators());
  }
  // Goes from the top layer down: the live preview coordinator, the primary coordinator, the
  // adapter's runtimes, then the gateway in front of the page.
  void TearDown() override {
    // Operations still talking to the backend end before it goes.
    spinUntil([this] { return !coordinator->hasWorkInProgress(); });
    // Disposal may itself leave work running, hence the second wait. Neither wait checks its
    // result, so running out of time does not fail the test here.
    runTask(coordinator->dispose());
    spinUntil([this] { return !coordinator->hasWorkInProgress(); });
    runTask(primaryCoordinator->shutdown());
    adapter->endEverything();
    runTask(runtimeGateway->close());
  }

  // The returned functions capture `this`, so what is built from them must not outlive the
  // fixture.
  LivePreviewCoordinator::Collaborators collaborators() {
    return {.clock = &clock,
            .foundation = foundation,
            .identity = launch,
            .livePreviews = previews,
            .primary = primary,
            .connectors =
                [this]() -> std::shared_ptr<PreviewRelayConnector> {
              // Runs for each connector asked for. The connectors are separate objects but share
              // the installation queue and the support folder, so a tool that one has installed
              // serves the next.
              QuickRelayServices services =
                  tunnel.services(clock, processTable, installations, folders / "support");
              // Replaces the domain of TlsRelay that services() fills in.
              services.quickTunnelDomain = kRelayDomain;
              return std::make_shared<ForwardingRelayConnector>(
                  CloudflareQuickRelayConnector::create(std::move(services)), relay);
            },
            .gateways = {.clock = &clock,
                         .browserOrigins = {},
                         .liveSettings = {.quickTunnelDomain = kRelayDomain,
                                          .functionsHostDomain = "functions.test"},
                         .log = nullptr},
            .log = log};
  }

  Value storedRequest(const std::string& id) { return stored(requestPath(kAccount, id)); }
  bool requestIn(const std::string& id, const std::string& state) {
    return storedRequest(id)["state"] == state;
  }

  // Declared ahead of the members that work in it, so the folder is removed after they are gone.
  TempDir folders;
  ScopedEnvironment environment;
  std::shared_ptr<ProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  // Holds a reference to the process table, so the table is declared first.
  std::shared_ptr<RivuPlatformCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  std::shared_ptr<SerialQueue> installations = std::make_shared<SerialQueue>();
  // Its constructor already runs tar through `runner`, which therefore has to exist by now.
  QuickTunnelStandIn tunnel{clock, runner};
  // Port 1 is a placeholder until ForwardingRelayConnector::start sets the real target.
  TlsRelay relay{1};
  TestUpstream development{clock};
  std::shared_ptr<ScriptedRuntimeAdapter> adapter = std::make_shared<ScriptedRuntimeAdapter>("web");
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
  // The identity is a function, so `launch` is read when the coordinator asks for it and not while
  // the fixture is being built.
  std::shared_ptr<FoundationPrimaryPreviewCoordinator> primaryCoordinator =
      FoundationPrimaryPreviewCoordinator::create(
          {.clock = &clock,
           .surfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(backend),
           .identity = [this] { return launch; },
           .environment = {}},
          RuntimeAdapterRegistry({adapter}));
  std::shared_ptr<TestLivePreviewPrimary> primary =
      std::make_shared<TestLivePreviewPrimary>(primaryCoordinator);
  // Keeps the log lines in memory, so that a failing test can print them.
  std::shared_ptr<MemoryLogSink> logged = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, logged);
  std::shared_ptr<LivePreviewCoordinator> coordinator;
  std::shared_ptr<IoLocalPreviewGateway> runtimeGateway;
};

}  // namespace trevix::test

// Live previews for phones and other machines, on real processes, sockets and time: one embedded
// backend with two clients of one account, the hosting one running the live preview coordinator
// over the primary previews (a scripted runtime served by a loopback development server behind
// its own gateway), the relay connector with the tunnel tool's stand-in (tools/) installed from a
// loopback archive with this program's digests, a loopback DNS-over-HTTPS stub and a TlsRelay as
// the public address; the asking client runs the remote preview service and its client gateway.
// Measured: a request until the hosting side reported it ready (a new session each round: gateway,
// tunnel, DNS wait, reachability, runtime), the asking side's request until its client gateway
// served the page, and one sweep over 50 healthy sessions. A timed program, not a test: it asserts
// nothing beyond each step succeeding.
//
//   trevix_live_preview_bench [--rounds N] [sessions]   (default 5 rounds, 50 sessions)
//
// Goals: hosting side request -> ready <= 3 s; asking side request -> page <= 4 s.
//
// Last measured in Release on a busy shared machine (load 25 on 15 cores), 5 rounds:
//
//   hosting side: request to ready reported     939 ms   goal <= 3000 ms
//   asking side: request to page served        1132 ms   goal <= 4000 ms
//   50 sessions started one after another     56.1 s
//   sweep over 50 healthy sessions              337 ms
//
// A start is mostly the tool's interpreter starting and the connector's pauses between its DNS
// and reachability probes; the sweep probes each relay's process and each upstream in turn.

#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/async/copied.h"
#include "base/async/serial_queue.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "bench_host.h"
#include "bench_support.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_live_preview_gateway_impl.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "models/rivu_repository.h"
#include "platform/process/process_table.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/live/cloudflare_quick_relay_connector.h"
#include "preview/live/live_preview_coordinator.h"
#include "preview/live/live_preview_primary.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/primary/scripted_runtime_adapter.h"
#include "preview/raw_http.h"
#include "preview/remote/platform_preview_client_connections.h"
#include "preview/remote/remote_preview_service.h"
#include "preview/test_upstream.h"
#include "preview/tls_relay.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>

#include <stdlib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Both clients sign in as this one account. The client gateway key further down spells the account
// and the organization out by hand, so a change here has to be repeated there.
constexpr const char* kAccount = "bench-owner";
constexpr const char* kOrganization = "org-1";
constexpr const char* kRelayDomain = "quick-tunnel.trevix-rivu.net";
// The runtime gateway reports this revision as its upstream's, and the declared sources carry the
// same one, so both sides of a preview name the same code.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
// The tail repeats kOrganization; the two must be changed together, or the seeded documents would
// lie under another organization than the one the requests name.
const std::string kRoot = "ostrel/v2/organizations/org-1";

std::string projectId(int index) {
  return "project-" + std::to_string(index);
}
std::string surfaceId(int index) {
  return "surface-" + std::to_string(index);
}

// Fills the identifying fields and leaves the rest at their defaults. The repository id must be
// that of the seeded repository.
RivuFoundationProject projectOf(int index) {
  RivuFoundationProject project;
  project.id = projectId(index);
  project.organizationId = kOrganization;
  project.repositoryId = "repo-1";
  return project;
}

// Every project's declared browser source is its own surface in one folder of this program; the
// openings go to the real primary preview coordinator.
class BenchLivePreviewPrimary final : public LivePreviewPrimary {
 public:
  explicit BenchLivePreviewPrimary(std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary)
      : m_primary(std::move(primary)) {}

  // Keyed by project id. The set-up fills it before the live preview coordinator starts. The
  // lookups use at(), so a project without an entry ends in std::out_of_range instead of an empty
  // source.
  std::map<std::string, LivePreviewDeclaredSource> sources;

  std::shared_ptr<PreviewRuntimeService> runtime() const override { return m_primary->runtime(); }
  // The answer is a plain no for any project, because the set-up declares a source for each
  // project it seeds.
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject, RivuRepository) override {
    co_return false;
  }
  QCoro::Task<LivePreviewDeclaredSource> resolveDeclaredPrimarySource(RivuFoundationProject project,
                                                                      RivuRepository) override {
    co_return copied(sources.at(project.id));
  }
  // Reuse looks for a session the runtime service already holds under the source's organization,
  // project and surface. Nothing is started here, so the reporter goes unused.
  QCoro::Task<std::optional<PreviewRuntimeSession>> openReusableDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository, PreviewStartupReporter) override {
    const LivePreviewDeclaredSource& source = sources.at(project.id);
    std::optional<PreviewRuntimeSession> running = m_primary->runtime()->sessionFor(
        source.surface.organizationId, source.surface.projectId, source.surface.id);
    // A session that is still starting or has no handle counts as none, so a caller gets either a
    // usable session or an empty optional.
    if (running && !running->isReadyWithHandle()) running.reset();
    co_return running;
  }
  QCoro::Task<PreviewRuntimeSession> openDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository, PreviewStartupReporter reporter) override {
    co_return co_await open(std::move(project), std::nullopt, std::move(reporter));
  }
  // The source passed in is ignored: open() takes it from the map again by project id. What sets
  // this apart from openDeclaredPrimaryPreview is the public address that goes along.
  QCoro::Task<PreviewRuntimeSession> openPublicPrimaryPreview(
      RivuFoundationProject project, LivePreviewDeclaredSource, std::string publicUri,
      PreviewStartupReporter reporter) override {
    co_return co_await open(std::move(project), std::move(publicUri), std::move(reporter));
  }

 private:
  QCoro::Task<PreviewRuntimeSession> open(RivuFoundationProject project,
                                          std::optional<std::string> publicUri,
                                          PreviewStartupReporter reporter) {
    // A copy and not a reference, so the values stay valid in the coroutine frame while the
    // opening below is suspended, whatever happens to the map meanwhile.
    const LivePreviewDeclaredSource source = sources.at(project.id);
    // Projects share one source folder but get a runtime folder each: the base ends in a slash, so
    // for surface-3 the result is ".../primary-previews/surface-3/".
    PreviewRuntimeStartRequest request = m_primary->buildRequest(
        project, {.hostId = source.hostId,
                  .runtimeDirectory = source.runtimeDirectory + source.surface.id + "/",
                  .sourceDirectory = source.projectDirectory,
                  .revision = source.revision,
                  .surface = source.surface,
                  .existingInstance = std::nullopt,
                  .publicUri = publicUri});
    // The public address goes into both the request and the options; the two must carry the same
    // value. No local window is asked for, as the program runs without a user.
    co_return co_await m_primary->openPrimaryPreview(project, std::move(request), source.surface,
                                                     {.presentLocalWindow = false,
                                                      .projectIconPng = {},
                                                      .publicUri = publicUri,
                                                      .startupReporter = std::move(reporter)});
  }

  std::shared_ptr<FoundationPrimaryPreviewCoordinator> m_primary;
};

// The tunnel's far end: public traffic goes to the gateway the tool was last started for.
class ForwardingRelayConnector final : public PreviewRelayConnector {
 public:
  // The relay is kept by reference, so it must outlive each connector; run() declares it before
  // the coordinator whose factory makes them.
  ForwardingRelayConnector(std::shared_ptr<CloudflareQuickRelayConnector> connector,
                           test::TlsRelay& relay)
      : m_connector(std::move(connector)), m_relay(relay) {}

  QCoro::Task<PreviewRelayHandle> start(std::string localUri) override {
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
  test::TlsRelay& m_relay;
};

// Parameters are taken by value because the coroutine can outlive the handler's call; the shared
// pointer keeps the exchange alive until end() has finished. Status and header are set first,
// since they go out ahead of the body.
QCoro::Task<void> answer(std::shared_ptr<HttpServerExchange> exchange, std::string type,
                         std::string body) {
  exchange->setStatus(200);
  exchange->setHeader("content-type", type);
  co_await exchange->end(std::move(body));
}

// Runs the loop until `done` holds; false after `bound`.
template <typename Predicate>
bool loopUntil(Predicate done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const Steady::time_point until = Steady::now() + bound;
  // The condition is tested before the deadline, so one that already holds succeeds without an
  // event being processed. The deadline is looked at between passes only; a long-running handler
  // can therefore overrun it.
  while (!done()) {
    if (Steady::now() > until) return false;
    // Without WaitForMoreEvents this returns at once when nothing is pending, so the loop polls.
    // The 5 ms limit keeps a steady stream of events from holding back the next test of the
    // condition, which would blur the measured times.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Values are in milliseconds. The vectors get one entry per round, while sessionsReady is the
// total for starting the whole set one by one: 56,100 ms for 50 sessions is about 1.1 s each.
struct Figures {
  std::vector<double> hostReady;
  std::vector<double> askerPage;
  std::vector<double> sweep;
  double sessionsReady = 0;
};

// Sets up both machines, runs the rounds, then the sweep, and prints the figures. A step that
// fails throws, so figures are printed only for a complete run.
int run(const fs::path& root, int rounds, int sessions) {
  // Folders and environment are set before clients, servers and child processes exist: setenv must
  // not run while other threads may read the environment.
  bench::useHostFolders(root);
  ::setenv("TREVIX_TUNNEL_STAND_IN_DOMAIN", kRelayDomain, 1);
  // The servers, gateways and services below hold this clock by reference or pointer. Being
  // declared ahead of them, it is destroyed after them.
  SystemClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto hosting = connectEmbeddedBackend(server, clock, options);
  const auto asking = connectEmbeddedBackend(server, clock, options);
  for (const auto& backend : {hosting, asking}) {
    bench::awaitTask(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken(kAccount)));
  }
  // The same membership is stored under the organization and again under each project.
  const Value member{{"accountId", kAccount}, {"status", "active"}};
  bench::seedDocument(*server, kRoot, Value{{"name", "Org"}});
  bench::seedDocument(*server, kRoot + "/members/" + kAccount, member);
  bench::seedDocument(
      *server, kRoot + "/repositories/repo-1",
      Value{{"name", "app"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  // The measured rounds use project 0 even when no sessions are asked for, so at least one project
  // exists: with 0 sessions one project is seeded and the filling loop starts nothing.
  const int projects = std::max(sessions, 1);
  std::vector<Value> surfaces;
  for (int i = 0; i < projects; ++i) {
    const std::string path = kRoot + "/projects/" + projectId(i);
    bench::seedDocument(
        *server, path,
        Value{{"name", "Project"}, {"organizationId", kOrganization}, {"repositoryId", "repo-1"}});
    bench::seedDocument(*server, path + "/members/" + kAccount, member);
    // Kept as well as stored: the declared sources below are parsed from these same values by
    // index, so entry i must stay the surface of project i.
    surfaces.push_back(Value{{"id", surfaceId(i)},
                             {"organizationId", kOrganization},
                             {"projectId", projectId(i)},
                             {"name", "Web"},
                             {"adapterKey", "web"},
                             {"rootPath", "app"},
                             {"revision", 3}});
    bench::seedDocument(*server, path + "/previewSurfaces/" + surfaceId(i), surfaces.back());
  }

  // The hosting machine: its launch, the runtime behind a gateway of its own, the tunnel tool.
  bench::BenchRunHost host(clock, hosting);
  // The telemetry's output is dropped, so it does not mix with the printed figures.
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  test::TestUpstream development(clock);
  // The words "hosted page" are the mark the asking side looks for in the page it receives; change
  // both together.
  development.respond([](std::shared_ptr<HttpServerExchange> exchange) {
    return answer(std::move(exchange), "text/html",
                  "<html><head></head><body>hosted page</body></html>");
  });
  const auto runtimeGateway = IoLocalPreviewGateway::create(
      {.clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = nullptr},
      development.address(), [](std::string) -> QCoro::Task<bool> { co_return false; },
      {.localAccessOnly = true});
  // The upstream is marked ready at the revision the sources declare before the gateway starts, so
  // no request can meet it in an earlier state.
  runtimeGateway->updateUpstream(development.address(),
                                 {.sourceRevision = kRevision, .ready = true});
  // The key has to equal the adapterKey of the seeded surfaces. The one adapter stands in for the
  // runtimes of all sessions, so they share the single gateway address set on the next line.
  const auto adapter = std::make_shared<test::ScriptedRuntimeAdapter>("web");
  adapter->localUri = bench::awaitTask(runtimeGateway->start());
  // A copy, because the identity callback captures it by value. The sources' hostId and the live
  // preview coordinator use the same launch, which makes them one host.
  const RivuHostLaunchIdentity launch = host.launch;
  const auto primaryCoordinator = FoundationPrimaryPreviewCoordinator::create(
      {.clock = &clock,
       .surfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(hosting),
       .identity = [launch] { return std::optional(launch); },
       .environment = {}},
      RuntimeAdapterRegistry({adapter}));
  const auto primary = std::make_shared<BenchLivePreviewPrimary>(primaryCoordinator);
  fs::create_directories(root / "project");
  for (int i = 0; i < projects; ++i) {
    // The trailing slash on the runtime directory is needed, since the opening appends the surface
    // id to it directly.
    LivePreviewDeclaredSource source{
        .hostId = launch.hostId(),
        .projectDirectory = (root / "project").string(),
        .revision = kRevision,
        .runtimeDirectory = (root / "cache" / "primary-previews").string() + "/",
        .surface = RivuPreviewSurface::fromMap(surfaces[static_cast<std::size_t>(i)])};
    // The stored map names neither the surface nor its project: the path does.
    source.surface.id = surfaceId(i);
    source.surface.organizationId = kOrganization;
    source.surface.projectId = projectId(i);
    source.surface.repositoryId = "repo-1";
    primary->sources.emplace(projectId(i), std::move(source));
  }

  // The tool's release: the stand-in packed as the archive, served from loopback.
  const fs::path pack = root / "pack";
  fs::create_directories(pack);
  std::string script = readRegularFile(TREVIX_QUICK_TUNNEL_STAND_IN);
  // Replaces the interpreter line and keeps the rest, its line break included. With
  // "#!/usr/bin/env python3" as first line the break is at index 22, and the kept part begins
  // there. The script must contain a line break; without one substr throws.
  script = std::string("#!") + TREVIX_BENCH_PYTHON + script.substr(script.find('\n'));
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before it is packed and its digest is taken.
  std::ofstream(pack / "cloudflared", std::ios::binary) << script;
  // The tool must be executable; tar records the mode, so the unpacked copy can be run as well.
  fs::permissions(pack / "cloudflared", fs::perms::owner_all);
  const fs::path archiveFile = root / "cloudflared-linux-bench.tgz";
  // Set-up only, on this program's own folders.
  const std::string tar =
      "tar -czf '" + archiveFile.string() + "' -C '" + pack.string() + "' cloudflared";
  // The -C option makes the archive's entry a bare "cloudflared" with no folders before it. A
  // non-zero status from the shell or tar ends the run.
  if (std::system(tar.c_str()) != 0) throw std::runtime_error("the archive could not be packed");
  const std::string archive = readRegularFile(archiveFile);
  test::TestUpstream archiveServer(clock);
  // Any path gets the archive, so neither the download prefix nor the asset name matters to this
  // server. The lambda holds its own copy of the bytes.
  archiveServer.respond([archive](std::shared_ptr<HttpServerExchange> exchange) {
    return answer(std::move(exchange), "application/octet-stream", archive);
  });
  test::TestUpstream dnsServer(clock);
  // Any name asked for resolves to loopback, where the relay plays the public address.
  dnsServer.respond([](std::shared_ptr<HttpServerExchange> exchange) {
    return answer(std::move(exchange), "application/dns-json",
                  R"({"Answer":[{"data":"127.0.0.1"}]})");
  });
  QuickTunnelRelease release;
  release.downloadBase = archiveServer.address() + "/download";
  // One digest covers the archive, the other the program inside it. Both are taken after the
  // interpreter line was rewritten; digests of the script as it lies in tools/ would not match.
  const QuickTunnelArtifact artifact{.assetName = "cloudflared-linux-bench.tgz",
                                     .isArchive = true,
                                     .sha256 = sha256Hex(archive),
                                     .binarySha256 = sha256FileHex(pack / "cloudflared")};
  // One artifact serves both architectures, as the tool is a script run by the local interpreter.
  release.artifacts = {{"amd64", artifact}, {"arm64", artifact}};
  const auto processTable = std::make_shared<PsProcessTable>(clock);
  // Shared by all connectors, since the factory below makes a new one per call and they install
  // into the same support folder.
  const auto installations = std::make_shared<SerialQueue>();
  test::TlsRelay relay(1);

  // Kept in memory so that a failed request can be reported together with what the host logged.
  const auto logged = std::make_shared<MemoryLogSink>();
  const auto log = std::make_shared<DebugLog>(clock, logged);
  const auto hostPreviews = RivuLivePreviewGatewayImpl::create(hosting, clock, telemetry);
  const RivuLivePreviewSettings liveSettings{.quickTunnelDomain = kRelayDomain,
                                             .functionsHostDomain = "functions.test"};
  const auto coordinator = LivePreviewCoordinator::create(
      {.clock = &clock,
       .foundation = RivuFoundationGatewayImpl::create(hosting, clock, telemetry),
       .identity = launch,
       .livePreviews = hostPreviews,
       .primary = primary,
       .connectors = [&]() -> std::shared_ptr<PreviewRelayConnector> {
         // The factory captures run()'s locals by reference, the relay among them, so it must not
         // be called after run() has returned; the coordinator is disposed before that.
         QuickRelayServices services;
         services.clock = &clock;
         services.processTable = processTable;
         services.runner = host.runner;
         services.installations = installations;
         services.applicationSupportDirectory = (root / "support").string();
         services.release = release;
         services.dnsResolver = dnsServer.address();
         services.quickTunnelDomain = kRelayDomain;
         return std::make_shared<ForwardingRelayConnector>(
             CloudflareQuickRelayConnector::create(std::move(services)), relay);
       },
       .gateways =
           {.clock = &clock, .browserOrigins = {}, .liveSettings = liveSettings, .log = nullptr},
       .log = log});
  // This has to precede the first request: requestFor throws when no host takes one.
  coordinator->start();

  // The asking machine.
  const auto askPreviews = RivuLivePreviewGatewayImpl::create(asking, clock, telemetry);
  const auto askSurfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(asking);
  const auto origins = std::make_shared<PreviewBrowserOrigin>(clock, root / "origins");
  // Reads the stored request on the server itself, so the polling does not go through either
  // client. A missing document gives an empty object, whose state reads as an empty string, and
  // the waits simply go on.
  const auto requestOf = [&](const std::string& id) {
    const StoredDocument document = server->documents()->readTrusted(
        "ostrel/v2/accounts/" + std::string(kAccount) + "/livePreviewRequests/" + id);
    return document.data ? toValue(*document.data) : Value::object();
  };
  const auto stateOf = [&](const std::string& id) {
    return requestOf(id).value("state", std::string());
  };
  // Why a request failed: its message and the host's log.
  const auto failure = [&](const std::string& what, const std::string& id) {
    std::string text = what + ": " + requestOf(id).dump();
    for (const std::string& line : logged->lines()) text += "\n" + line;
    return std::runtime_error(text);
  };
  // The key must be new for each request, since a repeated idempotency key stands for the same
  // request. The prefixes keep the rounds and the sweep apart: "bench-host-0" and "bench-sweep-0".
  const auto requestFor = [&](int index, const std::string& key) {
    const RivuLivePreviewRequestResult result =
        bench::awaitTask(askPreviews->request({.hostId = std::nullopt,
                                               .idempotencyKey = key,
                                               .keepAlive = true,
                                               .organizationId = kOrganization,
                                               .projectId = projectId(index),
                                               .surfaceId = surfaceId(index)}));
    if (!result.request) throw std::runtime_error("no host took the request");
    return result.request->id;
  };
  // Stopping a request and the end of its session on the host are separate events. Waiting for the
  // second makes the next measurement start a new session instead of meeting the old one.
  const auto awaitNoSession = [&] {
    if (!loopUntil([&] { return coordinator->sessions().empty(); }))
      throw std::runtime_error("a stopped live preview kept its session");
  };

  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    // The hosting side: a request until it is reported ready, a new session each time.
    const Steady::time_point asked = Steady::now();
    const std::string id = requestFor(0, "bench-host-" + std::to_string(round));
    if (!loopUntil([&] { return stateOf(id) == "ready"; }))
      throw failure("the request did not become ready", id);
    // Taken before the stop, so the figure covers the request call and the wait for "ready" but
    // not the clean-up.
    figures.hostReady.push_back(bench::millisecondsSince(asked));
    bench::awaitTask(askPreviews->stop(id, std::nullopt));
    awaitNoSession();

    // The asking side: the remote preview service's access, the client gateway, the page.
    const auto remote = RemotePreviewService::create(
        {.livePreviews = askPreviews, .surfaces = askSurfaces, .clock = &clock, .onPhase = {}});
    const auto clients = PlatformPreviewClientConnections::create(
        {.clock = &clock, .browserOrigins = origins, .liveSettings = liveSettings, .log = nullptr});
    const RivuFoundationProject project = projectOf(0);
    const Steady::time_point opened = Steady::now();
    // The first half of the round left no session, so this time includes a full start on the
    // hosting side. The lambda holds the service and project by value. The key repeats the
    // account, organization and project 0 by hand.
    const std::string local = bench::awaitTask(
        clients->open([remote, project] { return remote->createAccess(project, false); },
                      "[\"bench-owner\",\"org-1\",\"project-0\",\"primary\"]"));
    const auto port = static_cast<std::uint16_t>(QUrl(QString::fromStdString(local)).port());
    const test::RawResponse page =
        test::RawHttpConnection(port).request("GET", "/", {{"accept", "text/html"}});
    // The status alone would also accept some other page answered with 200; the marker text shows
    // that the answer came from the development server through the whole chain.
    if (page.status != 200 || page.body.find("hosted page") == std::string::npos)
      throw std::runtime_error("the client gateway did not serve the page");
    figures.askerPage.push_back(bench::millisecondsSince(opened));
    // The client gateway closes first, then the preview behind it is stopped, and the round ends
    // once the host has dropped the session.
    bench::awaitTask(clients->close());
    bench::awaitTask(remote->stop(project));
    awaitNoSession();
  }

  // The sweep over many healthy sessions, started one after another (the relay forwards to the
  // gateway started last, which is all a start's reachability probe needs).
  const Steady::time_point filling = Steady::now();
  for (int i = 0; i < sessions; ++i) {
    // Each index names a project and surface of its own, so each request gets its own session and
    // the count below must equal the number asked for.
    const std::string id = requestFor(i, "bench-sweep-" + std::to_string(i));
    if (!loopUntil([&] { return stateOf(id) == "ready"; }))
      throw failure("session " + std::to_string(i) + " did not become ready", id);
  }
  figures.sessionsReady = bench::millisecondsSince(filling);
  if (coordinator->sessions().size() != static_cast<std::size_t>(sessions))
    throw std::runtime_error("the sessions are not all registered");
  // The sweeps run over the same sessions again and again. The count after the loop shows that
  // none was ended on the way, which would have left later sweeps less to probe.
  for (int round = 0; round < rounds; ++round) {
    const Steady::time_point swept = Steady::now();
    bench::awaitTask(coordinator->expireIdleSessions());
    figures.sweep.push_back(bench::millisecondsSince(swept));
  }
  if (coordinator->sessions().size() != static_cast<std::size_t>(sessions))
    throw std::runtime_error("the sweep ended healthy sessions");

  // Taken down from user to used: the live previews, then the primary previews they opened, then
  // the scripted runtimes, and last the gateway those runtimes point to.
  bench::awaitTask(coordinator->dispose());
  bench::awaitTask(primaryCoordinator->shutdown());
  adapter->endEverything();
  bench::awaitTask(runtimeGateway->close());

  std::printf("live previews, %d rounds, %d sessions\n", rounds, sessions);
  // The goals are printed beside the figures for the reader and are not compared: a run that
  // misses them still returns 0.
  std::printf(
      "  hosting side: request to ready reported  median %7.0f ms  worst %7.0f ms"
      "  goal <= 3000 ms\n",
      bench::median(figures.hostReady), bench::worst(figures.hostReady));
  std::printf(
      "  asking side: request to page served      median %7.0f ms  worst %7.0f ms"
      "  goal <= 4000 ms\n",
      bench::median(figures.askerPage), bench::worst(figures.askerPage));
  std::printf("  %d sessions started one after another    %7.0f ms\n", sessions,
              figures.sessionsReady);
  std::printf("  sweep over %d healthy sessions           median %7.0f ms  worst %7.0f ms\n",
              sessions, bench::median(figures.sweep), bench::worst(figures.sweep));
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // The shared option named files carries the number of sessions here, 50 unless the command line
  // says otherwise.
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_live_preview_bench", {.rounds = 5, .files = 50}, [](auto arguments) {
        // Created outside run(), so the folder outlives the servers, gateways and tools that work
        // in it, also when run() throws.
        const trevix::bench::TemporaryRoot root("live-preview");
        return trevix::run(root.path(), arguments.rounds, arguments.files);
      });
}

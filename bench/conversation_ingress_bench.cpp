// A message sent from another client of the account until this host's conversation scheduler
// holds the lease of its turn: the sender's message reaches the backend, the backend writes the
// account's ingress child, the host's ingress subscription delivers it, the scheduler queues it
// and claims the turn. Measured over the embedded backend in this process and over loopback
// WebSocket to `trevix-backend` with its data on disk; each round sends one message and waits for
// the host's claim (the project has no repository, so the claimed turn ends at once and the next
// round starts from an idle host). A timed program, not a test: it asserts nothing beyond each
// step having succeeded.
//
//   trevix_conversation_ingress_bench [--rounds N] [--folder DIR]
//
// Last measured in a Debug build with address and undefined-behaviour sanitizers (no Release
// build at hand), on a shared machine under a load of 13 to 15, 20 rounds, wall time from the
// send to the granted lease: embedded backend median 149 ms, p90 221 ms, worst 249 ms; loopback
// trevix-backend median 291 ms, p90 378 ms, worst 493 ms.

#include "bench_support.h"

#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/support/stub_agent_client.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_write.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/backend_program.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_host.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Clocked = std::chrono::steady_clock;

// The seeded documents, the sign-in tokens and the sent messages share these ids, so the sender is
// a member of the seeded organization and the scheduler's host account is the one both clients
// sign in as.
constexpr const char* kIngressAccount = "alice";
constexpr const char* kIngressOrganization = "org1";
constexpr const char* kIngressProject = "proj1";

// Runs the Qt event loop on the calling thread until `done` holds. The predicate is checked first,
// so a condition that already holds returns without handling an event; past the bound it throws
// with the name of the awaited step.
template <typename Predicate>
void ingressSpinUntil(Predicate done, const char* what,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = Clocked::now() + bound;
  QEventLoop loop;
  while (!done()) {
    if (Clocked::now() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
    // With a time limit Qt ignores WaitForMoreEvents, so this returns once no event is left, or
    // after about 1 ms. The loop therefore polls, and looks at the predicate and the deadline
    // again even when no event arrives.
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
  }
}

// Runs one task to its end, for at most two minutes. A timeout is rethrown with the name of the
// step, so the line main prints says where the bench stopped; other exceptions of the task pass
// through unchanged.
template <typename T>
T ingressAwait(QCoro::Task<T> task, const char* what) {
  try {
    return test::runTask(std::move(task), std::chrono::minutes(2));
  } catch (const test::TaskTimedOut&) {
    throw std::runtime_error(std::string("timed out: ") + what);
  }
}

// Passes every call on; notes when the backend granted the lease of each message's turn.
class IngressClaimClock final : public CallableFunctions {
 public:
  explicit IngressClaimClock(std::shared_ptr<CallableFunctions> target)
      : m_target(std::move(target)) {}

  using CallableFunctions::call;
  // Times the claim at the moment its answer reaches this client, before the scheduler sees the
  // answer, so the scheduler's work after the lease is not part of a sample.
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    // Compared before the call, because `name` is moved into it and can't be read afterwards.
    const bool claim = name == "claimProjectConversationTurn";
    // The copy lives in the coroutine's frame and keeps the target alive while the call is
    // suspended.
    std::shared_ptr<CallableFunctions> target = m_target;
    Value answer = co_await target->call(std::move(name), std::move(payload), options);
    if (claim) {
      // An answer that decodes to no lease records nothing, so the round goes on waiting for a
      // later claim.
      if (const auto lease = RivuProjectConversationTurnLease::decodeOptional(answer)) {
        // try_emplace keeps the first time if the same message is leased again; a plain assignment
        // would let a repeated claim lengthen the sample.
        claimedAt.try_emplace(lease->messageId, Clocked::now());
      }
    }
    co_return answer;
  }

  // Keyed by message id and read by IngressRun::measure. The times come from the same steady clock
  // as the send time, so the two can be subtracted.
  std::map<std::string, Clocked::time_point> claimedAt;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

// The organization, its member and its project, as the backend's own callables leave them.
void seedIngressWorkspace(EmbeddedBackendServer& server) {
  // Writes straight through the server's document store, so no client has to be signed in yet.
  // Each call is a commit of its own and overwrites the whole document.
  const auto seed = [&server](const std::string& path, const Value& data) {
    server.documents()->commitTrusted({DocumentWrite{.kind = DocumentWrite::Kind::Set,
                                                     .document = DocumentReference(path),
                                                     .mode = SetMode::Overwrite,
                                                     .data = documentDataFromValue(data),
                                                     .updates = {}}},
                                      {}, {});
  };
  const std::string organization = std::string("ostrel/v2/organizations/") + kIngressOrganization;
  seed(organization, Value{{"id", kIngressOrganization}, {"name", "Org"}});
  // The membership is stored under the account's id, with the status "active".
  seed(organization + "/members/" + kIngressAccount, Value{{"accountId", kIngressAccount},
                                                           {"organizationId", kIngressOrganization},
                                                           {"status", "active"}});
  seed(organization + "/projects/" + kIngressProject,
       Value{{"id", kIngressProject}, {"name", "Project"}});
}

// All three figures are in milliseconds, as IngressRun::measure returns them.
struct IngressFigures {
  double median = 0;
  double p90 = 0;
  double worst = 0;
};

// Takes the samples by value because it sorts them. There must be at least one: size() - 1 and
// back() have no meaning on an empty list, and runIngressBench ensures this by running at least
// one round.
IngressFigures ingressFigures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // Picks a sample by truncated rank, without interpolation. With 20 samples, 0.5 gives index 10
  // (the eleventh smallest) and 0.9 gives index 18; the min would keep a `q` of 1 inside the list.
  const auto at = [&samples](double q) {
    return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
  };
  return IngressFigures{at(0.5), at(0.9), samples.back()};
}

// One host and one sending client over the same backend; `connect` makes a signed-in client.
class IngressRun {
 public:
  // Calls `connect` twice, so host and sender are separate signed-in clients and a message has to
  // pass through the backend to get from one to the other.
  IngressRun(std::function<std::shared_ptr<Backend>()> connect, fs::path cache)
      : m_host(connect()), m_sender(connect()) {
    m_claims = std::make_shared<IngressClaimClock>(m_host->services().functions);
    // A copy of the host's services with only the callables replaced. The conversation gateway
    // made over it has its claims timed, while enrolment and registration below use the host's own
    // callables.
    Backend::Services services = m_host->services();
    services.functions = m_claims;
    const auto recorded = std::make_shared<Backend>(std::move(services));
    const auto telemetry = std::make_shared<RivuReadTelemetry>(m_clock, [](const std::string&) {});
    const auto foundation = RivuFoundationGatewayImpl::create(m_host, m_clock, telemetry);

    // Enrolment leaves the installation id and its proof in this store, and the launch identity
    // below dereferences both, so enrolment has to finish first.
    const auto store = std::make_shared<bench::MemoryInstallIdentityStore>();
    RivuHostGatewayImpl hosts(m_host->services().functions, store,
                              [](const char*) { return std::optional<std::string>(); });
    ingressAwait(hosts.enrollCurrentInstallation(), "enrol the host");
    // Joins the enrolled installation to a launch id made afresh for this run.
    RivuHostLaunchIdentity launch(*store->installId, RivuIdentifierGenerator::uuidV4(),
                                  *store->proof);
    RivuHostRegistrationDetails details;
    details.displayName = "bench-host";
    // The same provider name as the stub client given to the scheduler and the provider each
    // message requests; the three have to be changed together.
    details.capabilities.healthyAgentBackends = {"codex"};
    ingressAwait(hosts.registerHost(launch, details), "register the host");
    // Set only after the registration has succeeded; the scheduler reads it through its
    // launchIdentity callback.
    m_identity = launch;

    // Both runs pass the same folder, which is also the one runIngressBench names in the
    // environment; for the second run it may exist already, which create_directories accepts.
    fs::create_directories(cache);
    // Its conversation gateway goes over `recorded`, which is what brings the claims past the
    // claim clock. The launchIdentity callback holds `this`, so the scheduler has to be disposed
    // while this object still exists.
    m_scheduler = FoundationConversationScheduler::create(
        FoundationConversationSchedulerSetup{
            .hostAccountId = kIngressAccount,
            .clients = {std::make_shared<test::StubAgentClient>("codex")},
            .source = {.repositoryAttachments =
                           std::make_shared<RivuRepositoryAttachmentsImpl>(m_runner),
                       .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
                       .orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(
                           *m_runner, m_clock, RivuRepositoryIntegrationLock()),
                       .runner = m_runner,
                       .foundation = foundation},
            .contextCache = std::make_shared<FoundationConversationContextCache>(foundation),
            .foundation = foundation,
            .conversations = std::make_shared<RivuProjectConversationGatewayImpl>(
                recorded, std::make_shared<RivuProjectConversationRegistries>(m_clock, telemetry)),
            .claimPermission = [] { return true; },
            .launchIdentity = [this] { return m_identity; },
            .settings = [] { return RivuWorkspaceSettings{}; }},
        m_clock, m_log);
    // The sender gets registries of its own, so it shares no conversation registry with the host's
    // gateway.
    m_senderGateway = std::make_shared<RivuProjectConversationGatewayImpl>(
        m_sender, std::make_shared<RivuProjectConversationRegistries>(m_clock, telemetry));
    // Started last, when the identity is registered and both gateways exist.
    m_scheduler->start();
  }
  // Waits for the scheduler to wind down before the members it uses are destroyed. Exceptions are
  // swallowed because one leaving a destructor would end the process, and with it lose the error
  // that may already be on its way to main.
  ~IngressRun() {
    try {
      ingressAwait(m_scheduler->dispose(), "dispose the scheduler");
    } catch (...) {
    }
  }

  // Milliseconds from the send to the host's lease, one sample a round.
  std::vector<double> measure(int rounds) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
      // The id has to be new in each round, since the claim times are looked up by it; a repeated
      // id would find the earlier round's claim. The second run may start from "bench-0" again
      // because it has its own backend and claim clock.
      const std::string messageId = "bench-" + std::to_string(round);
      RivuProjectConversationSendRequest sending;
      sending.organizationId = kIngressOrganization;
      sending.projectId = kIngressProject;
      sending.conversationId = "project";
      sending.body = "Round " + std::to_string(round);
      sending.messageId = messageId;
      sending.requestedProvider = "codex";
      // Taken before sendMessage, so the sender's local work counts as part of the way.
      const auto sent = Clocked::now();
      const RivuProjectConversationSendMutation mutation = m_senderGateway->sendMessage(sending);
      // Only waits for the entry to appear. The sample uses the time stored with the claim, so the
      // delay until this loop notices it adds nothing to the figure.
      ingressSpinUntil([&] { return m_claims->claimedAt.contains(messageId); }, "the claim");
      samples.push_back(
          std::chrono::duration<double, std::milli>(m_claims->claimedAt.at(messageId) - sent)
              .count());
      // The claimed turn ends (no repository) before the next round.
      ingressSpinUntil(
          [&] { return mutation.persisted.isDone() && !m_scheduler->isClaimingOrRunning(); },
          "the turn to end");
    }
    return samples;
  }

 private:
  // The order of these members matters: the log, the process table and the runner are built from
  // the clock, and the scheduler comes after all of them, so it is destroyed before them.
  SystemClock m_clock;
  DebugLog m_log{m_clock, std::make_shared<MemoryLogSink>()};
  PsProcessTable m_processTable{m_clock};
  std::shared_ptr<RivuProcessCommandRunner> m_runner =
      std::make_shared<RivuProcessCommandRunner>(m_clock, m_processTable);
  std::shared_ptr<Backend> m_host;
  std::shared_ptr<Backend> m_sender;
  std::shared_ptr<IngressClaimClock> m_claims;
  // Empty until the constructor has registered the host.
  std::optional<RivuHostLaunchIdentity> m_identity;
  std::shared_ptr<FoundationConversationScheduler> m_scheduler;
  std::shared_ptr<RivuProjectConversationGatewayImpl> m_senderGateway;
};

// The name is padded to 28 columns so that the lines of the two runs stand under each other.
void reportIngress(const char* over, const std::vector<double>& samples) {
  const IngressFigures figures = ingressFigures(samples);
  std::printf("%-28s rounds %zu  median %.1f ms  p90 %.1f ms  worst %.1f ms\n", over,
              samples.size(), figures.median, figures.p90, figures.worst);
}

int runIngressBench(int argc, char** argv) {
  int rounds = 20;
  fs::path folder = fs::current_path() / "conversation-ingress-bench";
  // Reads the arguments in pairs of flag and value. An unknown flag is skipped with its value, and
  // a last flag without a value is ignored: for "--rounds" alone argc is 2 and the loop never
  // runs.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // atoi gives 0 for text that is no number, which max turns into one round; "--rounds abc" thus
    // runs once, and the figures always have a sample.
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--folder") folder = argv[i + 1];
  }
  // Deletes whatever the folder holds, and the end of the run deletes it again, so --folder must
  // name one that belongs to the bench alone.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The host's caches and runtime files stay inside the bench's folder.
  const std::string home = (folder / "home").string();
  // These are set, replacing values already present, before the first server or scheduler is made,
  // so that code reading them from then on gets the bench's folder.
  setenv("HOME", home.c_str(), 1);
  setenv("TREVIX_RIVU_CACHE_DIRECTORY", (folder / "cache").c_str(), 1);
  setenv("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", (folder / "runtime").c_str(), 1);
  setenv("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (folder / "support").c_str(), 1);

  SystemClock clock;
  {
    // Opened in this process with a default configuration that names no data folder. It is
    // declared before the run, so the scheduler is disposed while the server still exists.
    const std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
    seedIngressWorkspace(*server);
    EmbeddedClientOptions options;
    options.identity.projectId = "trevix-rivu-bench";
    // The constructor calls this function twice, each time for a new connection with a token of
    // its own. Sign-in is awaited before the client is returned, so the gateways start out signed
    // in.
    IngressRun run(
        [&] {
          auto backend = connectEmbeddedBackend(server, clock, options);
          ingressAwait(backend->authentication().signInWithCustomToken(
                           server->auth()->createCustomToken(kIngressAccount)),
                       "sign in");
          return backend;
        },
        folder / "cache");
    reportIngress("embedded backend", run.measure(rounds));
  }
  {
    const fs::path data = folder / "backend";
    // The program runs in a process of its own, so its auth server can't be asked for tokens as in
    // the first run; they are made here with the signer that belongs to the prepared folder.
    const AuthTokenSigner signer = test::prepareDataFolder(data);
    {
      EmbeddedBackendConfiguration configuration;
      configuration.dataFolder = data;
      // Seeds the data on disk from this process. The block ends, and releases this server, before
      // the program is started on the same folder.
      const std::shared_ptr<EmbeddedBackendServer> seeding =
          EmbeddedBackendServer::open(configuration, clock);
      seedIngressWorkspace(*seeding);
    }
    // Port 0 lets the system pick a free port, so the bench can't collide with a server already
    // running; the real address is read from the program afterwards.
    test::Program server(
        TREVIX_BACKEND_PROGRAM,
        QStringList{QStringLiteral("--data"), QString::fromStdString(data.string()),
                    QStringLiteral("--port"), QStringLiteral("0")});
    const auto url = test::listeningUrl(server);
    if (!url) throw std::runtime_error("the server did not start: " + server.errors());
    // Declared after the program, so the scheduler is disposed while the server still answers.
    IngressRun run(
        [&] {
          auto backend = connectRemoteBackend(*url, clock);
          ingressAwait(backend->authentication().signInWithCustomToken(
                           test::customToken(signer, kIngressAccount)),
                       "sign in");
          return backend;
        },
        folder / "cache");
    reportIngress("loopback trevix-backend", run.measure(rounds));
  }
  // Not reached when a step throws. The folder then stays on disk until the next run clears it at
  // its start.
  fs::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Declared after the application and outside the try block, so its destructor runs while the
  // application still exists, on success as well as on failure.
  const trevix::bench::FinishPendingWorkAtExit finishing;
  try {
    return trevix::runIngressBench(argc, argv);
  } catch (const std::exception& error) {
    // Timeouts and failed steps end here and give exit code 1.
    std::fprintf(stderr, "conversation ingress bench failed: %s\n", error.what());
    return 1;
  }
}

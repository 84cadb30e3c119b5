/*
 * Checks how the host coordinator reports its state to the backend: what a heartbeat carries, when
 * one is sent, and what overlapping, refused or overdue reports do to the host's readiness for
 * work. The fixture runs a coordinator over an embedded backend, with a gate in front of the host
 * gateway's calls that records heartbeats and can hold or refuse them. SetUp switches hosting off;
 * each test then calls registerHost before it counts anything. The test clock decides the age of a
 * report, but the agent programs are real processes, so waits that depend on them spin in real
 * time.
 */
#include "agents/host/agent_host_coordinator.h"

#include "agents/host/host_capabilities.h"
#include "backend/api/callable_error.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/hosts.h"
#include "gateway/host/rivu_host_presence_publisher.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace trevix {
namespace host_state_reports_test {

using namespace std::chrono_literals;
using test::runTask;

// Passes every call on to the backend, except that heartbeats may be held until released or be
// refused once.
class HeartbeatGate final : public CallableFunctions {
 public:
  explicit HeartbeatGate(std::shared_ptr<CallableFunctions> target) : m_target(std::move(target)) {}

  using CallableFunctions::call;
  // A heartbeat is recorded before it is refused or held, so the list counts attempts and not only
  // those that reached the backend.
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    if (name == "heartbeatHost") {
      heartbeats.push_back(payload);
      // The flag is cleared before the throw, so exactly one heartbeat fails and the next passes
      // without the test doing anything.
      if (refuseNext) {
        refuseNext = false;
        throw CallableError("unavailable", "The service is unavailable.");
      }
      if (hold) {
        Completer<> released;
        // The queued copy and the local one share one future: completing the copy in releaseAll
        // resumes the call waiting below.
        held.push_back(released);
        co_await released.future();
      }
    }
    // The local copy keeps the target alive for as long as the call is suspended in it.
    auto target = m_target;
    co_return co_await target->call(std::move(name), std::move(payload), options);
  }

  // Lets every held heartbeat go on, oldest first.
  void releaseAll() {
    // Cleared first, so that a heartbeat sent by a report that resumes during the loop passes
    // straight through and does not join the queue being emptied.
    hold = false;
    while (!held.empty()) {
      // Taken off the queue before it is completed, so the queue is already in order if completing
      // it resumes the waiting call at once.
      const Completer<> next = held.front();
      held.pop_front();
      next.complete();
    }
  }

  bool hold = false;
  bool refuseNext = false;
  std::vector<Value> heartbeats;
  std::deque<Completer<>> held;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

class HostStateReportsTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    // A value from the surrounding environment would change maxConcurrentRuns, which the
    // registration test expects at its default of 10.
    environment.unset(host_capabilities::kSourceWorkersVariable);
    // Codex answers its start and Claude is signed in: both backends probe ready.
    test::writeFile(temp.path() / "codex.json",
                    R"({"appServer": {"rules": [{"method": "initialize",)"
                    R"( "actions": [{"result": {"userAgent": "stand-in"}}]}]}})");
    test::writeFile(temp.path() / "claude.json", "{}");
    environment.set("TREVIX_CODEX_STAND_IN_SCENARIO", (temp.path() / "codex.json").string());
    environment.set("TREVIX_CLAUDE_STAND_IN_SCENARIO", (temp.path() / "claude.json").string());
    AgentHostCoordinator::Services services;
    services.clock = &clock;
    services.log = log;
    services.backend = backend;
    services.conversationRegistries = std::make_shared<RivuProjectConversationRegistries>(
        clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
    services.installIdentityStore = installStore;
    services.processTable = processTable;
    services.runner = runner;
    services.codex.executable = TREVIX_CODEX_STAND_IN;
    services.codex.remoteServerUrl = "";
    services.codex.temporaryFolder = temp.path().string();
    services.claude.executable = TREVIX_CLAUDE_STAND_IN;
    services.claude.temporaryFolder = temp.path().string();
    services.hostName = [] { return std::string("build-host"); };
    services.osVersion = [] { return std::optional<std::string>("Linux 6.1"); };
    services.buildSlotFolder = temp.path() / "slot";
    // Has to come before `services` is moved into the coordinator below, after which its fields
    // can no longer be relied on.
    std::filesystem::create_directories(services.buildSlotFolder);
    coordinator = AgentHostCoordinator::create(kAccount, foundation, hosts, nullptr, nullptr,
                                               nullptr, nullptr, std::move(services));
    // As the account bindings do at once.
    runTask(coordinator->setHostingEnabled(false));
  }
  void TearDown() override {
    // A heartbeat still held would leave its report suspended for good, so the gate is opened
    // before the coordinator is disposed.
    gate->releaseAll();
    if (coordinator && !coordinator->isDisposed()) coordinator->dispose();
    // Disposal ends the agent programs in real time; the coordinator goes once it is done.
    const std::weak_ptr<AgentHostCoordinator> disposing = coordinator;
    coordinator.reset();
    // The weak pointer expires when the last reference is gone, including those held by work still
    // running, so the base TearDown does not start under a live coordinator.
    test::spinUntil([&disposing] { return disposing.expired(); });
    HostGatewayTest::TearDown();
  }

  // Handling one event can post another, so a single flush need not carry a report to its end.
  // Eight rounds is a fixed allowance, not a condition that is waited for.
  void settle() {
    for (int round = 0; round < 8; ++round) flushEvents();
  }
  void registerHost() {
    runTask(coordinator->setHostingEnabled(true));
    settle();
    ASSERT_TRUE(coordinator->isRegistered()) << coordinator->currentHostError().value_or("");
    // Drops the heartbeats of the registration itself, so the tests count from zero.
    gate->heartbeats.clear();
  }
  // Launched and not waited for: while the gate holds heartbeats the report cannot finish, and
  // this must still return to the test.
  void report() {
    launch(coordinator->reportHostState(), "refresh this Mac host");
    settle();
  }
  std::string hostId() const { return *installStore->installId; }
  Value storedHost() { return stored(contract::accountDevicePath(kAccount, hostId())); }
  // The capabilities each heartbeat carried; null for none.
  std::vector<Value> sentCapabilities() const {
    // Entry i belongs to heartbeat i, since a heartbeat without capabilities still adds a null.
    std::vector<Value> sent;
    for (const auto& payload : gate->heartbeats)
      sent.push_back(payload.value("capabilities", Value()));
    return sent;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  // Members are initialised in the order they are declared, and later ones use earlier ones:
  // `hosts` takes the gate, `log` the sink, and `runner` dereferences the process table. Keep that
  // order when adding or moving a member.
  std::shared_ptr<HeartbeatGate> gate = std::make_shared<HeartbeatGate>(recorded);
  std::shared_ptr<RivuHostGatewayImpl> hosts =
      std::make_shared<RivuHostGatewayImpl>(gate, installStore, noEnvironment());
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<ProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  std::shared_ptr<AgentHostCoordinator> coordinator;
};

TEST_F(HostStateReportsTest, RegistrationReportsThisPlatformAndEveryCapability) {
  registerHost();

  const Value host = storedHost();
  EXPECT_EQ(host["platform"], std::string(RivuHosts::hostPlatform()));
  EXPECT_EQ(host["deviceFamily"], std::string(RivuHosts::hostDeviceFamily()));
#ifndef Q_OS_MACOS
  // The values above come from the same RivuHosts functions the expectation calls, so this literal
  // pins the name independently.
  EXPECT_EQ(host["platform"], "linux");
#endif
  const Value& capabilities = host["capabilities"];
  EXPECT_EQ(capabilities["hostId"], hostId());
  EXPECT_EQ(capabilities["accountId"], kAccount);
  // Compares the number of keys only, not the keys themselves.
  EXPECT_EQ(capabilities["capabilityKeys"].size(), host_capabilities::kCapabilityKeys.size());
  EXPECT_EQ(capabilities["previewAdapterKeys"], Value::array({"flutter", "flutterWeb", "web"}));
  EXPECT_EQ(capabilities["linkedAgentBackends"], Value::array({"codex", "claude"}));
  EXPECT_EQ(capabilities["healthyAgentBackends"], Value::array({"codex", "claude"}));
  EXPECT_EQ(capabilities["enabledAgentBackends"], Value::array({"codex", "claude"}));
  EXPECT_EQ(capabilities["canExecuteRuns"], true);
  EXPECT_EQ(capabilities["canHostPreviews"], true);
  EXPECT_EQ(capabilities["maxConcurrentRuns"], 10);
  EXPECT_TRUE(coordinator->canDispatchTickets());
}

// Three reports with one change between them: the first carries none, the second carries the new
// limit of 3, and the third, with the same limit, carries none again.
TEST_F(HostStateReportsTest, CapabilitiesTravelOnlyWhenTheirFingerprintChanged) {
  registerHost();
  gate->heartbeats.clear();

  clock.advance(5min);  // a later time of update alone changes nothing the backend holds
  report();
  environment.set(host_capabilities::kSourceWorkersVariable, "3");
  report();
  report();

  const std::vector<Value> sent = sentCapabilities();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].is_null());
  ASSERT_TRUE(sent[1].is_object());
  EXPECT_EQ(sent[1]["maxConcurrentRuns"], 3);
  EXPECT_TRUE(sent[2].is_null());
  // The last heartbeat had no capabilities, and the stored ones are still there: leaving them out
  // means unchanged, not removed.
  EXPECT_EQ(storedHost()["capabilities"]["maxConcurrentRuns"], 3);
  EXPECT_TRUE(coordinator->canDispatchTickets());
}

// The first report waits in the gate and the other three only leave a request behind. After the
// release that makes two heartbeats, not four.
TEST_F(HostStateReportsTest, RequestsWhileAReportRunsCollapseIntoOneFurtherReport) {
  registerHost();
  gate->heartbeats.clear();
  gate->hold = true;

  report();
  report();
  report();
  report();
  ASSERT_EQ(gate->heartbeats.size(), 1u);
  gate->releaseAll();
  settle();

  EXPECT_EQ(gate->heartbeats.size(), 2u);
}

// The limit is inclusive. At 119 s a new request only waits its turn and the count stays 1; at
// exactly 120 s the held report counts as abandoned and a new request sends its own heartbeat,
// making 2.
TEST_F(HostStateReportsTest, AReportOlderThan120SecondsNoLongerBlocks) {
  registerHost();
  gate->heartbeats.clear();
  gate->hold = true;

  report();
  clock.advance(119s);
  EXPECT_FALSE(coordinator->reportIsAbandoned());
  report();
  EXPECT_EQ(gate->heartbeats.size(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(coordinator->reportIsAbandoned());
  report();
  EXPECT_EQ(gate->heartbeats.size(), 2u);

  gate->releaseAll();
  settle();
  // The pending request of the blocked second ask is served once the reports have ended.
  EXPECT_EQ(gate->heartbeats.size(), 3u);
}

TEST_F(HostStateReportsTest, AFailedReportLeavesAHostErrorUntilTheNextOneSucceeds) {
  registerHost();
  gate->refuseNext = true;

  report();
  ASSERT_TRUE(coordinator->currentHostError());
  EXPECT_THAT(*coordinator->currentHostError(), ::testing::HasSubstr("unavailable"));
  // A failed report also stops the host from claiming runs, so the error is more than a message.
  EXPECT_FALSE(coordinator->canClaimRuns());
  EXPECT_THAT(
      sink->lines(),
      ::testing::Contains(::testing::HasSubstr("Trevix Rivu could not refresh this Mac host: ")));

  report();
  EXPECT_FALSE(coordinator->currentHostError());
}

TEST_F(HostStateReportsTest, ARepositoryRefreshSendsEverythingAndItsOwnFollowingReportPublishesIt) {
  registerHost();
  gate->heartbeats.clear();

  environment.set(host_capabilities::kSourceWorkersVariable, "5");
  launch(coordinator->refreshRepositoryCapabilities(), "publish repository capabilities");
  // The resolution probes both agent programs, which answer in real time.
  ASSERT_TRUE(test::spinUntil([this] { return gate->heartbeats.size() >= 2; }));
  settle();
  // The refresh's capabilities are recorded as accepted only by a report that carries them once
  // more. Reports go on events only, so the refresh asks for that report itself: a new project's
  // tickets are dispatched without waiting for some later event.
  EXPECT_TRUE(coordinator->canDispatchTickets());
  std::vector<Value> sent = sentCapabilities();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].is_object());
  EXPECT_EQ(sent[0]["maxConcurrentRuns"], 5);
  ASSERT_TRUE(sent[1].is_object());
  EXPECT_EQ(sent[1]["maxConcurrentRuns"], 5);

  // Once published, a refresh that finds the same capabilities asks for no further report.
  launch(coordinator->refreshRepositoryCapabilities(), "publish repository capabilities");
  // The refresh itself sends its capabilities even when nothing changed, which is the third
  // heartbeat.
  ASSERT_TRUE(test::spinUntil([this] { return gate->heartbeats.size() >= 3; }));
  settle();
  report();
  sent = sentCapabilities();
  // Two from the first refresh, one from the second and one from the explicit report. Had the
  // second refresh asked for a report of its own, there would be five.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[2].is_object());
  EXPECT_TRUE(sent[3].is_null());
  EXPECT_TRUE(coordinator->canDispatchTickets());
}

TEST_F(HostStateReportsTest, AReconnectionRepublishesTheFullCapabilities) {
  registerHost();
  gate->heartbeats.clear();
  // A cast to a reference throws if the backend's database is of another type, so the test fails
  // here and not on a null pointer later.
  auto& realtime = dynamic_cast<EmbeddedRealtimeDatabase&>(backend->realtime());
  const std::string entryPath = RivuHostPresencePublisher::entryPath(kAccount, hostId());
  EXPECT_EQ(storedRealtime(entryPath)["online"], true);
  EXPECT_TRUE(gate->heartbeats.empty());  // the first connection sends nothing

  realtime.setOnline(false);
  // The loss has to be noticed before the connection returns, or there would be no reconnection to
  // react to.
  settle();
  realtime.setOnline(true);
  settle();

  const std::vector<Value> sent = sentCapabilities();
  // Nothing about the host changed while it was offline, so an ordinary report would have left the
  // capabilities out; the reconnection sends them in full regardless.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is_object());
  EXPECT_EQ(sent[0]["hostId"], hostId());
  EXPECT_EQ(storedRealtime(entryPath)["online"], true);
  EXPECT_TRUE(coordinator->canDispatchTickets());
}

}  // namespace host_state_reports_test
}  // namespace trevix

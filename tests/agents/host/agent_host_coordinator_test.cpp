// The host side of one account on the embedded backend: registration through the real host
// callables, the schedulers it makes, the folder worker, the hosting switch on virtual time, the
// retirement of a replaced session and the quit handshake over the lifecycle channel.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/agent_host_coordinator_fixture.h"
#include "agents/host/build_revision.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runs/hosted_ticket_fixture.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_host_folder_gateway_impl.h"
#include "gateway/source/rivu_host_folder_worker.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "support/engine_window_stand_in.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace agent_host_coordinator_test {

using ::testing::HasSubstr;

// The fixture has already switched hosting off once and emptied the recorded calls, so whatever is
// counted here comes from the switch to on. The first registration is what creates the schedulers,
// which is why there are none before it.
TEST_F(AgentHostCoordinatorTest, SwitchingHostingOnRegistersThisLaunchAndMakesTheSchedulersOnce) {
  EXPECT_FALSE(coordinator->hostingIsOn());
  EXPECT_FALSE(coordinator->runs());
  runTask(coordinator->setHostingEnabled(true));

  ASSERT_TRUE(coordinator->launchIdentity());
  EXPECT_FALSE(coordinator->currentHostError());
  const std::vector<Value> registrations = calls("registerHost");
  ASSERT_EQ(registrations.size(), 1u);
  // The expected values are the ones the fixture scripts: the host name callback returns
  // "build-mac", and ScriptedVersion reports version 1.4.0, build 140, channel beta.
  const Value& sent = registrations[0];
  EXPECT_EQ(sent.value("displayName", ""), "build-mac");
  EXPECT_EQ(sent.value("appVersion", ""), "1.4.0");
  EXPECT_EQ(sent.value("appBuildNumber", ""), "140");
  EXPECT_EQ(sent.value("updateChannel", ""), "beta");
  EXPECT_EQ(sent.value("platform", ""), "linux");
  // The default is the opposite of the expected value, so a payload without this key fails the
  // check instead of passing by accident.
  EXPECT_EQ(sent.value("sessionEligible", false), true);

  // These pointers are kept so that the second switch below can be compared by identity. A
  // scheduler made anew would be a different object even if it were in the same state.
  const auto runs = coordinator->runs();
  const auto conversations = coordinator->conversations();
  const auto mainChat = coordinator->mainChat();
  ASSERT_TRUE(runs && conversations && mainChat);
  ASSERT_TRUE(coordinator->folderWorker());
  EXPECT_TRUE(coordinator->folderWorker()->isListening());
  EXPECT_EQ(previews->started,
            std::vector<std::string>{coordinator->launchIdentity()->sessionId()});
  // The lane cleanups left for this host are looked for: review discards, then completed lanes.
  ASSERT_TRUE(test::spinUntil([&] { return !calls("claimCompletedTicketLaneCleanup").empty(); }));
  // The discard claim goes out before the completed lane claim that was just waited for, so no
  // further wait is needed. Its key joins the session id and a counter that starts at 0, which
  // ties the request to this launch.
  ASSERT_EQ(calls("claimTicketReviewDiscardCleanup").size(), 1u);
  EXPECT_EQ(calls("claimTicketReviewDiscardCleanup")[0].value("idempotencyKey", ""),
            "ticket-discard-drain:" + coordinator->launchIdentity()->sessionId() + ":0");
  ASSERT_EQ(coordinator->clients().size(), 2u);
  EXPECT_EQ(coordinator->clients()[0]->backend(), "codex");
  EXPECT_EQ(coordinator->clients()[1]->backend(), "claude");

  // On again: nothing is sent. ensureStarted keeps what exists.
  recorded->calls.clear();
  // Hosting is already on, so neither this switch nor ensureStarted may register again, send a
  // heartbeat or replace a scheduler. The recorder was emptied just before, so a single call of
  // any name would show up.
  runTask(coordinator->setHostingEnabled(true));
  coordinator->ensureStarted();
  EXPECT_TRUE(recorded->calls.empty());
  EXPECT_EQ(coordinator->runs(), runs);
  EXPECT_EQ(coordinator->conversations(), conversations);
  EXPECT_EQ(coordinator->mainChat(), mainChat);
}

// The dispatch gate opens once the backend accepted what this host offers, and every one of the
// closing conditions shuts it (and the claim gate with it).
TEST_F(AgentHostCoordinatorTest, TheGatesCloseWhileIneligiblePausedOrSwitchedOff) {
  runTask(coordinator->setHostingEnabled(true));
  // The switch can return before the host state report it started has finished. The dispatch gate
  // depends on that report being accepted, so the loop is flushed before each look at the gates.
  settle();
  EXPECT_TRUE(coordinator->canDispatchTickets());

  runTask(coordinator->setHostSessionEligibility(false, "update-pending"));
  settle();
  EXPECT_FALSE(coordinator->canDispatchTickets());
  EXPECT_FALSE(coordinator->canClaimRuns());
  EXPECT_EQ(coordinator->ineligibilityReasonSent(), "update-pending");
  // The reason is passed again although the session is now eligible. It must be dropped then: the
  // reason last sent is empty, not "update-pending".
  runTask(coordinator->setHostSessionEligibility(true, "update-pending"));
  settle();
  EXPECT_TRUE(coordinator->canDispatchTickets());
  EXPECT_EQ(coordinator->ineligibilityReasonSent(), std::nullopt);

  runTask(coordinator->setQueueClaimingPaused(true));
  settle();
  EXPECT_FALSE(coordinator->canDispatchTickets());
  runTask(coordinator->setQueueClaimingPaused(false));
  settle();
  EXPECT_TRUE(coordinator->canDispatchTickets());

  runTask(coordinator->setHostingEnabled(false));
  settle();
  EXPECT_FALSE(coordinator->canDispatchTickets());
  EXPECT_FALSE(coordinator->eligibilitySent());
  // Switching off sends its own reason, so the backend can tell a host whose hosting is off from
  // one that is ineligible for another cause such as a pending update.
  EXPECT_EQ(coordinator->ineligibilityReasonSent(), "client-mode");
}

// A version that cannot be read must not keep the host from registering. A read that throws and a
// read that returns nothing have to lead to the same payload: null version, null build and the
// stable channel.
TEST_F(AgentHostCoordinatorTest, AnUnreadableVersionRegistersWithoutVersionOnTheStableChannel) {
  struct Case {
    const char* name;
    bool fails;
    bool absent;
  };
  for (const Case& c : {Case{"read fails", true, false}, Case{"unknown", false, true}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a coordinator that has never registered, because a launch that already
    // exists would only be resumed with a heartbeat. The scripted version is shared by the old and
    // the new coordinator, so changing it here takes effect at the next registration.
    coordinator->dispose();
    version->fails = c.fails;
    if (c.absent) version->version.reset();
    coordinator = makeCoordinator();
    runTask(coordinator->setHostingEnabled(false));
    recorded->calls.clear();
    runTask(coordinator->setHostingEnabled(true));
    const std::vector<Value> registrations = calls("registerHost");
    ASSERT_EQ(registrations.size(), 1u);
    // The default "absent" tells a key that was left out from one sent as null. The host must send
    // the key with an explicit null, so a missing key fails here.
    EXPECT_EQ(registrations[0].value("appVersion", Value("absent")), Value(nullptr));
    EXPECT_EQ(registrations[0].value("appBuildNumber", Value("absent")), Value(nullptr));
    EXPECT_EQ(registrations[0].value("updateChannel", ""), "stable");
  }
}

TEST_F(AgentHostCoordinatorTest, AFailedRegistrationLeavesHostingOffAndTheNextSwitchTriesAnew) {
  // Without a signed-in user the backend refuses the registration as unauthenticated. The failure
  // has to reach the caller of the switch and also leave the coordinator closed: no launch, no
  // schedulers, claiming paused and the error kept for display.
  runTask(backend->authentication().signOut());
  EXPECT_THAT(coordinator->setHostingEnabled(true), test::FailsWithCode("unauthenticated"));
  EXPECT_FALSE(coordinator->hostingIsOn());
  EXPECT_FALSE(coordinator->launchIdentity());
  EXPECT_TRUE(coordinator->currentHostError());
  EXPECT_TRUE(coordinator->isQueueClaimingPaused());
  EXPECT_FALSE(coordinator->canClaimRuns());
  EXPECT_FALSE(coordinator->canDispatchTickets());
  EXPECT_FALSE(coordinator->runs());
  EXPECT_TRUE(logged("Trevix Rivu could not register this Mac host: "));

  // Nothing of the failed attempt may stick. With the account signed in again the same coordinator
  // registers, clears the kept error, resumes claiming and only now makes its schedulers.
  signIn(kAccount);
  runTask(coordinator->setHostingEnabled(true));
  ASSERT_TRUE(coordinator->launchIdentity());
  EXPECT_FALSE(coordinator->currentHostError());
  EXPECT_FALSE(coordinator->isQueueClaimingPaused());
  EXPECT_TRUE(coordinator->runs());
}

TEST_F(AgentHostCoordinatorTest, SwitchingOffReportsClientModeAndStopsTheFolderWorker) {
  runTask(coordinator->setHostingEnabled(true));
  settle();
  // This is a copy, not a reference, so the session id can still be compared after hosting has
  // gone off and on again.
  const RivuHostLaunchIdentity launch = *coordinator->launchIdentity();
  // Holding the worker lets the test see it disposed after the coordinator has let go of it. It
  // also keeps its address taken, so the comparison with the fresh worker at the end cannot be
  // fooled by reused memory.
  const std::shared_ptr<RivuHostFolderWorker> worker = coordinator->folderWorker();
  recorded->calls.clear();
  // The switch to off in the fixture may already have stopped the previews, so only the difference
  // is checked.
  const int stopsBefore = previews->stops;

  runTask(coordinator->setHostingEnabled(false));
  EXPECT_FALSE(coordinator->hostingIsOn());
  EXPECT_TRUE(coordinator->isQueueClaimingPaused());
  EXPECT_FALSE(coordinator->canClaimRuns());
  const std::vector<Value> heartbeats = calls("heartbeatHost");
  ASSERT_EQ(heartbeats.size(), 1u);
  // The default is true here, so a heartbeat that omits the key does not count as reporting
  // ineligibility.
  EXPECT_EQ(heartbeats[0].value("sessionEligible", true), false);
  EXPECT_EQ(heartbeats[0].value("sessionIneligibilityReason", ""), "client-mode");
  EXPECT_FALSE(heartbeats[0].contains("capabilities"));
  EXPECT_TRUE(worker->isDisposed());
  EXPECT_FALSE(coordinator->folderWorker());
  EXPECT_EQ(previews->stops, stopsBefore + 1);

  // Back on: a heartbeat with this session's eligibility, claiming resumed, a fresh worker.
  recorded->calls.clear();
  runTask(coordinator->setHostingEnabled(true));
  // Hosting off keeps the launch. Switching on again therefore resumes the same session with one
  // heartbeat and no second registerHost call.
  EXPECT_EQ(coordinator->launchIdentity()->sessionId(), launch.sessionId());
  const std::vector<Value> resumed = calls("heartbeatHost");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].value("sessionEligible", false), true);
  EXPECT_TRUE(calls("registerHost").empty());
  EXPECT_FALSE(coordinator->isQueueClaimingPaused());
  ASSERT_TRUE(coordinator->folderWorker());
  EXPECT_NE(coordinator->folderWorker(), worker);
}

// A registration that never ends counts as a claim in flight: the switch polls every 100 ms and
// gives up 30 s after it began, with hosting on again.
TEST_F(AgentHostCoordinatorTest, AClaimStillInFlightAfterThirtySecondsRollsHostingBackOn) {
  // An engaged completer makes every version read wait for it, which holds the registration open
  // in the middle. The read counter goes up before that wait, so a count of 1 means the
  // registration has reached the open read.
  version->pending.emplace();
  Future<> switchedOn = toFuture(coordinator->setHostingEnabled(true));
  ASSERT_TRUE(test::spinUntil([&] { return version->reads == 1; }));

  Future<> switchedOff = toFuture(coordinator->setHostingEnabled(false));
  // 299 polls of 100 ms make 29.9 s, just short of the limit, so the switch must still be waiting.
  // The 300th poll below reaches 30 s and ends it. The events are flushed after each step so that
  // the coordinator can set its next timer before the clock moves again.
  for (int step = 0; step < 299; ++step) {
    advance(AgentHostCoordinator::kSwitchOffPoll);
    flushEvents();
  }
  EXPECT_FALSE(switchedOff.isDone());
  advance(AgentHostCoordinator::kSwitchOffPoll);
  ASSERT_TRUE(test::spinUntil([&] { return switchedOff.isDone(); }));
  ASSERT_TRUE(switchedOff.hasError());
  try {
    std::rethrow_exception(switchedOff.error());
  } catch (const TimedOut& timedOut) {
    EXPECT_EQ(timedOut.message(), "This Mac is still accepting work.");
  }
  // Giving up must undo what the switch had already done. Hosting is on again and claiming is no
  // longer paused, so the host goes on as before the attempt.
  EXPECT_TRUE(coordinator->hostingIsOn());
  EXPECT_FALSE(coordinator->isQueueClaimingPaused());

  // The registration that was held open is now let through. It must still finish normally and
  // yield a launch, although a switch to off was tried and abandoned meanwhile.
  version->pending->complete();
  ASSERT_TRUE(test::spinUntil([&] { return switchedOn.isDone(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(coordinator->launchIdentity());
}

TEST_F(AgentHostCoordinatorTest, ANewerLaunchOfThisHostRetiresThisSession) {
  runTask(coordinator->setHostingEnabled(true));
  const RivuHostLaunchIdentity launch = *coordinator->launchIdentity();
  // An error that does not say the session was replaced must answer false and leave the session
  // alone. The registration of a newer launch follows only after this check.
  EXPECT_FALSE(runTask(coordinator->retireReplacedHostSession(
      std::make_exception_ptr(AgentStateError("Something else.")))));

  // The next window registers a new session of the same installation.
  registeredLaunch();
  // The error is taken from a real heartbeat of the old launch instead of being built by hand, so
  // the test also covers that the backend's refusal is one the coordinator recognises. It stays
  // null if the heartbeat is accepted, and the assertion below catches that.
  std::exception_ptr refused;
  try {
    runTask(gateway->heartbeatHost(launch, RivuHostHeartbeat{}));
  } catch (...) {
    refused = std::current_exception();
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(runTask(coordinator->retireReplacedHostSession(refused)));
  EXPECT_FALSE(coordinator->launchIdentity());
  EXPECT_EQ(coordinator->currentHostError(),
            "A newer Trevix Rivu window replaced this one. Continue in the newer window.");
  EXPECT_TRUE(coordinator->isQueueClaimingPaused());
  EXPECT_FALSE(coordinator->canClaimRuns());
  // Retiring also ends the connections to the agents, since the newer window is now the one to do
  // this host's work.
  for (const auto& client : coordinator->clients()) EXPECT_FALSE(client->isConnected());
}

TEST_F(AgentHostCoordinatorTest, AFolderRequestOfTheAccountIsServedThroughTheCoordinatorsWorker) {
  runTask(coordinator->setHostingEnabled(true));
  // This is a second connection to the same embedded server, signed in to the same account, and
  // stands for another device. The listing travels as a request through the backend to the
  // coordinator's worker and back, so the directory is not read by this client itself.
  const std::shared_ptr<Backend> client = connectEmbeddedBackend(server, clock, clientOptions());
  runTask(client->authentication().signInWithCustomToken(customToken(kAccount)));
  const auto folders = std::make_shared<RivuHostFolderGatewayImpl>(
      RivuHostFolderGatewayImpl::Services{client->services().authentication,
                                          client->services().documents,
                                          client->services().functions},
      clock, kOrganization, std::nullopt);
  std::filesystem::create_directories(temp.path() / "projects" / "widgets");

  const RivuHostFolderListing listing =
      runTask(folders->list((temp.path() / "projects").string(), std::nullopt));
  ASSERT_EQ(listing.folders.size(), 1u);
  EXPECT_EQ(listing.folders[0].name, "widgets");
  // No host was named when the gateway was made, so it has to find the coordinator's host by
  // itself.
  EXPECT_EQ(folders->selectedHostId(), coordinator->launchIdentity()->hostId());
}

TEST_F(AgentHostCoordinatorTest, TheLifecycleHandlerPreparesOnceAndRefusesUnknownMethods) {
  const MethodChannel lifecycle(*channels, "velmora/host_lifecycle");
  // Never hosted: nothing serves the channel.
  EXPECT_THAT(lifecycle.invokeMethod("prepareForTermination"),
              test::FailsWithCode("missing_channel_handler"));

  runTask(coordinator->setHostingEnabled(true));
  // The handler exists from the first switch to on. An unknown method now gets an answer from it,
  // with a different code than the missing handler above.
  EXPECT_THAT(lifecycle.invokeMethod("restart"),
              test::FailsWithCode("not_implemented", "Unknown host lifecycle operation."));

  // Both calls are sent before either has ended, so the second arrives during the preparation that
  // the first one started. Both have to be answered true when it is done.
  Future<Value> first = toFuture(lifecycle.invokeMethod("prepareForTermination"));
  Future<Value> second = toFuture(lifecycle.invokeMethod("prepareForTermination"));
  ASSERT_TRUE(
      test::spinUntil([&] { return first.isDone() && second.isDone(); }, std::chrono::seconds(30)));
  EXPECT_EQ(first.result(), Value(true));
  EXPECT_EQ(second.result(), Value(true));
  // Later calls get the same future, not a new preparation, so the teardown cannot run twice.
  EXPECT_TRUE(coordinator->prepareForTermination() == coordinator->prepareForTermination());
  EXPECT_TRUE(coordinator->isQueueClaimingPaused());
  EXPECT_FALSE(coordinator->canClaimRuns());
}

TEST_F(AgentHostCoordinatorTest, DuringASelfUpdateLaunchQuittingOnlyEndsTheAgents) {
  runTask(coordinator->setHostingEnabled(true));
  // This must be set before the preparation begins, because it decides which path the preparation
  // takes: the agents are disconnected and nothing may be logged about closing.
  coordinator->setSelfUpdateLaunch("run-7");
  const Future<> prepared = coordinator->prepareForTermination();
  ASSERT_TRUE(spinUntil([&] { return prepared.isDone(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(prepared.hasError());
  EXPECT_FALSE(logged("while closing"));
  for (const auto& client : coordinator->clients()) EXPECT_FALSE(client->isConnected());
}

// Only an active run of this host's run scheduler may hand the host over; anything else is
// refused before a hold or the pause is touched.
TEST_F(AgentHostCoordinatorTest, AnUpdateOfARunThisHostIsNotWorkingHasNoDeliveryOwner) {
  // The arguments are the path of the job file, the id of the run that asks and the revision to
  // deliver. The job file is never written, so the refusal has to come from the missing run and
  // not from reading the job.
  const auto deliver = [this] {
    return toFuture(coordinator->coordinateHostDelivery(
        (temp.path() / "job.json").string(), "run-7", "0123456789abcdef0123456789abcdef01234567"));
  };
  // The refusal arrives through the future, not as an exception at the call, so the stored error
  // is rethrown to match its code and message.
  const auto expectRefused = [](const Future<>& handOff) {
    ASSERT_TRUE(spinUntil([&] { return handOff.isDone(); }));
    EXPECT_THAT([&] { std::rethrow_exception(handOff.error()); },
                test::ThrowsCode("invalid_state", "The Mac update has no active delivery owner."));
  };
  expectRefused(deliver());  // no run scheduler before the first registration

  runTask(coordinator->setHostingEnabled(true));
  // The pause is compared with its state before the attempt instead of a fixed value, which shows
  // that the refusal left it as it was.
  const bool paused = coordinator->isQueueClaimingPaused();
  expectRefused(coordinator->performHostDelivery((temp.path() / "job.json").string(), "run-7",
                                                 "0123456789abcdef0123456789abcdef01234567"));
  // A hold left behind by a refused hand-off would stop the host from taking work with no delivery
  // to release it, so each place that could carry one is checked.
  EXPECT_FALSE(coordinator->runs()->admissionPaused);
  EXPECT_FALSE(coordinator->mainChat()->deliveryHold());
  EXPECT_EQ(coordinator->isQueueClaimingPaused(), paused);
  EXPECT_FALSE(coordinator->deliveringRunId());
}

TEST_F(AgentHostCoordinatorTest, DisposalTearsTheServicesDownInOrderAndClosesTheAccount) {
  runTask(coordinator->setHostingEnabled(true));
  // The coordinator lets go of its worker and may drop other services while closing, so the ones
  // to be examined are held here first.
  const std::shared_ptr<RivuHostFolderWorker> worker = coordinator->folderWorker();
  const std::shared_ptr<FoundationRunScheduler> runs = coordinator->runs();
  // The call returns before the teardown is complete, as ending the agent programs takes real
  // time. The preview host is disposed late in that order, so it serves as the signal that the
  // services before it are done.
  coordinator->dispose();
  ASSERT_TRUE(test::spinUntil([&] { return previews->disposed; }, std::chrono::seconds(30)));
  EXPECT_TRUE(worker->isDisposed());
  EXPECT_TRUE(runs->isDisposed());
  EXPECT_TRUE(coordinator->conversations()->isDisposed());
  EXPECT_TRUE(coordinator->mainChat()->isDisposed());
  EXPECT_TRUE(coordinator->conversationContext()->isDisposed());
  EXPECT_EQ(previews->shutdowns, 1);
  // A disposed coordinator refuses even a switch to the state it is already in.
  EXPECT_THAT(coordinator->setHostingEnabled(false),
              test::FailsWithCode("agent_state", "This account is closed."));
}

TEST_F(AgentHostCoordinatorTest, AHostLaunchedForAnUpdateProvesItsBuildWhenItRegisters) {
  const std::filesystem::path jobs = temp.path() / "delivery" / "macos-host" / "jobs";
  const std::string revision(buildRevision());
  // A build without a known revision proves nothing: its readiness fails like a stranger's.
  const struct {
    const char* name;
    std::string jobRevision;
    bool proven;
  } cases[] = {
      {"this build", revision.empty() ? "unknown" : revision, !revision.empty()},
      {"another build", "fedcba9876543210fedcba9876543210fedcba98", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ready.json left by the previous case would look like a proof in the next, so the whole
    // folder is cleared first.
    std::filesystem::remove_all(jobs);
    test::writeFile(jobs / "job-1.json",
                    toJson(Value{{"runId", "run-1"},
                                 {"revision", c.jobRevision},
                                 {"readinessPath", (jobs / "ready.json").string()},
                                 {"nonce", "nonce-1"}}));
    // In the first case the coordinator already exists when this is set, so the job is looked up
    // at registration and not when the coordinator is made.
    environment.set("TREVIX_RIVU_DELIVERY_JOB_PATH", (jobs / "job-1.json").string());
    runTask(coordinator->setHostingEnabled(true));
    // A failed proof is logged but does not undo the registration. The launch exists and there is
    // no host error in either case; only the ready file differs.
    ASSERT_TRUE(coordinator->launchIdentity());
    EXPECT_FALSE(coordinator->currentHostError());
    EXPECT_EQ(std::filesystem::exists(jobs / "ready.json"), c.proven);
    if (c.proven) {
      const Value ready = parseJson(test::readFile(jobs / "ready.json"));
      EXPECT_EQ(ready.value("installId", ""), coordinator->launchIdentity()->hostId());
      EXPECT_EQ(ready.value("sessionId", ""), coordinator->launchIdentity()->sessionId());
    } else {
      EXPECT_TRUE(logged("Trevix Rivu host update readiness failed: "));
    }
    coordinator->dispose();
    // The weak pointer expires when the last owner, including the teardown still running, has let
    // go. Waiting for it keeps two coordinators from using the same folders and agent programs at
    // once.
    const std::weak_ptr<AgentHostCoordinator> disposing = coordinator;
    coordinator.reset();
    test::spinUntil([&disposing] { return disposing.expired(); });
    coordinator = makeCoordinator();
    runTask(coordinator->setHostingEnabled(false));
  }
}

TEST_F(AgentHostCoordinatorTest, TheIngressStateLineIsLoggedOnceForEachState) {
  const std::string lead = "Trevix Rivu conversation ingress: ";
  // Returns the part of each matching log line after the lead, oldest first, so that the number of
  // lines and the newest state can both be checked.
  const auto ingressLines = [this, &lead] {
    std::vector<std::string> found;
    for (const std::string& line : sink->lines()) {
      const std::size_t at = line.find(lead);
      if (at != std::string::npos) found.push_back(line.substr(at + lead.size()));
    }
    return found;
  };
  runTask(coordinator->setHostingEnabled(true));
  settle();
  coordinator->synchronizeConversationIngress();  // as the session's synchronisation does
  const std::vector<std::string> first = ingressLines();
  ASSERT_FALSE(first.empty());
  std::vector<std::string> keys;
  // A line consists of items such as "online=true" separated by spaces. Cutting each at the equals
  // sign leaves the keys, whose order is checked too; a space inside a value would show up as an
  // extra key.
  for (const std::string& item : text::split(first.back(), ' ')) {
    keys.push_back(item.substr(0, item.find('=')));
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("online", "canClaim", "sessionEligible", "queuePaused",
                                           "canExecute", "healthy", "enabled", "clients",
                                           "conversationActive", "sourceOwner"));
  EXPECT_THAT(first.back(), HasSubstr("online=true canClaim=true"));
  EXPECT_THAT(first.back(), HasSubstr("clients=codex:"));

  coordinator->synchronizeConversationIngress();
  coordinator->synchronizeConversationIngress();
  EXPECT_EQ(ingressLines().size(), first.size());
  // Pausing changes the state, so one new line is due however many synchronisations follow. The
  // line differs from the last one in queuePaused and canClaim, while sessionEligible stays true.
  runTask(coordinator->setQueueClaimingPaused(true));
  coordinator->synchronizeConversationIngress();
  coordinator->synchronizeConversationIngress();
  ASSERT_EQ(ingressLines().size(), first.size() + 1);
  EXPECT_THAT(ingressLines().back(),
              HasSubstr("canClaim=false sessionEligible=true queuePaused=true"));
}

TEST_F(AgentHostCoordinatorTest, ConversationCallsReachTheSchedulerOnceItExists) {
  FoundationLocalConversationDispatch dispatch;
  dispatch.message.id = "m1";
  dispatch.message.organizationId = kOrganization;
  dispatch.message.projectId = kProject;
  dispatch.message.conversationId = "project";
  dispatch.message.body = "Hello";
  dispatch.message.createdAtIso8601 = "2026-12-01T10:00:00Z";
  dispatch.requestedProvider = "codex";
  // Before the first registration there is no scheduler: nothing to dispatch to or cancel.
  coordinator->dispatchLocalConversation(dispatch);
  coordinator->handleConversationCleared("project-1");
  EXPECT_FALSE(runTask(coordinator->cancelLocalConversationTurn("project-1")));

  runTask(coordinator->setHostingEnabled(true));
  // With claiming paused the message stays in the queue, so it can be seen as dispatched while no
  // turn is running. That is also why the cancel below still answers false.
  runTask(coordinator->setQueueClaimingPaused(true));  // queued, not claimed
  coordinator->dispatchLocalConversation(dispatch);
  EXPECT_TRUE(coordinator->conversations()->locallyDispatchedMessageIds().contains("m1"));
  EXPECT_FALSE(runTask(coordinator->cancelLocalConversationTurn("project-1")));

  // Targeting only starts the loading, and the policy arrives later, hence the wait. An
  // organization that was not targeted has none.
  coordinator->targetConversationContext(kOrganization, kProject);
  ASSERT_TRUE(spinUntil([this] {
    return coordinator->conversationContext()->policyOrNull(kOrganization).has_value();
  }));
  EXPECT_FALSE(coordinator->conversationContext()->policyOrNull("org-2"));
}

// A Codex app server that signs in with usage left, starts one thread whose turn stays open
// until it is interrupted.
Value workingRunScenario() {
  const auto rule = [](const char* method, Value actions) {
    return Value{{"method", method}, {"actions", std::move(actions)}};
  };
  const auto answer = [&rule](const char* method, Value result) {
    return rule(method, Value::array({Value{{"result", std::move(result)}}}));
  };
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  // The limits are 20 percent used of a 300 minute window (5 hours) and 10 percent of a 10080
  // minute one (7 days), so 80 and 90 percent are left and the host may take work. The answer to
  // turn/start is followed by turn/started but by no completion. Only turn/interrupt sends
  // turn/completed, which keeps the run at work until the host stops it.
  return Value{
      {"appServer",
       {{"rules",
         Value::array(
             {answer("initialize", Value{{"userAgent", "stand-in"}}),
              answer("account/read", Value{{"account", {{"email", "host@example.invalid"}}}}),
              answer(
                  "account/rateLimits/read",
                  Value{{"rateLimits",
                         {{"primary", {{"usedPercent", 20}, {"windowDurationMins", 300}}},
                          {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}}}}}}),
              answer("thread/start", Value{{"thread", {{"id", "th-1"}}}}),
              answer("thread/name/set", Value::object()),
              rule("turn/start",
                   Value::array({Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                                 notify("turn/started", Value{{"threadId", "th-1"},
                                                              {"turn", {{"id", "turn-1"}}}})})),
              rule("turn/interrupt",
                   Value::array(
                       {Value{{"result", Value::object()}},
                        notify("turn/completed",
                               Value{{"threadId", "th-1"},
                                     {"turn",
                                      {{"id", "turn-1"}, {"status", "interrupted"}}}})}))})}}}};
}

// The machine's whole round: hosting on, a member's queued ticket claimed and worked on the
// Codex stand-in, hosting off with the run at work, then the program's quit hook.
TEST_F(AgentHostCoordinatorTest, AHostWorksAQueuedTicketThenSwitchesOffAndQuitsCleanly) {
  // The fixture's coordinator was made with a Codex scenario that only answers initialize. It is
  // replaced after the file is rewritten, so that the agent programs started from here on find the
  // full scenario at the same path.
  coordinator->dispose();
  test::writeFile(temp.path() / "codex.json", toJson(workingRunScenario()));
  // Git then ignores the machine's system-wide configuration, so the result does not depend on
  // where the test runs.
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
  coordinator = makeCoordinator();
  runTask(coordinator->setHostingEnabled(false));

  // The user's checkout of the project's repository, attached on this machine, and a planned
  // ticket of the project.
  const test::HostedTicket ticket{.accountId = kAccount,
                                  .organizationId = kOrganization,
                                  .projectId = kProject,
                                  .ticketId = kTicket};
  RivuRepositoryAttachmentsImpl attachments(runner);
  test::attachHostedCheckout(attachments, temp.path() / "checkout", ticket);
  test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                         ticket);
  // The ticket is queued while hosting is still off. The host has to find it waiting when it comes
  // online, and the returned run id is what the test follows from here.
  const RivuTicketRunTransition queued = runTask(
      foundation->queueTicket(RivuTicketQueueRequest{.idempotencyKey = "queue:ticket-1:host",
                                                     .organizationId = kOrganization,
                                                     .projectId = kProject,
                                                     .ticketId = kTicket}));

  runTask(coordinator->setHostingEnabled(true));
  ASSERT_TRUE(coordinator->launchIdentity());
  std::shared_ptr<FoundationActiveRunExecutor> executor;
  // Reports, capacity checks and the claim's waits pass on the test's clock.
  const bool working = test::spinUntil(
      [&] {
        // The condition itself moves the clock, 100 ms at each look, since timers on the test's
        // clock would otherwise never fire. Finding the executor is not enough: the turn must be
        // active too, so that hosting goes off in the middle of real work.
        advance(std::chrono::milliseconds(100));
        const auto& active = coordinator->runs()->activeExecutors();
        if (const auto found = active.find(queued.runId); found != active.end()) {
          // The pointer is kept because the executor leaves the active map when the run ends, and
          // its end state is read after that.
          executor = found->second;
        }
        return executor && executor->state().worker.turnActive;
      },
      std::chrono::seconds(60));
  std::string hostLog;
  for (const std::string& line : sink->lines()) hostLog += line + "\n";
  ASSERT_TRUE(working) << hostLog;
  // The stored run names this launch as the holder of its lease, so the claim went through the
  // backend and is not just local state.
  EXPECT_EQ(stored(runPath(queued.runId)).value("leaseSessionId", ""),
            coordinator->launchIdentity()->sessionId());

  // Hosting off: the run is paused and handed back, and client mode is reported.
  recorded->calls.clear();
  Future<> switchedOff = toFuture(coordinator->setHostingEnabled(false));
  ASSERT_TRUE(test::spinUntil(
      [&] {
        advance(AgentHostCoordinator::kSwitchOffPoll);
        return switchedOff.isDone();
      },
      std::chrono::seconds(60)));
  // An error here would mean that the switch gave up waiting and rolled hosting back on.
  ASSERT_FALSE(switchedOff.hasError());
  EXPECT_TRUE(executor->state().end.released());
  EXPECT_TRUE(executor->state().end.settled().isDone());
  EXPECT_TRUE(coordinator->runs()->activeExecutors().empty());
  const Value run = stored(runPath(queued.runId));
  // A released lease may be stored as null or be missing altogether. Both pass; only a session id
  // that is still there fails.
  EXPECT_FALSE(run.contains("leaseSessionId") && run["leaseSessionId"].is_string()) << run.dump();
  const std::vector<Value> heartbeats = calls("heartbeatHost");
  ASSERT_FALSE(heartbeats.empty());
  // Other heartbeats may have gone out while the run was being handed back, so the last one
  // counts: it is the state the backend is left with.
  EXPECT_EQ(heartbeats.back().value("sessionEligible", true), false);
  EXPECT_EQ(heartbeats.back().value("sessionIneligibilityReason", ""), "client-mode");
  EXPECT_FALSE(coordinator->canClaimRuns());

  // Quitting through the program's delegate: the host's handler answers before the fallback
  // and the program ends, the agents' processes ended.
  EXPECT_TRUE(test::quitsThroughTheHandshake(channels, std::chrono::seconds(30)));
  for (const auto& client : coordinator->clients()) EXPECT_FALSE(client->isConnected());
  EXPECT_FALSE(logged("while closing")) << hostLog;
}

}  // namespace agent_host_coordinator_test
}  // namespace trevix::test

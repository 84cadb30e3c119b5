// The availability provider's own state: adopted clients and their probes, installs and usage
// reads; agent events; remote hosts and host presence; the model catalog.

#include "availability_fixture.h"

#include "agents/runtimes/agent_exceptions.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Flattens each status to one line so that a mismatch prints readable text: {"claude", true,
// false, nullopt} becomes "claude installed signed-out". The fourth field is left out, so these
// lines say nothing about it.
std::vector<std::string> describeStatuses(const std::vector<AgentBackendStatus>& statuses) {
  std::vector<std::string> lines;
  for (const auto& s : statuses) {
    lines.push_back(s.backend + (s.installed ? " installed" : " missing") +
                    (s.signedIn ? " signed-in" : " signed-out"));
  }
  return lines;
}

// Absent statuses and an empty list look the same here; tests that need the difference ask
// agentBackendStatuses() directly.
std::vector<std::string> describeStored(const AgentAvailabilityProviderImpl& provider) {
  return describeStatuses(
      provider.agentBackendStatuses().value_or(std::vector<AgentBackendStatus>{}));
}

// The smallest remaining percentage of the backend's usage, -1 without a usage.
double headroomOf(AgentAvailabilityProviderImpl& provider, const std::string& backend) {
  // The -1 keeps "no usage" apart from a used-up 0. A usage that has no headroom figure counts as
  // a full 100.
  const auto usage = provider.usageForBackend(backend);
  if (!usage) return -1;
  return usage->headroomPercent().value_or(100);
}

// Takes the percentage used, while headroomOf() gives what remains: used 10 reads back as 90. The
// label is what the fake meter lists in started and processed, which lets a test follow one event.
AgentEvent rateLimitsEvent(const std::string& label, const std::string& threadId, double used) {
  return {
      agent_event::kRateLimitsUpdated,
      Value{{"label", label},
            {"threadId", threadId},
            {"backend", "codex"},
            {"rateLimits", {{"primary", {{"usedPercent", used}, {"windowDurationMins", 300}}}}}}};
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class AgentAvailabilityProviderTest : public AvailabilityTest {};

// ---- Probes

TEST_F(AgentAvailabilityProviderTest, AStatusRecordedDuringAProbePassSurvivesIt) {
  // Both probes take 100ms, so the pass begun by the adoption is still open when the install ends.
  // Claude's probe and its install give opposite answers, which shows whose answer was kept.
  codex->probeDelay = 100ms;
  claude->probeDelay = 100ms;
  claude->probeAnswer = AgentBackendStatus::unavailable("claude");
  makeProvider();
  provider->connectFoundationAgentClients({codex, claude});
  // Nothing is stored yet: the pass has not finished.
  EXPECT_FALSE(provider->agentBackendStatuses());

  // The install finishes while the pass still waits for its probes.
  claude->installAnswer = AgentBackendStatus::ready("claude");
  // The padded, capitalised name still finds the claude client. The install has no delay, so it is
  // done before the clock moves.
  EXPECT_EQ(runTask(provider->installAgentBackend(" Claude ")),
            AgentBackendStatus::ready("claude"));
  advance(100ms);
  // The probe said claude is unavailable, but the status the install recorded during the pass is
  // the one that stays.
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex installed signed-in", "claude installed signed-in"));

  // A pass of its own takes the probe's answer again.
  QCoro::Task<std::vector<AgentBackendStatus>> pass = provider->refreshAgentBackendStatuses();
  // QCoro tasks start when called, so this pass is already waiting on its probes when the clock
  // advances.
  advance(100ms);
  EXPECT_THAT(describeStatuses(runTask(std::move(pass))),
              ElementsAre("codex installed signed-in", "claude missing signed-out"));
  // One probe for the adoption and one for the refresh; the install caused none for codex.
  EXPECT_EQ(codex->probes, 2);
}

// Codex throws and is stored as missing and signed out, while claude's own answer is stored
// unchanged beside it: one failing probe does not lose the results of the others.
TEST_F(AgentAvailabilityProviderTest, AProbeThatFailsCountsAsUnavailableAndThePassCompletes) {
  codex->probeThrows = true;
  claude->probeAnswer = {"claude", true, false, std::nullopt};
  makeProvider();
  adoptBoth();
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex missing signed-out", "claude installed signed-out"));
  EXPECT_GT(notifications, 0);
}

// The client list is emptied while codex's probe is still waiting. Its answer arrives at 100ms for
// a client that has been let go, so the statuses stay absent rather than becoming a list with
// codex in it.
TEST_F(AgentAvailabilityProviderTest, APassOverClientsThatWereReplacedKeepsTheStoredStatuses) {
  codex->probeDelay = 100ms;
  makeProvider();
  provider->connectFoundationAgentClients({codex});
  provider->connectFoundationAgentClients({});
  advance(100ms);
  EXPECT_FALSE(provider->agentBackendStatuses());
  // With no clients left, a refresh completes at once with an empty list.
  EXPECT_TRUE(runTask(provider->refreshAgentBackendStatuses()).empty());
}

// ---- Adoption

TEST_F(AgentAvailabilityProviderTest, AdoptingTheSameClientsAgainDoesNotSubscribeAgain) {
  // Only codex reports a usage at first. Claude's missing one is what makes the second adoption
  // below read again.
  codex->rateLimitsReport = windowsReport({{"weekly", 60}});
  makeProvider();
  adoptBoth();
  ASSERT_EQ(codex->eventListens(), 1);
  // Claude answered no usage, so adopting the same clients reads the usage again, nothing more.
  provider->connectFoundationAgentClients({codex, claude});
  flushEvents();
  EXPECT_EQ(codex->eventListens(), 1);
  EXPECT_EQ(claude->eventListens(), 1);
  EXPECT_EQ(codex->probes, 1);
  // One read for each adoption, while the probe and listen counts stay at one.
  EXPECT_EQ(codex->usageReads, 2);

  // Once claude reports a usage too, no backend lacks one, so adopting the same clients again has
  // nothing left to read.
  claude->rateLimitsReport = windowsReport({{"weekly", 30}});
  provider->refreshAgentBackendUsage();
  provider->connectFoundationAgentClients({codex, claude});
  EXPECT_EQ(codex->usageReads, 3);  // the refresh's read, none for the adoption

  codex->emit({"turn/started", {{"threadId", "t1"}, {"label", "once"}}});
  // A doubled subscription would show up here as "once" listed twice.
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_THAT(meters.back()->processed, ElementsAre("once"));

  // Another client object for codex is a new list.
  const auto another = std::make_shared<FakeAgentClient>("codex", clock);
  provider->connectFoundationAgentClients({another, claude});
  // Clients are compared as objects, not by backend name: a new codex object makes the provider
  // subscribe to the whole list again, claude included, and release the old codex.
  EXPECT_EQ(another->eventListens(), 1);
  EXPECT_EQ(claude->eventListens(), 2);
  EXPECT_FALSE(codex->hasEventListener());
}

// Walks through the sources in turn: presence, adopted clients, presence again, an available host,
// and last a host connection. Each source carries different values, so every expectation shows
// which one is speaking.
TEST_F(AgentAvailabilityProviderTest, AdoptingAnEmptyListFallsBackToTheHostsThenThePresence) {
  gateway->presence.add(RivuHostPresence{
      .hostId = "h1",
      .capabilities = std::make_shared<RivuHostCapabilities>(RivuHostCapabilities::fromMap(
          {{"healthyAgentBackends", Value::array({"codex"})},
           {"linkedAgentBackends", Value::array({"codex", "claude"})},
           {"agentBackendUsageByBackend",
            {{"codex",
              {{"windows", Value::array({Value{{"id", ""}, {"remainingPercent", 1}},
                                         Value{{"id", "weekly"}, {"remainingPercent", 45}}})}}},
             {"claude", {{"windows", Value::array({Value{{"id", ""}}})}}}}}}))});
  codex->rateLimitsReport = windowsReport({{"weekly", 80}});
  makeProvider();
  // In the presence, codex is both healthy and linked, which reads as signed in; claude is linked
  // but not healthy, which reads as installed and signed out.
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex installed signed-in", "claude installed signed-out"));
  adoptBoth();
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex installed signed-in", "claude installed signed-in"));
  // The client's 80, not the presence's 45.
  EXPECT_EQ(headroomOf(*provider, "codex"), 80);
  EXPECT_THAT(provider->offeredAgentBackends(), ElementsAre("codex", "claude"));

  // Hosting off: the clients are let go and the presence speaks again.
  provider->connectFoundationAgentClients({});
  EXPECT_FALSE(codex->hasEventListener());
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex installed signed-in", "claude installed signed-out"));
  // The presence also lists a window with an empty id and 1 percent left. It is skipped, otherwise
  // the headroom would be 1.
  EXPECT_EQ(headroomOf(*provider, "codex"), 45);
  // Claude's one window has an empty id, so nothing is left to make a usage from.
  EXPECT_EQ(headroomOf(*provider, "claude"), -1);
  EXPECT_TRUE(provider->offeredAgentBackends().empty());
  EXPECT_TRUE(provider->manageableAgentBackends().empty());

  // Available hosts win over the presence, a connected host over both, even when it is none.
  provider->reconcileAvailableHosts({hostWith(
      "h2", {{"healthyAgentBackends", Value::array({"claude"})},
             {"agentBackendUsageByBackend", {{"claude", windowsReport({{"weekly", 25}})}}}})});
  // The host names claude alone, and codex turns to missing although the presence still lists it:
  // sources replace each other and are not merged.
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex missing signed-out", "claude installed signed-in"));
  EXPECT_EQ(headroomOf(*provider, "claude"), 25);
  EXPECT_EQ(headroomOf(*provider, "codex"), -1);
  // An available host is enough to count as connected, but not to be configured; that takes the
  // reconciled connection at the end of this test.
  EXPECT_TRUE(provider->hasConnectedHost());
  EXPECT_FALSE(provider->canConfigureHost());

  // A connection reconciled with no host still wins over the available h2, so statuses, usage and
  // configuration capabilities all empty out.
  provider->reconcileHostConnection(std::nullopt, "h2", false);
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex missing signed-out", "claude missing signed-out"));
  EXPECT_TRUE(provider->agentBackendUsageByBackend().empty());
  EXPECT_FALSE(provider->configurationCapabilities());
  // Pooled values still read the available hosts.
  EXPECT_THAT(describeStatuses(provider->pooledBackendStatuses()),
              ElementsAre("codex missing signed-out", "claude installed signed-in"));
  EXPECT_FALSE(provider->pooledUsageForBackend("claude"));  // its report has no account key

  provider->reconcileHostConnection(
      hostWith("h2", {{"healthyAgentBackends", Value::array({"codex"})}}), "h2", true);
  // The available entry for h2 still says claude, while the connection says codex; the connection
  // decides.
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex installed signed-in", "claude missing signed-out"));
  EXPECT_TRUE(provider->canConfigureHost());
  ASSERT_TRUE(provider->configurationCapabilities());
  EXPECT_THAT(provider->configurationCapabilities()->healthyAgentBackends, ElementsAre("codex"));
}

// A meter is made up front so the test can tell whether it is kept or replaced after the failed
// adoption.
TEST_F(AgentAvailabilityProviderTest, AnAdoptionThatFailedToSubscribeStartsTheMeterAfreshNextTime) {
  makeProvider();
  provider->usageProvider();
  claude->eventsRefused = true;
  EXPECT_THAT(
      [&] {
        provider->connectFoundationAgentClients({codex, claude});
      },
      ThrowsCode("stream_already_listened"));
  // Codex did not refuse, yet it has no listener either: a failed adoption leaves none of its
  // clients subscribed.
  EXPECT_FALSE(codex->hasEventListener());
  ASSERT_EQ(meters.size(), 1u);

  claude->eventsRefused = false;
  provider->connectFoundationAgentClients({codex, claude});
  // The next adoption disposes the first meter and makes a second, which usageProvider() then
  // returns.
  ASSERT_EQ(meters.size(), 2u);
  EXPECT_TRUE(meters[0]->disposed);
  EXPECT_EQ(provider->usageProvider(), meters[1]);
  // An ordinary change of clients keeps the meter.
  provider->connectFoundationAgentClients({codex});
  EXPECT_EQ(meters.size(), 2u);
}

// Codex shares no files here and drops out of the manageable backends, although it is adopted like
// claude.
TEST_F(AgentAvailabilityProviderTest, ClientsThatShareNoFilesAreNotManagedHere) {
  codex->sharesFiles = false;
  claude->awaitingSignIn = true;
  makeProvider();
  adoptBoth();
  EXPECT_THAT(provider->manageableAgentBackends(), ElementsAre("claude"));
  // Backend names are matched without regard to case.
  EXPECT_TRUE(provider->agentBackendAwaitsSignInCode("CLAUDE"));
  EXPECT_FALSE(provider->agentBackendAwaitsSignInCode("codex"));
  EXPECT_EQ(runTask(provider->signInAgentBackend("claude")), AgentBackendStatus::ready("claude"));
  EXPECT_EQ(runTask(provider->waitForAgentBackendSignIn("claude")),
            AgentBackendStatus::ready("claude"));
  runTask(provider->cancelAgentBackendSignIn("claude"));
  // Waiting for the sign-in does not start another one.
  EXPECT_EQ(claude->signIns, 1);
  EXPECT_EQ(claude->signInCancels, 1);
}

// Claude is left out of the adopted list, so each call for it completes with an empty result
// instead of failing.
TEST_F(AgentAvailabilityProviderTest, WithoutAClientInstallAndSignInAnswerNothing) {
  makeProvider();
  provider->connectFoundationAgentClients({codex});
  EXPECT_FALSE(runTask(provider->installAgentBackend("claude")));
  EXPECT_FALSE(runTask(provider->signInAgentBackend("claude")));
  EXPECT_FALSE(runTask(provider->waitForAgentBackendSignIn("claude")));
  runTask(provider->cancelAgentBackendSignIn("claude"));
  EXPECT_FALSE(provider->agentBackendAwaitsSignInCode("claude"));
  // The sum is zero only if the claude fake was not reached by an install, a sign-in or a cancel.
  EXPECT_EQ(claude->installs + claude->signIns + claude->signInCancels, 0);
}

TEST_F(AgentAvailabilityProviderTest, AnInstallIsMarkedWhileItRunsAndAFailureClearsTheMarkFirst) {
  claude->installDelay = 100ms;
  claude->installAnswer = {"claude", true, false, std::nullopt};
  makeProvider();
  adoptBoth();
  std::vector<std::set<std::string>> seen;
  // Records the set of running installs at each notification, so the order in which the mark comes
  // and goes can be checked.
  provider->addListener([&] { seen.push_back(provider->installingAgentBackends()); });

  QCoro::Task<std::optional<AgentBackendStatus>> install = provider->installAgentBackend("claude");
  // The mark is set as soon as the call returns, before the clock has moved.
  EXPECT_THAT(provider->installingAgentBackends(), ElementsAre("claude"));
  advance(100ms);
  EXPECT_EQ(runTask(std::move(install)), (AgentBackendStatus{"claude", true, false, std::nullopt}));
  EXPECT_TRUE(provider->installingAgentBackends().empty());
  // Signed out is the install's answer, which has taken the place of the earlier status.
  EXPECT_THAT(describeStored(*provider),
              ElementsAre("codex installed signed-in", "claude installed signed-out"));

  claude->installThrows = true;
  seen.clear();
  QCoro::Task<std::optional<AgentBackendStatus>> failing = provider->installAgentBackend("claude");
  advance(100ms);
  EXPECT_THAT(std::move(failing), FailsWithCode("agent_state", "The install failed."));
  EXPECT_TRUE(provider->installingAgentBackends().empty());
  // Exactly two notifications: one with the mark set, one with it cleared. The failure adds no
  // third.
  EXPECT_THAT(seen, ElementsAre(std::set<std::string>{"claude"}, std::set<std::string>{}));
}

// ---- Usage

TEST_F(AgentAvailabilityProviderTest, UsageReadsAreSingleFlightAndAFailedReadKeepsTheUsage) {
  codex->rateLimitsReport = windowsReport({{"weekly", 40}});
  codex->usageDelay = 100ms;
  makeProvider();
  provider->connectFoundationAgentClients({codex});
  // The read begun by the adoption is still waiting, so this refresh joins it and the count stays
  // at one.
  provider->refreshAgentBackendUsage();
  EXPECT_EQ(codex->usageReads, 1);
  advance(100ms);
  EXPECT_EQ(headroomOf(*provider, "codex"), 40);

  codex->usageThrows = true;
  provider->refreshAgentBackendUsage();
  advance(100ms);
  // The failed read leaves the earlier 40 in place and writes one log line.
  EXPECT_EQ(headroomOf(*provider, "codex"), 40);
  EXPECT_THAT(logSink->lines(),
              ElementsAre(HasSubstr("Trevix Rivu could not read codex usage: agent_state: The "
                                    "usage read failed.")));

  // An answer for a client that is no longer adopted is dropped; the new client of the same
  // backend waits for it instead of reading at once.
  codex->usageThrows = false;
  codex->rateLimitsReport = windowsReport({{"weekly", 10}});
  // The old client starts this read and is replaced before it answers. Its 10 is dropped at 100ms,
  // so the headroom stays 40, and the replacement has not read on its own.
  provider->refreshAgentBackendUsage();
  const auto replacement = std::make_shared<FakeAgentClient>("codex", clock);
  provider->connectFoundationAgentClients({replacement});
  advance(100ms);
  EXPECT_EQ(replacement->usageReads, 0);
  EXPECT_EQ(headroomOf(*provider, "codex"), 40);
}

TEST_F(AgentAvailabilityProviderTest, UntilHostingIsFirstOnCodexUsageComesFromTheMeter) {
  // The meter reports percentages used, the usage holds those remaining: 35 becomes 65.0, and 100
  // becomes 0.0 with the flag set. The window ids follow from the lengths: 300 minutes is five
  // hours, 10080 is seven days.
  meterRateLimits = {{"primary", {{"usedPercent", 35}, {"windowDurationMins", 300}}},
                     {"secondary", {{"usedPercent", 100}, {"windowDurationMins", 10080}}}};
  makeProvider(false);
  const auto usage = provider->usageForBackend("codex");
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->windows.size(), 2u);
  EXPECT_EQ(usage->windows[0], (AgentBackendUsageWindow{"five_hour", 65.0, false, std::nullopt}));
  EXPECT_EQ(usage->windows[1], (AgentBackendUsageWindow{"weekly", 0.0, true, std::nullopt}));
  // The meter's figures answer for codex, not for other backends.
  EXPECT_FALSE(provider->usageForBackend("claude"));
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_THAT(meters[0]->boundProjects, ElementsAre("p1"));
  EXPECT_GE(meters[0]->retirementRequests, 1);

  // Without clients a refresh goes to the meter and is heard of.
  notifications = 0;
  provider->refreshAgentBackendUsage();
  EXPECT_EQ(meters[0]->refreshes, 1);
  EXPECT_EQ(notifications, 1);

  provider->connectFoundationAgentClients({codex});
  flushEvents();
  provider->connectFoundationAgentClients({});
  // Once codex has been adopted the meter no longer fills in for it, even after the clients are
  // let go again.
  EXPECT_FALSE(provider->usageForBackend("codex"));
}

TEST_F(AgentAvailabilityProviderTest, AttributionsComeFromTheRegistryElseTheUnknownOne) {
  attributions->registerAttribution({.projectId = "p1", .role = "manager"}, "thread-1");
  makeProvider(false);
  // The spaces around the thread id are trimmed before the lookup.
  EXPECT_EQ(provider->usageAttributionForThread(" thread-1 ").projectId, "p1");
  EXPECT_EQ(provider->usageAttributionForThread("thread-2"), UsageAttribution::unknown());
  // The meter asks the same.
  const std::shared_ptr<UsageProvider> meter = provider->usageProvider();
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ(meter, meters[0]);
  // The provider hands the meter a lookup that reaches the same registry, here answering with the
  // registered role.
  EXPECT_EQ(meters[0]->attributionSource("thread-1").role, "manager");
}

// ---- Events

TEST_F(AgentAvailabilityProviderTest, EventsOfOneThreadAreAppliedInArrivalOrderWhenTheFirstIsSlow) {
  meterDelays = {{"first", 100ms}};
  makeProvider();
  adoptBoth();
  // Both events belong to thread t1, and the meter needs 100ms for the first, so the second has to
  // wait its turn.
  codex->emit(rateLimitsEvent("first", "t1", 10));
  codex->emit(rateLimitsEvent("second", "t1", 50));
  claude->emit({"turn/started", {{"threadId", "t2"}, {"label", "other thread"}}});
  claude->emit({"turn/started", {{"label", "no thread"}}});
  ASSERT_EQ(meters.size(), 1u);
  const auto& meter = *meters[0];
  // "second" has not even started, while the event of t2 and the one without a thread are not held
  // up by t1.
  EXPECT_THAT(meter.started, ElementsAre("first", "other thread", "no thread"));
  EXPECT_THAT(meter.processed, ElementsAre("other thread", "no thread"));
  // The first event's limits count before the meter is done with it: 100 less 10 used leaves 90.
  EXPECT_EQ(headroomOf(*provider, "codex"), 90);

  notifications = 0;
  advance(100ms);
  // After 100ms the first event finishes and the second follows, so the headroom falls to 50.
  EXPECT_THAT(meter.processed, ElementsAre("other thread", "no thread", "first", "second"));
  EXPECT_EQ(headroomOf(*provider, "codex"), 50);
  EXPECT_EQ(notifications, 2);
}

// An error on the stream is logged once, and an event sent after it still reaches the meter, so
// the provider must not drop its subscription on an error.
TEST_F(AgentAvailabilityProviderTest, AFailingEventStreamIsLoggedAndKeepsItsSubscription) {
  makeProvider();
  adoptBoth();
  claude->failEvents(std::make_exception_ptr(AgentStateError("The stream broke.")));
  claude->emit({"turn/started", {{"label", "after"}}});
  EXPECT_THAT(logSink->lines(),
              ElementsAre(HasSubstr("Trevix Rivu provider event stream failed: agent_state: The "
                                    "stream broke.")));
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_THAT(meters[0]->processed, ElementsAre("after"));
}

// ---- Catalog

TEST_F(AgentAvailabilityProviderTest,
       TheModelCatalogComesFromTheHostsElseThePresenceElseTheGateway) {
  const auto option = [](const std::string& id, const std::string& name) {
    return Value{{"id", id}, {"displayName", name}};
  };
  gateway->catalog.add({RivuModelOption::fromMap(option("from-gateway", "Gateway"))});
  makeProvider();
  const auto ids = [this] {
    std::vector<std::string> seen;
    for (const auto& o : provider->modelCatalog()) seen.push_back(o.id + "/" + o.displayName);
    return seen;
  };
  EXPECT_THAT(ids(), ElementsAre("from-gateway/Gateway"));

  // A presence whose lists are empty leaves the gateway's catalog.
  gateway->presence.add(RivuHostPresence{
      .hostId = "h1",
      .capabilities = std::make_shared<RivuHostCapabilities>(RivuHostCapabilities::fromMap(
          {{"availableModelsByBackend", {{"codex", Value::array()}}}}))});
  // The presence names codex but with an empty list, which counts as having no catalog.
  EXPECT_THAT(ids(), ElementsAre("from-gateway/Gateway"));
  gateway->presence.add(RivuHostPresence{
      .hostId = "h1",
      .capabilities = std::make_shared<RivuHostCapabilities>(RivuHostCapabilities::fromMap(
          {{"availableModelsByBackend",
            {{"codex", Value::array({option("sol", "Sol")})},
             {"claude", Value::array({option("opus", "Opus"), option("sol", "Claude Sol")})}}}}))});
  // Models are told apart by backend and id together: "sol" appears under codex and again under
  // claude.
  EXPECT_THAT(ids(), ElementsAre("sol/Sol", "opus/Opus", "sol/Claude Sol"));

  provider->reconcileAvailableHosts(
      {hostWith("a", {{"availableModelsByBackend",
                       {{"codex", Value::array({option("gpt-5.6-sol", "Sol (a)"),
                                                option("gpt-5.6-luna", "Luna")})}}}}),
       hostWith("b", {{"availableModelsByBackend",
                       {{"claude", Value::array({option("gpt-5.6-sol", "Claude's")})},
                        {"codex", Value::array({option("gpt-5.6-sol", "Sol (b)")})}}}})});
  // Both hosts offer the same codex model. The later host's name wins, but the entry keeps the
  // place it got from the first host; claude's model with that id stays separate.
  EXPECT_THAT(ids(),
              ElementsAre("gpt-5.6-sol/Sol (b)", "gpt-5.6-luna/Luna", "gpt-5.6-sol/Claude's"));
}

// Passing false makes a provider that does not observe the gateway: it adds no listener to the
// catalog or the presence, so a filled catalog still reads as empty.
TEST_F(AgentAvailabilityProviderTest, WithoutObservingNothingIsReadFromTheGateway) {
  gateway->catalog.add({RivuModelOption::fromMap(Value{{"id", "from-gateway"}})});
  makeProvider(false);
  EXPECT_TRUE(provider->modelCatalog().empty());
  EXPECT_FALSE(gateway->catalog.hasListener());
  EXPECT_FALSE(gateway->presence.hasListener());
}

// ---- Dispose

TEST_F(AgentAvailabilityProviderTest, AfterDisposeAnswersAreDroppedAndNothingIsHeard) {
  // The probe and the usage read are both slow, so both answers are still on their way when the
  // provider is disposed.
  codex->probeDelay = 100ms;
  codex->rateLimitsReport = windowsReport({{"weekly", 40}});
  codex->usageDelay = 100ms;
  makeProvider();
  provider->connectFoundationAgentClients({codex});
  // No meter exists until usageProvider() is first asked for one.
  ASSERT_EQ(meters.size(), 0u);
  provider->usageProvider();
  provider->updateConversationAgentBackendPreference("claude", "c1");
  notifications = 0;
  provider->dispose();
  EXPECT_TRUE(meters.at(0)->disposed);
  EXPECT_FALSE(codex->hasEventListener());
  EXPECT_FALSE(gateway->presence.hasListener());
  // Well past both 100ms delays, so the late answers have had their chance to arrive. They change
  // nothing and notify nobody.
  advance(1s);
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(provider->agentBackendStatuses());
  EXPECT_TRUE(provider->agentBackendUsageByBackend().empty());
  // The preference set just before the dispose has not been sent to the gateway.
  EXPECT_TRUE(gateway->attempts.empty());
  // A disposed provider gives back null instead of making a new meter.
  EXPECT_FALSE(provider->usageProvider());
}

}  // namespace
}  // namespace trevix::test

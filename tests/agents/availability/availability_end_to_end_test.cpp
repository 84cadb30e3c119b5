// The availability provider over the workspace gateway on the embedded backend, with a signed-in
// account and one project: the account host's presence and catalog, then this machine's fake
// clients, a backend chosen for the project's Main Chat and written to its conversation, and the
// inspection's description of it all.

#include "agents/availability/agent_availability_gateway.h"
#include "agents/availability/agent_availability_provider_impl.h"
#include "agents/availability/agent_inspection.h"
#include "agents/support/fake_agent_client.h"
#include "agents/support/fake_usage_provider.h"
#include "agents/support/recording_sheet_presenter.h"
#include "agents/usage/usage_attribution_registry.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;

class AvailabilityEndToEndTest : public WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    WorkspaceGatewayTest::SetUp();
    settings = runTask(workspace->observeWorkspaceSettings().first());
    // A new account asks for no backend of its own.
    ASSERT_FALSE(settings.agentBackend);
  }
  void TearDown() override {
    if (provider) provider->dispose();
    WorkspaceGatewayTest::TearDown();
  }

  // The account's other Mac, as it registered and checks in.
  void storeAccountHost() {
    const Value usage{
        {"windows", Value::array({Value{{"id", "weekly"}, {"remainingPercent", 70}}})}};
    storeTrusted(
        "ostrel/v2/accounts/" + accountId() + "/devices/mac-1",
        Value{{"id", "mac-1"},
              {"displayName", "Mac mac-1"},
              {"platform", "linux"},
              {"status", "active"},
              {"activeSessionId", "s-1"},
              {"lastSeenAtIso8601", clock.now().toIso8601()},
              {"capabilities",
               {{"healthyAgentBackends", Value::array({"codex"})},
                {"linkedAgentBackends", Value::array({"codex", "claude"})},
                {"agentBackendUsageByBackend", {{"codex", usage}}},
                {"availableModelsByBackend",
                 {{"codex",
                   Value::array({Value{{"id", "gpt-5.6-sol"}, {"displayName", "Sol"}}})}}}}}});
    server->realtime()->set(RealtimeReference("ostrel/v2/host_presence/" + accountId() + "/mac-1"),
                            fromValue(Value{{"sessionId", "s-1"}, {"online", true}}),
                            RealtimeCaller::backend());
  }

  std::string mainChat() const { return "project-" + projectId; }
  std::string mainChatPath() const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
           "/conversations/project";
  }

  RivuWorkspaceSettings settings = RivuWorkspaceSettings::fromMap(Value::object());
  std::optional<RivuConversation> selected;
  std::vector<std::shared_ptr<FakeUsageProvider>> meters;
  std::shared_ptr<FakeAgentClient> codex = std::make_shared<FakeAgentClient>("codex", clock);
  std::shared_ptr<FakeAgentClient> claude = std::make_shared<FakeAgentClient>("claude", clock);
  std::shared_ptr<AgentAvailabilityProviderImpl> provider;
};

TEST_F(AvailabilityEndToEndTest, DescribeReportsEachBackendForTheSelectedConversation) {
  storeAccountHost();
  provider = AgentAvailabilityProviderImpl::create(
      {.gateway = AgentAvailabilityGateway::over(workspace),
       .preferences = {
           .selectAgentBackend = [](std::string) -> QCoro::Task<void> { co_return; },
           .setBackendEnabled = [](std::string, bool) -> QCoro::Task<void> { co_return; }},
       .selection = {.settings = [this] { return settings; },
                     .selectedConversation = [this] { return selected; },
                     .selectedProjectId = [this] { return projectId; },
                     .selectedProjectJobs = [] { return std::vector<RivuJob>{}; }},
       .observe = true,
       .usageProviders =
           [this](UsageAttributionSource attributions) {
             meters.push_back(std::make_shared<FakeUsageProvider>(clock, std::move(attributions)));
             return meters.back();
           },
       .attributions = std::make_shared<UsageAttributionRegistry>()},
      clock);
  const auto inspection = AgentInspection::create(
      provider, [](std::string, bool) -> QCoro::Task<void> { co_return; },
      std::make_shared<RecordingSheetPresenter>());

  // Before this machine hosts: the account host's presence tells statuses, usage and models.
  ASSERT_TRUE(spinUntil([&] { return provider->agentBackendStatuses().has_value(); }));
  Value described = inspection->describe();
  EXPECT_EQ(described["statuses"], (Value{{"codex", true}, {"claude", false}}));
  EXPECT_EQ(described["offeredBackends"], Value::array());
  // A ready status from the presence and its usage make Codex eligible, though nothing here runs
  // it.
  EXPECT_EQ(described["codexEligible"], true);
  EXPECT_EQ(described["claudeEligible"], false);
  EXPECT_EQ(provider->usageForBackend("codex")->headroomPercent(), 70);
  ASSERT_EQ(provider->modelCatalog().size(), 1u);
  EXPECT_EQ(provider->modelCatalog()[0].displayName, "Sol");

  // This machine hosts: its own clients answer.
  codex->rateLimitsReport = {
      {"windows", Value::array({Value{{"id", "weekly"}, {"remainingPercent", 35}}})}};
  claude->rateLimitsReport = {
      {"rateLimits", {{"primary", {{"usedPercent", 20}, {"windowDurationMins", 300}}}}}};
  provider->connectFoundationAgentClients({codex, claude});
  flushEvents();

  // The Main Chat's backend is chosen, shown at once and written after its delay.
  provider->updateConversationAgentBackendPreference("claude", mainChat());
  advance(AgentConversationPreferences::kPersistDelay);
  ASSERT_TRUE(spinUntil([&] {
    return stored(mainChatPath()).value("preferredAgentBackend", Value()) == Value("claude");
  }));
  selected = runTask(workspace->readConversation(mainChat()));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->agentBackendPreference, "claude");
  provider->reconcileConversationPreference(selected);

  described = inspection->describe();
  const Value settingsMap = settings.toMap();
  for (const auto& [key, value] : settingsMap.items()) {
    EXPECT_EQ(described[key], value) << key;
  }
  EXPECT_EQ(described["offeredBackends"], Value::array({"codex", "claude"}));
  EXPECT_EQ(described["statuses"], (Value{{"codex", true}, {"claude", true}}));
  EXPECT_EQ(described["codexEligible"], true);
  EXPECT_EQ(described["claudeEligible"], true);
  EXPECT_EQ(described["requestedBackend"], "claude");
  EXPECT_EQ(described["dispatchBackend"], "claude");
  EXPECT_EQ(provider->usageForBackend("claude")->headroomPercent(), 80);

  // Cleared again: a new choice by headroom sends the conversation's work to Claude (80 > 35).
  provider->updateConversationAgentBackendPreference(std::nullopt, mainChat());
  advance(AgentConversationPreferences::kPersistDelay);
  ASSERT_TRUE(spinUntil(
      [&] { return stored(mainChatPath()).value("preferredAgentBackend", Value()).is_null(); }));
  described = inspection->describe();
  EXPECT_EQ(described["requestedBackend"], Value());
  EXPECT_EQ(described["dispatchBackend"], "claude");
}

}  // namespace
}  // namespace trevix::test

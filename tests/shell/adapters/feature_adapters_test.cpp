#include "shell/adapters/agent_preferences_adapter.h"
#include "shell/adapters/chat_agent_adapter.h"
#include "shell/adapters/chat_ticket_adapter.h"

#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "agents/support/recording_agent_availability_provider.h"
#include "support/recording_feature_providers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

TEST(ChatTicketAdapter, RetriesAndReportsOnlyTheTicketUnderEdit) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto tickets = std::make_shared<test::RecordingTicketActions>(journal);
  ChatTicketAdapter adapter(tickets);
  const auto failure = std::make_exception_ptr(Error("conflict", "The ticket changed."));
  tickets->edit = TicketEdit{.ticketId = "t1", .changesProvider = true, .failure = failure};
  journal->clear();

  test::runTask(adapter.retryProviderChange("t2"));
  EXPECT_TRUE(journal->empty());
  EXPECT_EQ(adapter.providerChangeErrorFor("t2"), nullptr);
  EXPECT_EQ(adapter.providerChangeErrorFor("t1"), failure);

  test::runTask(adapter.retryProviderChange("t1"));
  EXPECT_EQ(*journal, std::vector<std::string>{"retryTicketEdits tickets"});

  tickets->edit->changesProvider = false;
  EXPECT_EQ(adapter.providerChangeErrorFor("t1"), nullptr);
}

TEST(AgentPreferencesAdapter, AnAbsentReserveClearsItAndZeroIsStored) {
  auto preferences =
      std::make_shared<test::RecordingPreferences>(std::make_shared<std::vector<std::string>>());
  AgentPreferencesAdapter adapter(preferences);

  test::runTask(adapter.update(true, false, true, std::nullopt));
  test::runTask(adapter.update(false, true, false, 0));

  ASSERT_EQ(preferences->changes.size(), 2u);
  EXPECT_TRUE(preferences->changes[0].clearAgentBackendReserve);
  EXPECT_FALSE(preferences->changes[0].agentBackendReservePercent.has_value());
  EXPECT_EQ(preferences->changes[0].claudeBackendEnabled, true);
  EXPECT_EQ(preferences->changes[0].codexBackendEnabled, false);
  EXPECT_EQ(preferences->changes[0].managerChatMayUseUsageReserve, true);
  EXPECT_FALSE(preferences->changes[1].clearAgentBackendReserve);
  EXPECT_EQ(preferences->changes[1].agentBackendReservePercent, 0);
}

TEST(ChatAgentAdapter, PerformanceKeysAreAlwaysOneOfTheFiveStops) {
  auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  ChatAgentAdapter adapter(
      agents, AgentSelectionCallbacks{
                  .settings = [] { return RivuWorkspaceSettings{}; },
                  .selectedConversation = [] { return std::optional<RivuConversation>(); },
                  .selectedProjectId = [] { return std::string(); },
                  .selectedProjectJobs = [] { return std::vector<RivuJob>{}; },
              });
  const std::vector<std::string> stops = TicketWorkCatalog::aiModeStops();
  for (const auto& [effort, model] : std::vector<std::pair<std::string, std::string>>{
           {"low", "simple"}, {"max", "best"}, {"medium", "complex"}, {"", ""}, {"odd", "x"}}) {
    const int index = adapter.performancePresetIndex(effort, model);
    EXPECT_EQ(index, BackendResolution::nearestPerformancePreset(effort, model)) << effort;
    EXPECT_THAT(stops, ::testing::Contains(adapter.performanceKey(effort, model))) << effort;
  }
}

}  // namespace
}  // namespace trevix

/*
 * Drives the feature adapters over recording providers and checks how each one narrows or
 * translates what lies behind it. The usual pattern is to build the adapter, change the
 * recording's public state, and then read through the adapter, so the answers must come from the
 * shared provider and not from a copy made at construction. Calls that act on a provider are
 * checked through the recording's journal or its list of changes.
 */
#include "shell/adapters/agent_preferences_adapter.h"
#include "shell/adapters/chat_agent_adapter.h"
#include "shell/adapters/chat_ticket_adapter.h"
#include "shell/adapters/preview_context_adapters.h"
#include "shell/adapters/usage_adapters.h"

#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "agents/support/recording_agent_availability_provider.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/bindings/least_feature_providers.h"
#include "support/manual_clock_fixture.h"
#include "support/recording_feature_graph.h"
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
  // The edit belongs to t1, changes the provider and has failed. The checks below take away the
  // matching ticket and then the provider change, and each time the error disappears.
  tickets->edit = TicketEdit{.ticketId = "t1", .changesProvider = true, .failure = failure};
  // Drops whatever the setup wrote, so the journal holds just what the retries cause.
  journal->clear();

  // t2 is not the ticket under edit, so its retry completes without error and without reaching the
  // ticket actions.
  test::runTask(adapter.retryProviderChange("t2"));
  EXPECT_TRUE(journal->empty());
  EXPECT_EQ(adapter.providerChangeErrorFor("t2"), nullptr);
  // Exception pointers are equal when they refer to the same exception object, so the stored
  // failure has to be handed on itself, not rebuilt from its code and message.
  EXPECT_EQ(adapter.providerChangeErrorFor("t1"), failure);

  test::runTask(adapter.retryProviderChange("t1"));
  EXPECT_EQ(*journal, std::vector<std::string>{"retryTicketEdits tickets"});

  // The failure is still set on the edit, but it no longer concerns the provider and must not be
  // reported as such.
  tickets->edit->changesProvider = false;
  EXPECT_EQ(adapter.providerChangeErrorFor("t1"), nullptr);
}

TEST(AgentPreferencesAdapter, AnAbsentReserveClearsItAndZeroIsStored) {
  auto preferences =
      std::make_shared<test::RecordingPreferences>(std::make_shared<std::vector<std::string>>());
  AgentPreferencesAdapter adapter(preferences);

  // The arguments are the Claude switch, the Codex switch, the manager chat's use of the reserve,
  // and the reserve percent.
  test::runTask(adapter.update(true, false, true, std::nullopt));
  // Zero is a real percentage. A check for truth instead of presence would turn it into a clearing
  // of the reserve.
  test::runTask(adapter.update(false, true, false, 0));

  ASSERT_EQ(preferences->changes.size(), 2u);
  // The percent is empty in this change, so the flag alone carries the request to clear it.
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
  // The callbacks give default settings and no selection, so the effort and model pairs below are
  // the one thing that varies.
  ChatAgentAdapter adapter(
      agents, AgentSelectionCallbacks{
                  .settings = [] { return RivuWorkspaceSettings{}; },
                  .selectedConversation = [] { return std::optional<RivuConversation>(); },
                  .selectedProjectId = [] { return std::string(); },
                  .selectedProjectJobs = [] { return std::vector<RivuJob>{}; },
              });
  const std::vector<std::string> stops = TicketWorkCatalog::aiModeStops();
  // The last two pairs are an empty one and an unknown one. They too must land on a stop, since
  // the key is looked up among the stops whatever was stored.
  for (const auto& [effort, model] : std::vector<std::pair<std::string, std::string>>{
           {"low", "simple"}, {"max", "best"}, {"medium", "complex"}, {"", ""}, {"odd", "x"}}) {
    const int index = adapter.performancePresetIndex(effort, model);
    EXPECT_EQ(index, BackendResolution::nearestPerformancePreset(effort, model)) << effort;
    EXPECT_THAT(stops, ::testing::Contains(adapter.performanceKey(effort, model))) << effort;
  }
}

TEST(UsageHistoryAdapter, FollowsTheCurrentProjectAndItsTickets) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto projects = std::make_shared<test::RecordingProjectCatalog>(journal);
  auto tickets = std::make_shared<test::RecordingTicketActions>(journal);
  UsageHistoryAdapter adapter(projects, tickets);
  // Without a current project the id is an empty string, not an error.
  EXPECT_FALSE(adapter.project().has_value());
  EXPECT_EQ(adapter.projectId(), "");

  // The adapter already exists here, so it has to ask the catalog and the ticket actions again on
  // each read.
  projects->current = RivuProject{.id = "p2", .name = "Second"};
  tickets->ticketList = {RivuTicket{.id = "t1", .projectId = "p2"}};
  tickets->reviews = {RivuReviewItem{.id = "r1"}};
  EXPECT_EQ(adapter.project()->name, "Second");
  EXPECT_EQ(adapter.projectId(), "p2");
  ASSERT_EQ(adapter.tickets().size(), 1u);
  EXPECT_EQ(adapter.tickets()[0].id, "t1");
  ASSERT_EQ(adapter.reviewItems().size(), 1u);
  EXPECT_EQ(adapter.reviewItems()[0].id, "r1");
}

TEST(TicketUsageAdapter, ListsTheMetersRecordsAndNoneFromAMeterWithoutRecords) {
  auto usage = std::make_shared<test::RecordingUsage>(std::make_shared<std::vector<std::string>>());
  usage->usageRecords = {RivuUsageRecord{.id = "u1", .projectId = "p1"}};
  // Each read builds an adapter of its own, as the records belong to the shared meter.
  ASSERT_EQ(TicketUsageAdapter(usage).records().size(), 1u);
  EXPECT_EQ(TicketUsageAdapter(usage).records()[0].id, "u1");

  const auto empty =
      std::make_shared<test::RecordingUsage>(std::make_shared<std::vector<std::string>>());
  EXPECT_TRUE(TicketUsageAdapter(empty).records().empty());
}

class AgentPreviewContextAdapterTest : public test::ManualClockTest {
 protected:
  test::RecordingFeatureGraph graph;
};

TEST_F(AgentPreviewContextAdapterTest, ReadsThePreviewInstancesWorkspaceAndKeepsItsIdentity) {
  // The cached workspace both lists p1 and selects it, which is where the adapter's project id
  // comes from below.
  const auto features = AppFeatureBindings::fromCache(
      "account-1",
      Value{{"selectedProjectId", "p1"}, {"projects", Value::array({{{"id", "p1"}}})}}, nullptr,
      graph.factories(), false);
  graph.tickets->jobs = {RivuJob{.id = "j1"}};
  // No usage meter is passed in, so usage() has to reach the graph's own one through these three
  // providers.
  AgentPreviewContextAdapter adapter(
      {.agents = features->agents(),
       .navigation = features->navigation(),
       .tickets = features->tickets()},
      Value{{"previewId", "pv-1"}, {"port", 4173}});

  EXPECT_EQ(adapter.usage(), graph.usage);
  EXPECT_EQ(adapter.projectId(), "p1");
  ASSERT_EQ(adapter.jobs().size(), 1u);
  EXPECT_EQ(adapter.jobs()[0].id, "j1");
  EXPECT_EQ(adapter.identity().value("previewId", std::string()), "pv-1");
  // Disposed after the last read, because the adapter reads through these features.
  features->dispose();
}

}  // namespace
}  // namespace trevix

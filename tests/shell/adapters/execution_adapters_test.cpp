/*
 * Checks three shell adapters against recorded or scripted collaborators: what a client workspace
 * reports and refuses, when project folders can be configured, and when an installed agent version
 * is known. The project adapter reaches its session through a callback, so the test changes the
 * session underneath it and watches the answers follow. The version fixture joins a scripted
 * update service and an UpdateBridge through one ChannelHub, so editing the service's state
 * changes the next read.
 */
#include "shell/adapters/execution_adapters.h"

#include "agents/support/recording_agent_availability_provider.h"
#include "base/channels/channel_hub.h"
#include "shell/adapters/agent_version_adapter.h"
#include "shell/updates/update_bridge.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/recording_feature_providers.h"
#include "support/run_task.h"
#include "support/scripted_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

TEST(ClientExecutionAdapter, DescribesAWorkspaceThatNeverHosts) {
  ClientExecutionAdapter client;
  EXPECT_FALSE(client.supported());
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(client.runsLocally());
  EXPECT_FALSE(client.connectedHostId().has_value());
  EXPECT_FALSE(client.canConfigureFolders());

  test::runTask(client.setEnabled(false));
  EXPECT_THAT(client.setEnabled(true),
              test::FailsWithCode("unsupported", "This workspace is a client."));
  EXPECT_THAT(client.resolveInstallId(),
              test::FailsWithCode("unsupported", "This workspace has no host identity."));
}

TEST(ProjectExecutionAdapter, FoldersFollowTheConnectedHostUntilThisMachineHosts) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  std::shared_ptr<test::RecordingAgentSession> session;
  // The callback captures the variable by reference, so the adapter sees the session appear later
  // without being rebuilt.
  const ProjectExecutionAdapter execution(
      [&session]() -> std::shared_ptr<AgentSessionProvider> { return session; });

  // Before the session exists nothing runs here.
  EXPECT_FALSE(execution.runsLocally());
  EXPECT_FALSE(execution.canConfigureFolders());

  session = std::make_shared<test::RecordingAgentSession>(journal, agents, nullptr);
  EXPECT_FALSE(execution.canConfigureFolders());
  // A session alone is not enough: folders open up once it has a host connection.
  agents->reconcileHostConnection(RivuHostIdentity{.id = "mac-2"}, "mac-2", false);
  EXPECT_TRUE(execution.canConfigureFolders());
  EXPECT_EQ(execution.connectedHostId(), "mac-2");

  // The connection is dropped first, so hosting on this machine has to be enough by itself.
  agents->reconcileHostConnection(std::nullopt, std::nullopt, false);
  session->hosting = true;
  EXPECT_TRUE(execution.runsLocally());
  EXPECT_TRUE(execution.canConfigureFolders());
}

class AgentVersionAdapterTest : public test::ManualClockTest {
 protected:
  // The hub comes first because both members below are constructed from it.
  ChannelHub hub;
  test::ScriptedUpdateService native{hub};
  AgentVersionAdapter versions{std::make_shared<UpdateBridge>(hub, clock)};
};

TEST_F(AgentVersionAdapterTest, ReadsTheInstalledVersionOnlyWhenTheServiceKnowsIt) {
  native.state["channel"] = "beta";
  const auto known = test::runTask(versions.read());
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->version, "1.4.0");
  EXPECT_EQ(known->buildNumber, "140");
  EXPECT_EQ(known->channel, "beta");

  // A version of nothing but spaces counts as unknown and empties the whole result, although the
  // channel is still "beta".
  native.state["currentVersion"] = "  ";
  EXPECT_FALSE(test::runTask(versions.read()).has_value());
}

}  // namespace
}  // namespace trevix

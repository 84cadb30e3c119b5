// A conversation's backend choice: visible at once, written 350 ms after the latest change through
// the workspace gateway, and written again when a failed write meets the stored record.

#include "availability_fixture.h"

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

RivuConversation storedConversation(const std::string& id, std::optional<std::string> preference) {
  RivuConversation conversation;
  conversation.id = id;
  conversation.model = "complex";
  conversation.reasoningEffort = "high";
  conversation.serviceTier = "priority";
  conversation.agentBackendPreference = std::move(preference);
  return conversation;
}

// "<conversation> <model> <effort> <tier> <preference or clear>" of a write.
std::string describeWrite(const RivuWorkspaceConversationSettings& write) {
  return write.conversationId + " " + write.workTier + " " + write.reasoningLevel + " " +
         write.serviceTier.value_or("-") + " " +
         (write.clearAgentBackendPreference ? "clear" : write.agentBackendPreference.value_or("-"));
}

std::vector<std::string> describeWrites(const std::vector<RivuWorkspaceConversationSettings>& all) {
  std::vector<std::string> lines;
  for (const auto& write : all) lines.push_back(describeWrite(write));
  return lines;
}

class ConversationPreferencesTest : public AvailabilityTest {
 protected:
  void SetUp() override {
    selectedConversation = storedConversation("c1", "codex");
    makeProvider(false);
  }
};

TEST_F(ConversationPreferencesTest, QuickChoicesShowAtOnceAndOnlyTheLastIsWrittenAfterTheDelay) {
  provider->updateConversationAgentBackendPreference("claude", "c1");
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(provider->agentBackendPreferenceFor(selectedConversation), "claude");
  EXPECT_EQ(provider->currentAgentBackend(), "claude");
  advance(200ms);
  provider->updateConversationAgentBackendPreference("codex", "c1");
  EXPECT_EQ(provider->agentBackendPreferenceFor(selectedConversation), "codex");
  advance(349ms);
  EXPECT_TRUE(gateway->attempts.empty());
  advance(1ms);
  // The selected conversation is not read again: its model, effort and tier go with the choice.
  EXPECT_THAT(describeWrites(gateway->writes), ElementsAre("c1 complex high priority codex"));
  EXPECT_TRUE(gateway->reads.empty());

  // A clear of another conversation reads it first; one the backend does not know keeps nothing.
  gateway->conversations.emplace("c2", storedConversation("c2", "claude"));
  provider->updateConversationAgentBackendPreference(std::nullopt, "c2");
  provider->updateConversationAgentBackendPreference("claude", "c3");
  EXPECT_EQ(provider->agentBackendPreferenceFor(storedConversation("c2", "claude")), std::nullopt);
  advance(350ms);
  EXPECT_THAT(gateway->reads, ElementsAre("c2", "c3"));
  EXPECT_THAT(describeWrites(gateway->writes),
              ElementsAre("c1 complex high priority codex", "c2 complex high priority clear",
                          "c3   - claude"));
}

TEST_F(ConversationPreferencesTest, TheStoredRecordCatchingUpDropsTheChoice) {
  provider->updateConversationAgentBackendPreference("claude", "c1");
  // While the write waits, the stored record changes nothing.
  provider->reconcileConversationPreference(storedConversation("c1", "claude"));
  EXPECT_EQ(provider->agentBackendPreferenceFor(storedConversation("c1", "codex")), "claude");
  advance(350ms);
  // An older record after a write that did not fail leaves the choice alone and writes nothing.
  provider->reconcileConversationPreference(storedConversation("c1", "codex"));
  EXPECT_EQ(gateway->attempts.size(), 1u);
  EXPECT_EQ(provider->agentBackendPreferenceFor(storedConversation("c1", "codex")), "claude");
  provider->reconcileConversationPreference(storedConversation("c1", "claude"));
  EXPECT_EQ(provider->agentBackendPreferenceFor(storedConversation("c1", "codex")), "codex");
  provider->reconcileConversationPreference(std::nullopt);
}

TEST_F(ConversationPreferencesTest, AFailedWriteIsRetriedOnceForEachArrivalOfTheStoredRecord) {
  gateway->refuseWrites = true;
  provider->updateConversationAgentBackendPreference("claude", "c1");
  advance(350ms);
  ASSERT_EQ(gateway->attempts.size(), 1u);
  EXPECT_THAT(logSink->lines(),
              ElementsAre(HasSubstr("Trevix Rivu could not persist a backend preference: "
                                    "unavailable: The backend is unreachable.")));
  // The choice keeps applying here meanwhile.
  EXPECT_EQ(provider->currentAgentBackend(), "claude");

  provider->reconcileConversationPreference(storedConversation("c1", "codex"));
  EXPECT_EQ(gateway->attempts.size(), 2u);
  provider->reconcileConversationPreference(storedConversation("c1", "codex"));
  EXPECT_EQ(gateway->attempts.size(), 3u);

  gateway->refuseWrites = false;
  provider->reconcileConversationPreference(storedConversation("c1", "codex"));
  EXPECT_THAT(describeWrites(gateway->writes), ElementsAre("c1 complex high priority claude"));
  // Written: an older record that still arrives writes nothing more.
  provider->reconcileConversationPreference(storedConversation("c1", "codex"));
  EXPECT_EQ(gateway->attempts.size(), 4u);
}

TEST_F(ConversationPreferencesTest, DisposingCancelsThePendingWrites) {
  provider->updateConversationAgentBackendPreference("claude", "c1");
  provider->dispose();
  advance(1s);
  EXPECT_TRUE(gateway->attempts.empty());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace trevix::test

// Conversation work reaching this host on the embedded backend: a message sent from another
// client of the account arrives through the realtime ingress, and one sent on this Mac is
// dispatched locally; each becomes a turn this host claims, once.

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/support/stub_agent_client.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/conversation_turn_fixture.h"
#include "support/host_folders.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace conversation_ingress_end_to_end_test {

using test::runTask;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passes every call on and keeps the message ids of the turn leases the backend granted.
class ClaimRecorder final : public CallableFunctions {
 public:
  explicit ClaimRecorder(std::shared_ptr<CallableFunctions> target) : m_target(std::move(target)) {}

  using CallableFunctions::call;
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    // The name and payload are moved into the forwarded call below, so both flags have to be
    // worked out before it.
    const bool claim = name == "claimProjectConversationTurn";
    // A claim of a signalled message is keyed by its message, a recovery claim by the session.
    const bool withSignal =
        claim && payload.value("idempotencyKey", "").starts_with("conversation:");
    // This copy lives in the coroutine's frame and keeps the target alive while the call is
    // suspended.
    std::shared_ptr<CallableFunctions> target = m_target;
    Value answer = co_await target->call(std::move(name), std::move(payload), options);
    if (claim) {
      // An answer that holds no lease adds nothing, so a refused claim does not show up in the
      // recorded ids.
      if (const auto lease = RivuProjectConversationTurnLease::decodeOptional(answer)) {
        // A claim keyed "conversation:..." that is granted m1 is kept as "m1", any other as "m1
        // (recovery)". Comparing with the bare id therefore also checks that the signal led to the
        // claim.
        claimed.push_back(lease->messageId + (withSignal ? "" : " (recovery)"));
      }
    }
    co_return answer;
  }

  std::vector<std::string> claimed;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

// Runs a real scheduler against the embedded backend, with a recorder between its conversation
// gateway and the backend functions. SetUp builds the scheduler but leaves it stopped, so each
// test decides whether messages are sent before or after it begins to listen.
class ConversationIngressTest : public test::ConversationTurnTest {
 protected:
  void SetUp() override {
    ConversationTurnTest::SetUp();
    // Comes before the scheduler and its stores are built, so that host folders they look up
    // resolve inside the temporary directory.
    test::useHostFolders(environment, temp.path());
    identity.emplace(launch(host));
    Backend::Services services = backend->services();
    // Swaps the callable functions alone; the other services stay those of the original backend.
    // The foundation gateway and the second client do not use this copy, so their calls stay out
    // of the record.
    services.functions = recorder;
    const auto recorded = std::make_shared<Backend>(std::move(services));
    scheduler = FoundationConversationScheduler::create(
        FoundationConversationSchedulerSetup{
            .hostAccountId = "alice",
            .clients = {std::make_shared<test::StubAgentClient>("codex"),
                        std::make_shared<test::StubAgentClient>("claude")},
            // A project without a repository: a claimed turn ends before any provider work.
            .source = {.repositoryAttachments =
                           std::make_shared<RivuRepositoryAttachmentsImpl>(runner),
                       .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
                       .orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(
                           *runner, clock, RivuRepositoryIntegrationLock()),
                       .runner = runner,
                       .foundation = foundation},
            .contextCache = std::make_shared<FoundationConversationContextCache>(foundation),
            .foundation = foundation,
            .conversations = makeGateway(recorded),
            .claimPermission = [this] { return mayClaim; },
            .launchIdentity = [this] { return identity; },
            .settings = [] { return RivuWorkspaceSettings{}; }},
        clock, *log);
  }
  // The setup's callbacks capture this fixture, so disposal runs to its end and the scheduler is
  // dropped while the members and the base class's backend are still in place.
  void TearDown() override {
    runTask(scheduler->dispose());
    scheduler.reset();
    ConversationTurnTest::TearDown();
  }

  // Sends from a second client of the account, with its own connection to the backend.
  RivuProjectConversationMessage sendFromAnotherClient(std::string body, std::string messageId) {
    const std::shared_ptr<Backend> other = connectEmbeddedBackend(server, clock, clientOptions());
    // Signs in as alice, the account the scheduler was given as its host account, so the message
    // belongs to the same user.
    runTask(other->authentication().signInWithCustomToken(customToken("alice")));
    RivuProjectConversationSendRequest sending;
    sending.organizationId = kOrganization;
    sending.projectId = kProject;
    sending.conversationId = "project";
    sending.body = std::move(body);
    sending.messageId = std::move(messageId);
    sending.requestedProvider = "codex";
    // Blocks until the send's persisted future completes, so whatever a test does next happens
    // after the message was stored.
    return runTask(test::awaitFuture(makeGateway(other)->sendMessage(sending).persisted));
  }

  std::vector<std::string> pendingIds() const {
    std::vector<std::string> ids;
    for (const std::string& queued : scheduler->pendingWorkSignals()) {
      ids.push_back(
          FoundationConversationWorkSignals::messageIdFromWorkSignal(queued).value_or("<none>"));
    }
    return ids;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  PsProcessTable processTable{clock};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  // Dereferences the inherited backend while members are being initialized, so the base class must
  // have created it in its constructor, not in SetUp.
  std::shared_ptr<ClaimRecorder> recorder =
      std::make_shared<ClaimRecorder>(backend->services().functions);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  Mac host = mac();
  std::optional<RivuHostLaunchIdentity> identity;
  // The claim callback reads this flag at each call, so a test can hold claims back and allow them
  // later on the same scheduler.
  bool mayClaim = true;
  std::shared_ptr<FoundationConversationScheduler> scheduler;
};

// Covers the live path: the scheduler is already listening when the message is sent, so the signal
// has to come from the ingress. The bare "m1" shows that the claim was keyed by the message and
// was not a recovery.
TEST_F(ConversationIngressTest, AMessageSentFromAnotherClientBecomesATurnThisHostClaims) {
  scheduler->start();
  flushEvents();
  sendFromAnotherClient("Explain the login page", "m1");
  ASSERT_TRUE(test::spinUntil([this] { return !recorder->claimed.empty(); }));
  EXPECT_THAT(recorder->claimed, ElementsAre("m1"));
  EXPECT_EQ(scheduler->seenWorkSignals().size(), 1u);
}

TEST_F(ConversationIngressTest, AMessageDispatchedLocallyIsClaimedOnceThoughTheIngressBringsItToo) {
  // Sent before this host listens: the local dispatch comes first, the ingress child after.
  mayClaim = false;
  const RivuProjectConversationMessage sent = sendFromAnotherClient("Add a dark mode", "m2");
  FoundationLocalConversationDispatch dispatch{.message = sent, .requestedProvider = "codex"};
  scheduler->dispatchLocal(dispatch);
  scheduler->dispatchLocal(dispatch);  // the same message again: queued once
  // With claims refused, the dispatched message stays in the queue, where the two dispatches can
  // be seen to have made one entry.
  EXPECT_THAT(pendingIds(), ElementsAre("m2"));
  mayClaim = true;
  scheduler->start();
  ASSERT_TRUE(test::spinUntil([this] { return !recorder->claimed.empty(); }));
  // The first claim ends the wait above, but the ingress child or a second claim may still be on
  // its way. These extra rounds give a duplicate time to appear before the list is compared.
  for (int round = 0; round < 20; ++round) flushEvents();

  EXPECT_THAT(recorder->claimed, ElementsAre("m2"));
  EXPECT_EQ(scheduler->seenWorkSignals().size(), 1u);  // the ingress did deliver it
  EXPECT_THAT(pendingIds(), IsEmpty());
  EXPECT_TRUE(scheduler->locallyDispatchedMessageIds().contains("m2"));
}

TEST_F(ConversationIngressTest, AnIngressChildRepeatedInEverySnapshotIsQueuedOnce) {
  // Claims stay refused for the whole test, so the signal remains queued and repeated entries
  // would be visible.
  mayClaim = false;
  sendFromAnotherClient("First", "m3");
  scheduler->start();
  flushEvents();
  // Has to stop the test on failure, because the next line dereferences the first element of this
  // set.
  ASSERT_EQ(scheduler->seenWorkSignals().size(), 1u);
  const std::string child = *scheduler->seenWorkSignals().begin();
  // Nine more snapshots of the same child, padded or not, and blank ones in between.
  for (int snapshot = 0; snapshot < 9; ++snapshot) {
    // Odd rounds pass the child as it came (1, 3, 5, 7) and even ones pad it (0, 2, 4, 6, 8). The
    // padded form must count as the same signal, or the seen set would grow to two.
    scheduler->handleWorkSignal(snapshot % 2 ? child : "  " + child + "\n");
    // Rounds 0, 3 and 6 send spaces and the other six an empty string; neither may be queued or
    // remembered.
    scheduler->handleWorkSignal(snapshot % 3 ? "" : "   ");
  }
  EXPECT_THAT(pendingIds(), ElementsAre("m3"));
  EXPECT_EQ(scheduler->seenWorkSignals().size(), 1u);
  EXPECT_THAT(recorder->claimed, IsEmpty());
}

TEST(LocalConversationDispatchTest, TheSignalCarriesAttachmentsAndGenerationOnlyWhenPresent) {
  struct Case {
    bool attachment;
    bool generation;
    // Compared as a vector, so the order of the keys matters as well as their presence.
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {false,
       false,
       {"organizationId", "projectId", "conversationId", "messageId", "body", "createdAtIso8601",
        "requestedProvider"}},
      {true,
       false,
       {"organizationId", "projectId", "conversationId", "messageId", "body", "attachments",
        "createdAtIso8601", "requestedProvider"}},
      {true,
       true,
       {"organizationId", "projectId", "conversationId", "messageId", "body", "attachments",
        "createdAtIso8601", "conversationGeneration", "requestedProvider"}},
  };
  for (const Case& test : cases) {
    FoundationLocalConversationDispatch dispatch;
    dispatch.message.id = "m1";
    dispatch.message.organizationId = "org";
    dispatch.message.projectId = "proj";
    dispatch.message.conversationId = "project";
    dispatch.message.body = "Hello";
    dispatch.message.createdAtIso8601 = "2026-12-01T10:00:00Z";
    if (test.attachment) {
      RivuAttachment image;
      image.id = "a1";
      image.name = "a.png";
      dispatch.message.attachments.push_back(image);
    }
    // Zero is a generation that is present: the key must be written because the optional is set,
    // not because its value is nonzero.
    if (test.generation) dispatch.message.conversationGeneration = 0;
    dispatch.requestedProvider = "claude";
    const Value payload = Value::parse(dispatch.workSignal());
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    EXPECT_EQ(keys, test.keys);
    EXPECT_EQ(payload.at("requestedProvider"), "claude");
  }
}

}  // namespace conversation_ingress_end_to_end_test
}  // namespace trevix

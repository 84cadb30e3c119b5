/*
 * Drives conversation turns from a lease to their terminal call, with a scripted agent client on
 * one side and a recording gateway on the other, and checks what reached each. On the usual path
 * makeTurn wires the fixture's shared fakes, start and flushEvents bring the run to its provider
 * turn, and the test then emits provider events or calls a tool through the handler captured with
 * the thread. The run's future finishes once the turn has ended. Because the fakes outlive a
 * single turn, tests that loop over cases clear the lists they count before each case.
 */
#include "agents/host/conversation/foundation_active_conversation_turn.h"

#include "agents/host/conversation/conversation_turn_fakes.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/support/stub_agent_client.h"
#include "agents/support/unscripted_conversation_gateway.h"
#include "base/async/stream.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace active_conversation_turn_test {

using Turn = FoundationActiveConversationTurn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kThread = "thread-1";

// An agent client whose threads and turns the test scripts: every request is kept, events are
// emitted by the test, and a thread start can be held open.
class ScriptedTurnClient final : public test::StubAgentClient {
 public:
  std::vector<AgentThreadStart> starts;
  std::vector<AgentThreadResume> resumes;
  std::vector<AgentTurnStart> turns;
  std::vector<std::string> interrupts;
  // When set, a resume is still recorded but then refused as an unknown thread, which is how a
  // test reaches the fallback to a new thread.
  bool resumeFails = false;
  std::optional<std::string> startTurnError;
  // While this holds a completer, startThread records its request and then waits on it, so a test
  // can keep the run in preparation and let it go on later with complete().
  std::optional<Completer<void>> holdThreadStart;

  // The latest start wins whenever there was one, even if a resume was recorded after it. Call
  // this only once a thread has been started or resumed, since otherwise there is no request to
  // take the handler from.
  AgentToolHandler toolHandler() const {
    return starts.empty() ? resumes.back().toolHandler : starts.back().toolHandler;
  }

  QCoro::Task<std::string> startThread(AgentThreadStart request) override {
    starts.push_back(std::move(request));
    if (holdThreadStart) {
      const Future<void> held = holdThreadStart->future();
      co_await held;
    }
    co_return std::string(kThread);
  }
  QCoro::Task<void> resumeThread(AgentThreadResume request) override {
    resumes.push_back(std::move(request));
    // The request was moved into the list a line earlier, so the thread id has to be read from the
    // stored copy. A refused resume therefore also counts in resumes.
    if (resumeFails) throw AgentThreadNotFoundException(resumes.back().threadId, "gone");
    co_return;
  }
  QCoro::Task<void> startTurn(AgentTurnStart request) override {
    // Copied rather than moved, because the authority check below still uses the request.
    // Recording comes first, so a turn that startTurnError refuses is still seen in turns.
    turns.push_back(request);
    request.assertAuthority();
    if (startTurnError) throw AgentStateError(*startTurnError);
    co_return;
  }
  QCoro::Task<void> steerTurn(AgentTurnSteer) override { co_return; }
  // Only notes the thread. No turn/completed event follows, so a run that ends after an interrupt
  // does so without any further word from the provider.
  QCoro::Task<void> interruptTurn(std::string threadId) override {
    interrupts.push_back(std::move(threadId));
    co_return;
  }
  QCoro::Task<void> archiveThread(std::string) override { co_return; }
};

// Stamps the fixture's thread id on the event, replacing any threadId the caller put into params.
// The parameters are taken by value, so the caller's own object is not changed.
AgentEvent turnEvent(std::string method, Value params) {
  params["threadId"] = kThread;
  return AgentEvent{.method = std::move(method), .params = std::move(params)};
}

// A conversation gateway that keeps every turn call, and fails the ones the test names.
class RecordingTurnGateway : public test::UnscriptedProjectConversationGateway {
 public:
  // The recording lists are mutable because the gateway's calls are const, yet each has to leave a
  // trace for the test to read.
  mutable std::vector<RivuConversationTurnCompletion> completions;
  mutable std::vector<RivuConversationQueuedTicketCompletion> queuedCompletions;
  mutable std::vector<RivuConversationProposalCompletion> proposalCompletions;
  mutable std::vector<RivuConversationTurnFailure> failures;
  mutable std::vector<RivuConversationTurnRelease> releases;
  mutable int clears = 0;
  mutable std::vector<RivuConversationTurnRouteRequest> routes;
  mutable std::vector<RivuConversationTicketControlRequest> controls;
  mutable std::vector<RivuConversationActionOutcome> outcomes;
  mutable std::vector<std::vector<RivuAssistantMessage>> published;
  mutable std::vector<RivuConversationTurnPublication> streamed;
  // One entry for each context load: the sequence after which messages were asked for, or nullopt
  // when the load began at the start of the conversation.
  mutable std::vector<std::optional<std::int64_t>> contextCursors;
  // The code a terminal call (complete, fail, release) fails with.
  std::optional<std::string> terminalFailure;
  // Handed back for every route call whatever the request says, so a test that expects a certain
  // ticket has to set it before the tool call.
  RivuProjectConversationTurnRoute routeAnswer{};
  std::vector<RivuProjectConversationMessage> context;

  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationTurnCompletion completion) const override {
    fails("complete-project-conversation-turn");
    completions.push_back(std::move(completion));
    co_return RivuProjectConversationMessage{};
  }
  QCoro::Task<void> completeQueuedTicketTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationQueuedTicketCompletion completion) const override {
    fails("complete-project-conversation-turn");
    queuedCompletions.push_back(std::move(completion));
    co_return;
  }
  QCoro::Task<void> completeProposalTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                         RivuConversationProposalCompletion completion) const override {
    fails("complete-project-conversation-turn");
    proposalCompletions.push_back(std::move(completion));
    co_return;
  }
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                             RivuConversationTurnFailure failure) const override {
    failures.push_back(std::move(failure));
    co_return;
  }
  QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                RivuConversationTurnRelease release) const override {
    releases.push_back(std::move(release));
    co_return;
  }
  QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease) const override {
    ++clears;
    co_return;
  }
  QCoro::Task<RivuProjectConversationTurnRoute> routeTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationTurnRouteRequest request) const override {
    routes.push_back(std::move(request));
    co_return RivuProjectConversationTurnRoute(routeAnswer);
  }
  QCoro::Task<Value> controlTicket(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                   RivuConversationTicketControlRequest request) const override {
    controls.push_back(std::move(request));
    // The action comes from the stored copy, since the request has been moved from. A "pause"
    // request is thus answered with an object whose action is "pause".
    co_return Value{{"action", controls.back().action}};
  }
  QCoro::Task<void> recordActionOutcome(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                        RivuConversationActionOutcome outcome) const override {
    outcomes.push_back(std::move(outcome));
    co_return;
  }
  QCoro::Task<void> publishAssistantMessages(std::string, RivuHostLaunchIdentity,
                                             std::vector<RivuAssistantMessage> messages,
                                             std::optional<std::string>,
                                             std::optional<RivuProjectConversationTurnLease>,
                                             std::optional<RivuRunLease>) const override {
    published.push_back(std::move(messages));
    co_return;
  }
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                               RivuConversationTurnPublication publication) const override {
    streamed.push_back(std::move(publication));
    co_return;
  }
  // Returns the same messages whatever cursor it is given. A test of resuming must therefore look
  // at contextCursors and not at what was loaded.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t> afterSequence, RivuProjectConversationTurnLease,
      int) const override {
    contextCursors.push_back(afterSequence);
    co_return std::vector<RivuProjectConversationMessage>(context);
  }

 private:
  // The three completing calls run this before they record, so a refused completion leaves no
  // entry in its list. failTurn and releaseTurn do not consult it, which lets a test see the fail
  // call that follows a refused completion.
  void fails(const char* operation) const {
    if (terminalFailure) {
      throw RivuFoundationException(*terminalFailure, operation, "The backend refused the call.");
    }
  }
};

class TurnDrafts : public test::TurnFoundation {
 public:
  std::vector<RivuTicketDraftRequest> created;
  std::vector<RivuTicketDraft> updated;
  QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest request) override {
    created.push_back(request);
    RivuTicketDraft draft;
    // The id is derived from the idempotency key, so repeating a request under the same key gives
    // the same draft id, as a backend that honours the key would. The request must carry a key,
    // because the optional is read without a check.
    draft.id = "draft-" + sha256Hex(*request.idempotencyKey).substr(0, 8);
    co_return draft;
  }
  QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft) override {
    updated.push_back(draft);
    co_return draft;
  }
};

// Time moves only when a test calls advance, so a turn that ends without it cannot have ended by a
// time limit. The fakes are fixture members shared by the turns a test makes, and what they record
// adds up across those turns.
class ActiveConversationTurnTest : public test::ManualClockTest, protected test::SourceEnvironment {
 protected:
  ActiveConversationTurnTest() {
    // Gives the host runtime a folder under the fixture's temporary path. It is set before a test
    // body resolves a workspace, so sourcedLease creates its repository there.
    environment.set("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", (temp.path() / "runtime").string());
  }

  // A Main Chat lease with a token but no repository, ticket or sketch, so a turn made from it has
  // its source pending. Tests change fields on their own copy to get the other kinds of turn.
  RivuProjectConversationTurnLease lease() const {
    RivuProjectConversationTurnLease made;
    made.organizationId = "org-1";
    made.projectId = "project-1";
    made.conversationId = "main";
    made.messageId = "m-1";
    made.messageBody = "Please look at the login page.";
    made.provider = "codex";
    made.workTier = "normal";
    made.reasoningLevel = "medium";
    made.hostId = "host-1";
    made.sessionId = "session-1";
    made.leaseToken = "lease-token";
    made.fence = 4;
    made.messageConversationSequence = 1;
    made.conversationGeneration = 1;
    return made;
  }

  // Each call builds a new context cache, so cached context does not carry over between turns of
  // one test, while client, gateway and foundation are shared. The callbacks capture the fixture
  // and append to its lists, so the fixture must outlive any turn that can still report. Leaving
  // out the stored binding gives a turn with no earlier thread to resume.
  std::shared_ptr<Turn> makeTurn(RivuProjectConversationTurnLease turnLease,
                                 std::optional<FoundationConversationThreadBinding> stored = {}) {
    FoundationActiveConversationTurnSetup setup{
        .source = {.repositoryAttachments = attachments,
                   .workspaceStorage = storage,
                   .orchestrator = orchestrator,
                   .runner = runner,
                   .foundation = foundation},
        .client = client,
        .contextCache = std::make_shared<FoundationConversationContextCache>(foundation),
        .foundation = foundation,
        .conversations = gateway,
        .identity = RivuHostLaunchIdentity("host-1", "session-1", "proof-1"),
        .lease = std::move(turnLease),
        .liveTurn = [this](RivuProjectConversationLiveTurn live) { liveTurns.push_back(live); },
        .threadBinding = [this](FoundationConversationThreadBinding b) { bindings.push_back(b); },
        .storedBinding = std::move(stored)};
    return Turn::create(std::move(setup), clock, log);
  }

  // Plays a whole provider turn: started, one finished agent message, then completed with the
  // given status. An empty text leaves the message out, so the turn ends with no assistant output
  // at all. The run must already have started its provider turn, which is why callers flush after
  // start. The final flush lets the run act on the events before the caller checks anything.
  void providerAnswers(const std::string& text, const std::string& status = "completed",
                       const std::optional<std::string>& error = std::nullopt) {
    client->emit(turnEvent("turn/started", {{"turn", {{"id", "t1"}}}}));
    if (!text.empty()) {
      client->emit(turnEvent("item/completed",
                             {{"turnId", "t1"},
                              {"item", {{"type", "agentMessage"}, {"id", "a1"}, {"text", text}}}}));
    }
    // The items list stays empty, so the answer can reach the turn only through the item/completed
    // event above.
    Value turn{{"id", "t1"}, {"status", status}, {"items", Value::array()}};
    if (error) turn["error"] = *error;
    client->emit(turnEvent("turn/completed", {{"turn", turn}}));
    flushEvents();
  }

  // Runs an action tool call the way the agent makes it.
  AgentDynamicToolResult callTool(const std::string& name, Value arguments) {
    // Waits for the tool's result, so this suits only calls that can finish without further help
    // from the test. A call that has to stay pending is made through toolHandler and kept as a
    // future, as the test of the lease without a token does.
    return test::runTask(client->toolHandler()(name, std::optional<Value>(std::move(arguments))));
  }

  // The project "app" in the managed main lane of "repo-1", and a lease of a turn that works on it.
  RivuProjectConversationTurnLease sourcedLease() {
    // Resolved with the same host, session and proof that makeTurn puts into its setup, and with
    // the lease's organization, so the repository is created in the workspace belonging to that
    // identity.
    const RivuWorkspaceRootDescriptor workspace = test::runTask(storage->resolveWorkspaceDescriptor(
        RivuHostLaunchIdentity("host-1", "session-1", "proof-1"), "org-1", "repo-1"));
    const std::filesystem::path main =
        std::filesystem::path(workspace.repositoriesDirectory()) / "repo-1" / "lanes" / "main";
    // The repository is made once and later calls only build another lease. A second initial
    // commit would fail for want of changes. The file inside "app" matters too, because git does
    // not track an empty folder and the project path would be missing from the commit.
    if (!std::filesystem::exists(main / ".git")) {
      std::filesystem::create_directories(main / "app");
      test::git(main, {"init", "--quiet", "--initial-branch=main"});
      test::writeFile(main / "app" / "index.txt", "hello\n");
      test::git(main, {"add", "--all"});
      test::git(main, {"commit", "--quiet", "-m", "Initial commit"});
    }
    auto made = lease();
    made.repositoryId = "repo-1";
    made.pathInRepository = "app";
    return made;
  }

  // The marker stands in when no live turn was published, so a comparison fails with a readable
  // value instead of reading the back of an empty list.
  std::string closingActivity() const {
    return liveTurns.empty() ? std::string("<none>") : liveTurns.back().activity;
  }

  // Declared before log, which takes it in its initializer. Members are built in declaration
  // order, so swapping the two would pass on a pointer that is not yet constructed.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  std::shared_ptr<ScriptedTurnClient> client = std::make_shared<ScriptedTurnClient>();
  std::shared_ptr<RecordingTurnGateway> gateway = std::make_shared<RecordingTurnGateway>();
  std::shared_ptr<TurnDrafts> foundation = std::make_shared<TurnDrafts>();
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage =
      std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::vector<RivuProjectConversationLiveTurn> liveTurns;
  std::vector<FoundationConversationThreadBinding> bindings;
};

// ---- the run and its lease ----

TEST_F(ActiveConversationTurnTest, AnAnswerCompletesTheTurnOnceAndPublishesItsThread) {
  auto turn = makeTurn(lease());
  const Future<void> run = turn->start();
  // start hands back a future at once. The flush lets the run prepare its thread and start the
  // provider turn, after which it waits for events.
  flushEvents();
  ASSERT_EQ(client->turns.size(), 1u);
  EXPECT_EQ(client->turns[0].threadId, kThread);
  providerAnswers("The login page checks the session first.");
  ASSERT_TRUE(run.isDone());

  ASSERT_EQ(gateway->completions.size(), 1u);
  const RivuConversationTurnCompletion& completion = gateway->completions[0];
  EXPECT_EQ(completion.body, "The login page checks the session first.");
  EXPECT_EQ(completion.provider, "codex");
  EXPECT_EQ(completion.reasoningLevel, "medium");
  ASSERT_TRUE(completion.assistantMessages);
  EXPECT_EQ(completion.assistantMessages->size(), 1u);
  EXPECT_TRUE(gateway->failures.empty());
  EXPECT_TRUE(gateway->releases.empty());
  EXPECT_TRUE(turn->end().finished());

  // The new thread's binding, then the complete one once the provider turn started.
  ASSERT_EQ(bindings.size(), 2u);
  // The first binding has no input message because the thread exists but has been sent nothing
  // yet. The second takes "m-1" and sequence 1 from the lease, so a later turn can tell which
  // messages the thread has seen.
  EXPECT_EQ(bindings[0].contextVersion, 3);
  EXPECT_EQ(bindings[0].lastInputMessageId, std::nullopt);
  EXPECT_EQ(bindings[1].lastInputMessageId, "m-1");
  EXPECT_EQ(bindings[1].contextSequence, 1);
  EXPECT_THAT(*bindings[1].nativeInputMessageIds, ElementsAre("m-1"));

  EXPECT_EQ(closingActivity(), "completed");
  // The execution id joins the lease's message id and its fence: "m-1" and 4 give "m-1:4".
  EXPECT_EQ(liveTurns.back().executionId, "m-1:4");
  // A later release or loss makes no second terminal call.
  test::runTask(turn->requestRelease());
  test::runTask(turn->loseLease("The conversation owner changed."));
  EXPECT_TRUE(gateway->releases.empty());
  EXPECT_EQ(gateway->completions.size(), 1u);
}

// The run is never started here, so the release request has to end the turn by itself. The clock
// is not moved either, which shows that this path does not wait for the eight second limit.
TEST_F(ActiveConversationTurnTest, AReleaseRequestedBeforePreparationEndsReleasesWithoutAProviderTurn) {
  auto turn = makeTurn(lease());
  test::runTask(turn->requestRelease());
  EXPECT_TRUE(client->starts.empty());
  EXPECT_TRUE(client->turns.empty());
  ASSERT_EQ(gateway->releases.size(), 1u);
  EXPECT_TRUE(gateway->completions.empty());
  EXPECT_TRUE(gateway->failures.empty());
  EXPECT_TRUE(turn->end().released());
  EXPECT_EQ(closingActivity(), "completed");
}

TEST_F(ActiveConversationTurnTest, AReleaseDuringTheProviderTurnInterruptsItAndReleasesTheLease) {
  auto turn = makeTurn(lease());
  const Future<void> run = turn->start();
  flushEvents();
  ASSERT_EQ(client->turns.size(), 1u);
  // The fake sends no completion after the interrupt and the clock stands still. That the release
  // finishes at all shows that the run settles because of the interrupt, not through a provider
  // event or a time limit.
  test::runTask(turn->requestRelease());
  EXPECT_THAT(client->interrupts, ElementsAre(kThread));
  ASSERT_TRUE(run.isDone());
  ASSERT_EQ(gateway->releases.size(), 1u);
  EXPECT_EQ(gateway->releases[0].provider, "codex");
  EXPECT_TRUE(gateway->completions.empty());
  EXPECT_TRUE(gateway->failures.empty());
  EXPECT_EQ(closingActivity(), "completed");
}

TEST_F(ActiveConversationTurnTest, ARunThatDoesNotSettleIsReleasedAfterEightSeconds) {
  // Holding the thread start keeps the run inside preparation, with no provider turn to interrupt.
  // The release can then end only through its time limit.
  client->holdThreadStart.emplace();
  auto turn = makeTurn(lease());
  const Future<void> run = turn->start();
  flushEvents();
  // Kept as a future because the release cannot finish before the clock moves, and the clock is
  // moved by the lines that follow.
  const Future<void> release = toFuture(turn->requestRelease());
  // Seven seconds must not be enough, and one more brings the total to exactly eight. The two
  // steps together pin the limit from both sides.
  advance(std::chrono::seconds(7));
  EXPECT_TRUE(gateway->releases.empty());
  advance(std::chrono::seconds(1));
  flushEvents();
  ASSERT_TRUE(release.isDone());
  EXPECT_EQ(gateway->releases.size(), 1u);

  // The run wakes up later, finds its lease released, and makes no call of its own.
  test::runTask(turn->loseLease("late"));
  // Lets the stuck run continue after both the release and a late loss of the lease. It has to
  // notice that the turn is over before it starts a provider turn, so turns stays empty and the
  // single release stays the only one.
  client->holdThreadStart->complete();
  flushEvents();
  ASSERT_TRUE(run.isDone());
  EXPECT_EQ(gateway->releases.size(), 1u);
  EXPECT_TRUE(client->turns.empty());
  EXPECT_TRUE(gateway->failures.empty());
}

TEST_F(ActiveConversationTurnTest, EachLeaseAnswerEndsTheTurnAsItsKindSays) {
  struct Case {
    const char* code;
    bool lost;  // a definitive lease error: no fail call, the lease is simply gone
  };
  // The first six codes mean that the lease no longer belongs to this host, so a fail call under
  // it would be pointless. The last two say only that the backend could not be reached or was too
  // slow, so the turn still tries to report its failure.
  const Case cases[] = {{"aborted", true},          {"permission-denied", true},
                        {"unauthenticated", true},  {"not-found", true},
                        {"lease-session-mismatch", true}, {"data-loss", true},
                        {"unavailable", false},     {"deadline-exceeded", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The gateway and the live turn list serve all the cases. Without clearing them, a failure or
    // a closing activity from the previous case could satisfy the checks of this one.
    gateway->failures.clear();
    liveTurns.clear();
    // Refuses the completion but not the fail call. With "unavailable" the run goes on to failTurn
    // and one failure is recorded. With "aborted" it stops at the refusal, leaseLost() is true and
    // the failures stay empty.
    gateway->terminalFailure = c.code;
    auto turn = makeTurn(lease());
    const Future<void> run = turn->start();
    flushEvents();
    providerAnswers("Done.");
    ASSERT_TRUE(run.isDone());
    EXPECT_EQ(turn->end().leaseLost(), c.lost);
    if (c.lost) {
      EXPECT_TRUE(gateway->failures.empty());
    } else {
      ASSERT_EQ(gateway->failures.size(), 1u);
      EXPECT_EQ(gateway->failures[0].failureCode, "host_conversation_failed");
    }
    // The live turn closes with "errors" in both kinds of case, so observers see the failure even
    // when the backend was sent no fail call.
    EXPECT_EQ(closingActivity(), "errors");
  }
}

TEST_F(ActiveConversationTurnTest, AnExhaustedAllowanceCountsOnlyBeforeAnyAssistantMessage) {
  const std::string limit = "You've hit your usage limit reached for this plan.";
  // The same error text is judged by what came before it. With no text the provider fails before
  // any message and the code is provider_allowance_exhausted. After "Looking." it is the general
  // host_conversation_failed. The failure message is the provider's own text both times.
  for (const bool messageFirst : {false, true}) {
    SCOPED_TRACE(messageFirst ? "after a message" : "before any message");
    gateway->failures.clear();
    auto turn = makeTurn(lease());
    const Future<void> run = turn->start();
    flushEvents();
    providerAnswers(messageFirst ? "Looking." : "", "failed", limit);
    ASSERT_TRUE(run.isDone());
    ASSERT_EQ(gateway->failures.size(), 1u);
    EXPECT_EQ(gateway->failures[0].failureCode,
              messageFirst ? "host_conversation_failed" : "provider_allowance_exhausted");
    EXPECT_EQ(gateway->failures[0].failureMessage, limit);
  }
}

TEST_F(ActiveConversationTurnTest, ALongFailureIsSentAsItsFirstThousandUnitsWithoutTrailingBlanks) {
  // The text is 995 + 5 + 500 = 1500 units long. Its first 1000 are the x's and the five blanks,
  // and trimming the blanks leaves 995. Trimming before the cut would not remove them, since they
  // lie in the middle of the full text.
  client->startTurnError = std::string(995, 'x') + "     " + std::string(500, 'y');
  auto turn = makeTurn(lease());
  // The future is passed as a parameter so that it is copied into the coroutine's frame and stays
  // valid while the coroutine is suspended. A capture would live in the lambda object instead,
  // which the frame does not keep alive.
  test::runTask([](Future<void> run) -> QCoro::Task<void> { co_await run; }(turn->start()));
  ASSERT_EQ(gateway->failures.size(), 1u);
  EXPECT_EQ(gateway->failures[0].failureMessage, std::string(995, 'x'));
  // Blanks go from both ends, also when nothing has to be cut. The limit counts UTF-16 units: in
  // the call after this one, 999 letters and a character of two units make 1001, and a cut at 1000
  // would split that character, so only the letters remain.
  EXPECT_EQ(Turn::boundedFailure("  short  "), "short");
  // Never inside a code point: a cut at a surrogate pair keeps the pair out whole.
  EXPECT_EQ(Turn::boundedFailure(std::string(999, 'a') + "\U0001F600"), std::string(999, 'a'));
}

TEST_F(ActiveConversationTurnTest, ALeaseWithoutTokenRunsButNeverEndsOnTheBackend) {
  auto tokenless = lease();
  // A token of blanks counts as no token. The lease keeps all its other fields, so the turn still
  // reaches the provider and only the calls that need the lease's authority are held back.
  tokenless.leaseToken = " ";
  auto turn = makeTurn(tokenless);
  const Future<void> run = turn->start();
  flushEvents();
  // A decision waits for the lease's authority, which never comes.
  const Future<AgentDynamicToolResult> action = toFuture(client->toolHandler()(
      "trevix_action", Value{{"disposition", "conversationOnly"}, {"answer", "Fine."}}));
  // The provider has finished, yet neither the run nor the tool call may end, because each still
  // waits for authority. A completion recorded at this point would have been sent without a token.
  providerAnswers("An answer nobody records.");
  EXPECT_FALSE(run.isDone());
  EXPECT_FALSE(action.isDone());
  EXPECT_TRUE(gateway->completions.empty());

  // Letting go of the lease is what frees both waiters. The run ends with one clearTurn, which
  // takes no host identity, and none of the other terminal calls. The waiting tool call gets an
  // unsuccessful result, so the agent is not left hanging.
  test::runTask([](Future<void> f) -> QCoro::Task<void> { co_await f; }(turn->releaseLease()));
  flushEvents();
  ASSERT_TRUE(run.isDone());
  ASSERT_TRUE(action.isDone());
  EXPECT_FALSE(action.result().success);
  EXPECT_EQ(gateway->clears, 1);
  EXPECT_TRUE(gateway->releases.empty());
  EXPECT_TRUE(gateway->completions.empty());
  EXPECT_TRUE(gateway->failures.empty());
}

// ---- the provider thread ----

TEST_F(ActiveConversationTurnTest, AStoredBindingIsResumedOnlyWhenEveryPartStillFits) {
  // The source is pending in these turns: they run in the routing folder.
  const auto routing = [this] {
    // This turn only works out the routing folder, and its provider turn is never started. The
    // folder is asked for rather than written down because the stored binding must name exactly
    // the same path to be resumed.
    auto turn = makeTurn(lease());
    return test::runTask([](std::shared_ptr<Turn> t) -> QCoro::Task<std::string> {
      co_return (co_await t->thread().prepareTurn()).projectDirectory;
    }(turn));
  }();
  // The binding that matches in every part. The cases below each spoil one field of a copy, so a
  // thread that is not resumed can be put down to that field alone.
  FoundationConversationThreadBinding fits{.provider = "codex",
                                           .threadId = "stored-thread",
                                           .repoPath = routing,
                                           .contextVersion = 3,
                                           .contextSequence = 41,
                                           .conversationGeneration = 5,
                                           .nativeInputMessageIds = std::vector<std::string>{}};
  // The generation equals the binding's 5. The message has sequence 45 while the stored context
  // stops at 41, so a resumed thread has to ask for what came after 41.
  auto generationFive = lease();
  generationFive.conversationGeneration = 5;
  generationFive.messageConversationSequence = 45;
  struct Case {
    const char* name;
    std::function<void(FoundationConversationThreadBinding&)> change;
    bool resumed;
  };
  const Case cases[] = {
      {"fits", [](auto&) {}, true},
      {"older generation", [](auto& b) { b.conversationGeneration = 4; }, false},
      {"context version 2", [](auto& b) { b.contextVersion = 2; }, false},
      {"other provider", [](auto& b) { b.provider = "claude"; }, false},
      {"other folder", [](auto& b) { b.repoPath = "/elsewhere"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->starts.clear();
    client->resumes.clear();
    gateway->contextCursors.clear();
    auto stored = fits;
    c.change(stored);
    auto turn = makeTurn(generationFive, stored);
    (void)turn->start();
    flushEvents();
    EXPECT_EQ(client->resumes.size(), c.resumed ? 1u : 0u);
    EXPECT_EQ(client->starts.size(), c.resumed ? 0u : 1u);
    // A resumed thread loads its context after the cursor; a new one from the start.
    ASSERT_EQ(gateway->contextCursors.size(), 1u);
    EXPECT_EQ(gateway->contextCursors[0],
              c.resumed ? std::optional<std::int64_t>(41) : std::nullopt);
    // The provider never answers in these cases, so the turn is ended by hand. Otherwise it would
    // stay active on the client that the next case uses as well.
    test::runTask(turn->loseLease("end of case"));
  }

  // A resume the provider refuses starts a new thread with the same tools and sandbox.
  client->starts.clear();
  client->resumes.clear();
  // The binding fits, so the turn tries to resume and the client refuses it. Both requests are
  // recorded, which allows the new thread's sandbox and tools to be compared with those of the
  // refused resume. A fallback with a wider sandbox would be caught here.
  client->resumeFails = true;
  auto turn = makeTurn(generationFive, fits);
  (void)turn->start();
  flushEvents();
  ASSERT_EQ(client->resumes.size(), 1u);
  ASSERT_EQ(client->starts.size(), 1u);
  EXPECT_EQ(client->starts[0].sandbox, client->resumes[0].sandbox);
  EXPECT_EQ(client->starts[0].tools.size(), client->resumes[0].tools.size());
  test::runTask(turn->loseLease("end"));
}

TEST_F(ActiveConversationTurnTest, TheSandboxAndToolsFollowTheKindOfTurn) {
  // A Main Chat turn with its project in the managed main lane may change the source.
  const RivuProjectConversationTurnLease withSource = sourcedLease();

  struct Case {
    const char* name;
    std::function<void(RivuProjectConversationTurnLease&)> change;
    std::string sandbox;
    bool sketchTools;
  };
  // All rows start from the same lease with its source and change at most one field. Full access
  // needs both a repository and a turn without a target: a ticket or sketch turn stays read-only
  // even though its repository is there. The sketch row also swaps the tools, gaining
  // trevix_sketch_read and losing trevix_action.
  const Case cases[] = {
      {"main chat with its source", [](auto&) {}, "danger-full-access", false},
      {"pending source", [](auto& l) { l.repositoryId = ""; }, "read-only", false},
      {"ticket", [](auto& l) { l.targetTicketId = "ticket-1"; }, "read-only", false},
      {"sketch", [](auto& l) { l.targetSketchId = "sketch-1"; }, "read-only", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->starts.clear();
    // A copy for each case, so the field one row changes does not carry over to the next.
    auto turnLease = withSource;
    c.change(turnLease);
    auto turn = makeTurn(turnLease);
    (void)turn->start();
    flushEvents();
    ASSERT_EQ(client->starts.size(), 1u);
    EXPECT_EQ(client->starts[0].sandbox, c.sandbox);
    std::vector<std::string> names;
    for (const auto& tool : client->starts[0].tools) names.push_back(tool.name);
    const bool hasSketch =
        std::find(names.begin(), names.end(), "trevix_sketch_read") != names.end();
    const bool hasAction = std::find(names.begin(), names.end(), "trevix_action") != names.end();
    EXPECT_EQ(hasSketch, c.sketchTools);
    EXPECT_EQ(hasAction, !c.sketchTools);
    // Of the read-only rows, only the one with pending source has an empty repository id, and only
    // its prompt must tell the provider so. The turns list is not cleared between cases, hence the
    // look at its last entry.
    if (c.sandbox == "read-only" && turnLease.repositoryId.empty()) {
      EXPECT_THAT(client->turns.back().prompt, HasSubstr("\nSource setup is pending: "));
    }
    test::runTask(turn->loseLease("end of case"));
  }
}

// ---- decisions ----

TEST_F(ActiveConversationTurnTest, ANewRequestBecomesAProposalAndTheTurnCompletesWithIt) {
  auto turnLease = sourcedLease();
  // 250 letters and " tail" make 255 characters, more than the 240 an excerpt may hold. The
  // draft's excerpt is therefore the first 240 letters followed by an ellipsis, while a text of
  // exactly 240 would be kept whole.
  turnLease.messageBody = std::string(250, 'a') + " tail";
  auto turn = makeTurn(turnLease);
  const Future<void> run = turn->start();
  flushEvents();
  const AgentDynamicToolResult result =
      callTool("trevix_action", Value{{"disposition", "createTicket"},
                                      {"ticketTitle", " Dark mode "},
                                      {"ticketDescription", "Follow the system setting."}});
  ASSERT_TRUE(result.success) << result.text;
  ASSERT_EQ(foundation->created.size(), 1u);
  const RivuTicketDraftRequest& draft = foundation->created[0];
  // The key depends only on the message id, so asking again for the same message names the same
  // proposal instead of making a second one. The fake derives the draft's id from this key.
  EXPECT_EQ(draft.idempotencyKey, "conversation-ticket:m-1");
  EXPECT_EQ(draft.title, "Dark mode");
  EXPECT_EQ(draft.sourceMessageId, "m-1");
  EXPECT_EQ(draft.workTier, "normal");
  // Without a merge decision of the organization, a proposal asks for review.
  EXPECT_EQ(draft.mergePolicy, RivuMergePolicy::review);
  EXPECT_EQ(draft.requestExcerpt, std::string(250, 'a').substr(0, 240) + "\u2026");
  EXPECT_TRUE(gateway->routes.empty());  // a proposal is not routed

  // No provider event is emitted in this test. Accepting the proposal interrupts the provider and
  // completes the turn, and it does so through the proposal call, not the plain completion.
  flushEvents();
  ASSERT_TRUE(run.isDone());
  ASSERT_EQ(gateway->proposalCompletions.size(), 1u);
  EXPECT_EQ(gateway->proposalCompletions[0].proposalDraftId, turn->proposalDraftId());
  EXPECT_TRUE(gateway->completions.empty());
  EXPECT_THAT(client->interrupts, ElementsAre(kThread));
  EXPECT_EQ(closingActivity(), "completed");
}

TEST_F(ActiveConversationTurnTest, SourceWorkAskedForWhileTheSourceIsPendingFailsTheTurnWithItsCode) {
  auto turn = makeTurn(lease());  // no repository: the source is pending
  const Future<void> run = turn->start();
  flushEvents();
  const AgentDynamicToolResult refused =
      callTool("trevix_action", Value{{"disposition", "createTicket"},
                                      {"ticketTitle", "Dark mode"},
                                      {"ticketDescription", "Follow the system setting."}});
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.text, HasSubstr("Choose or create the code folder"));
  EXPECT_TRUE(foundation->created.empty());
  // The refused tool call does not end the run, so the provider gets to answer. Only when its turn
  // completes does the remembered refusal turn what would have been a completion into a failure
  // with the source code.
  providerAnswers("Choose the code folder first.");
  ASSERT_TRUE(run.isDone());
  EXPECT_TRUE(gateway->completions.empty());
  ASSERT_EQ(gateway->failures.size(), 1u);
  EXPECT_EQ(gateway->failures[0].failureCode, "source_configuration_missing");
  EXPECT_EQ(gateway->failures[0].failureMessage,
            "[source_configuration_missing] Choose or create the code folder for this project to "
            "continue source work.");
  // The answer stays in the conversation as commentary.
  ASSERT_FALSE(gateway->published.empty());
  EXPECT_EQ(gateway->published.back().back().phase, "commentary");
  EXPECT_EQ(closingActivity(), "errors");
}

TEST_F(ActiveConversationTurnTest, ARevisionNeedsTheRevisionTheAgentRead) {
  // Builds the stored draft document with or without a revision field. Leaving the field out
  // stands for a draft that was never revised, which has to compare equal to an expected revision
  // of 0.
  const auto storedDraft = [](std::optional<std::int64_t> revision) {
    Value data{{"id", "d-1"},
               {"organizationId", "org-1"},
               {"projectId", "project-1"},
               {"title", "Old"},
               {"description", "Old text"},
               {"createdByAccountId", "alice"},
               {"sourceConversationId", "main"},
               {"requestedHostCapabilities", {"ticket-owned-project-configuration-v1"}}};
    if (revision) data["revision"] = *revision;
    return Value{{"id", "d-1"}, {"path", "projects/project-1/ticketDrafts/d-1"}, {"data", data}};
  };
  // The disposition alone would be a plain answer, and it is the proposal id that makes this a
  // revision. The expected revision 0 says which state of the draft the agent believes it is
  // changing.
  const Value revise{{"disposition", "conversationOnly"},
                     {"proposalId", "d-1"},
                     {"expectedProposalRevision", 0},
                     {"ticketTitle", "New"},
                     {"ticketDescription", "New text"}};
  struct Case {
    std::optional<std::int64_t> stored;
    bool accepted;
  };
  // The same call is made against both stored states. With no revision stored, 0 matches and the
  // draft is updated. With 2 stored, the agent's 0 is out of date, so nothing is written and newer
  // text is not overwritten.
  for (const Case& c : {Case{std::nullopt, true}, Case{2, false}}) {
    foundation->documents["projects/project-1/ticketDrafts/d-1"] = storedDraft(c.stored);
    foundation->updated.clear();
    gateway->outcomes.clear();
    auto turn = makeTurn(sourcedLease());
    (void)turn->start();
    flushEvents();
    const AgentDynamicToolResult result = callTool("trevix_action", revise);
    EXPECT_EQ(result.success, c.accepted) << result.text;
    if (c.accepted) {
      ASSERT_EQ(foundation->updated.size(), 1u);
      EXPECT_EQ(foundation->updated[0].title, "New");
      // Without new capabilities the draft keeps its own.
      EXPECT_THAT(*foundation->updated[0].requestedHostCapabilities,
                  ElementsAre("ticket-owned-project-configuration-v1"));
      EXPECT_EQ(turn->proposalDraftId(), "d-1");
    } else {
      EXPECT_THAT(result.text, HasSubstr("The proposal changed. Read it again before revising it."));
      EXPECT_TRUE(foundation->updated.empty());
      // The refusal is recorded once, under the id of the call.
      ASSERT_EQ(gateway->outcomes.size(), 1u);
      EXPECT_THAT(*gateway->outcomes[0].actionId, StartsWith("rejected_"));
      EXPECT_EQ(gateway->outcomes[0].actionId->size(), std::string("rejected_").size() + 64);
    }
    test::runTask(turn->loseLease("end of case"));
  }
}

TEST_F(ActiveConversationTurnTest, ATicketHandOffFreezesTheMessagesAndInterruptsTheProvider) {
  auto ticketLease = sourcedLease();
  ticketLease.targetTicketId = "ticket-1";
  // The backend's answer, not the agent's arguments, names the ticket that the turn ends up with.
  // The tool call below gives no ticket id, yet acceptedTicketId() becomes "ticket-1".
  gateway->routeAnswer = RivuProjectConversationTurnRoute{
      .disposition = RivuProjectConversationTurnDisposition::ticketSteering,
      .ticketId = "ticket-1"};
  auto turn = makeTurn(ticketLease);
  const Future<void> run = turn->start();
  flushEvents();
  client->emit(turnEvent("turn/started", {{"turn", {{"id", "t1"}}}}));
  client->emit(turnEvent("item/agentMessage/delta",
                         {{"turnId", "t1"}, {"itemId", "a1"}, {"delta", "Handing this over"}}));
  flushEvents();

  const AgentDynamicToolResult result = callTool(
      "trevix_action", Value{{"disposition", "directChange"}, {"mergeWhenReady", true}});
  ASSERT_TRUE(result.success) << result.text;
  ASSERT_EQ(gateway->routes.size(), 1u);
  const RivuConversationTurnRouteRequest& route = gateway->routes[0];
  EXPECT_EQ(route.disposition, RivuProjectConversationTurnDisposition::directChange);
  // The tool call gave no instruction, so the body of the lease's message is sent in its place.
  EXPECT_EQ(route.instruction, "Please look at the login page.");
  EXPECT_EQ(route.ticketId, std::nullopt);  // the backend routes it to the conversation's ticket
  EXPECT_EQ(route.mergeWhenReady, true);
  EXPECT_THAT(route.idempotencyKey, StartsWith("action:"));
  // The key is "action:" with 7 characters and a SHA-256 in hex with 64, which makes 71.
  EXPECT_EQ(route.idempotencyKey.size(), 71u);
  EXPECT_EQ(turn->acceptedTicketId(), "ticket-1");
  EXPECT_THAT(client->interrupts, ElementsAre(kThread));

  // Later output of the provider changes nothing of what the turn completes with.
  client->emit(turnEvent("item/agentMessage/delta",
                         {{"turnId", "t1"}, {"itemId", "a2"}, {"delta", "More"}}));
  flushEvents();
  ASSERT_TRUE(run.isDone());
  ASSERT_EQ(gateway->queuedCompletions.size(), 1u);
  const auto& completion = gateway->queuedCompletions[0];
  EXPECT_EQ(completion.acceptedTicketId, "ticket-1");
  ASSERT_TRUE(completion.assistantMessages);
  // Message a1 received only a delta and was never finished by the provider, yet the hand-off
  // closes it and it counts as completed. Message a2 arrived after the route was accepted. Had it
  // been taken in, there would be two messages here.
  ASSERT_EQ(completion.assistantMessages->size(), 1u);
  EXPECT_TRUE(completion.assistantMessages->at(0).completed);
  EXPECT_TRUE(gateway->completions.empty());
  EXPECT_EQ(closingActivity(), "completed");
}

TEST_F(ActiveConversationTurnTest, ATicketControlGoesToTheBackendUnderTheAcceptedMessage) {
  RivuFoundationTicket ticket;
  ticket.organizationId = "org-1";
  ticket.code = "TR-9";
  ticket.ticket.id = "ticket-9";
  ticket.ticket.projectId = "project-1";
  ticket.ticket.number = 9;
  // The agent names this ticket by its code "TR-9", so it must be in the foundation's list before
  // the call for the code to be turned into the id "ticket-9" that the backend receives.
  foundation->tickets.push_back(ticket);
  auto turn = makeTurn(sourcedLease());
  (void)turn->start();
  flushEvents();
  const AgentDynamicToolResult result = callTool(
      "trevix_ticket_control",
      Value{{"action", "pause"}, {"ticket", "TR-9"}, {"directive_quote", "pause it"}});
  ASSERT_TRUE(result.success) << result.text;
  ASSERT_EQ(gateway->controls.size(), 1u);
  const RivuConversationTicketControlRequest& control = gateway->controls[0];
  EXPECT_EQ(control.ticket, "ticket-9");
  EXPECT_EQ(control.action, "pause");
  EXPECT_EQ(control.directiveMessageId, "m-1");
  // The key is built from the resolved id, not from the code the agent wrote. The expected
  // arguments also have the ticket ahead of the action, although the agent sent the action first.
  EXPECT_EQ(control.idempotencyKey,
            FoundationConversationTurnActions::ticketControlIdempotencyKey(
                "m-1", Value{{"ticket", "ticket-9"}, {"action", "pause"},
                             {"directive_quote", "pause it"}}));
  test::runTask(turn->loseLease("end"));
}

TEST_F(ActiveConversationTurnTest, TheSameDecisionForTheSameMessageCarriesTheSameKey) {
  FoundationConversationRouteDecision decision;
  decision.disposition = RivuProjectConversationTurnDisposition::ticketMerge;
  decision.ticketId = "ticket-1";
  const std::string key = FoundationConversationTurnActions::routeIdempotencyKey("m-1", decision);
  // The hashed text is written out in full to pin its form: fields in a fixed order, unset ones as
  // null and flags as false. Renaming, moving or leaving out a field would change the key, and a
  // repeated decision would then no longer be recognised as the same one.
  EXPECT_EQ(key,
            "action:" + sha256Hex(R"({"messageId":"m-1","disposition":"ticketMerge",)"
                                  R"("ticketTitle":null,"ticketDescription":null,"workTier":null,)"
                                  R"("ticketHostCapabilities":null,"ticketId":"ticket-1",)"
                                  R"("instruction":null,"previewRequired":false,)"
                                  R"("mergeWhenReady":false})"));
  // A second computation has to agree with the first, so nothing such as the time or a random
  // value may enter the key. The next check shows that another message id is enough to change it.
  EXPECT_EQ(FoundationConversationTurnActions::routeIdempotencyKey("m-1", decision), key);
  EXPECT_NE(FoundationConversationTurnActions::routeIdempotencyKey("m-2", decision), key);
  // Ticket controls hash the arguments in the order they came, after the message id.
  EXPECT_EQ(FoundationConversationTurnActions::ticketControlIdempotencyKey("m-1", Value{{"ticket", "T-1"}, {"action", "pause"}}),
            "ticket-control:" + sha256Hex(R"({"messageId":"m-1","ticket":"T-1","action":"pause"})"));
  // 240 characters are the longest excerpt kept without an ellipsis. A text of blanks gives no
  // excerpt at all rather than an empty one.
  EXPECT_EQ(FoundationConversationTurnActions::conciseRequestExcerpt(std::string(240, 'b')), std::string(240, 'b'));
  EXPECT_EQ(FoundationConversationTurnActions::conciseRequestExcerpt("   "), std::nullopt);
}

TEST_F(ActiveConversationTurnTest, MainChatDeliveryAndSketchSourceWorkAreRefused) {
  auto sketchLease = lease();
  sketchLease.targetSketchId = "sketch-1";
  // The turn is never started, since validateDecision can be called on its actions directly. No
  // thread, provider turn or gateway call is needed to check the refusals.
  const auto sketchTurn = makeTurn(sketchLease);
  FoundationConversationRouteDecision merge;
  merge.disposition = RivuProjectConversationTurnDisposition::mainChatMerge;
  EXPECT_THAT([&] { sketchTurn->actions().validateDecision(merge); },
              test::ThrowsCode("agent_state"));
  FoundationConversationRouteDecision steering;
  steering.disposition = RivuProjectConversationTurnDisposition::ticketSteering;
  // Caught by hand because this check is about the wording that tells the user where to go
  // instead. Without ADD_FAILURE, a decision that was wrongly accepted would pass unnoticed, as
  // the catch block would simply not run.
  try {
    sketchTurn->actions().validateDecision(steering);
    ADD_FAILURE() << "a sketch turn accepted source work";
  } catch (const Error& refusal) {
    EXPECT_EQ(refusal.message(), "Sketch chat edits its own canvas; use Main Chat for source work.");
  }
  // A plain answer passes.
  sketchTurn->actions().validateDecision(FoundationConversationRouteDecision{});
}

}  // namespace active_conversation_turn_test
}  // namespace trevix

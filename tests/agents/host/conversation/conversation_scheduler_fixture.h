/*
 * Lets a test play both the backend and the provider around one real scheduler. A test queues
 * claim answers on the gateway, creates the scheduler with makeScheduler or restart, and hands it
 * signals; the turns it starts are recorded by the client, and the test answers them with emitted
 * events. Work moves on when the event loop is run, so steps are followed by settle or
 * settleUntil. Scheduler callbacks write into the fixture's own fields, which is why running turns
 * and held calls are finished before the scheduler is dropped.
 */
#pragma once

// The conversation scheduler under test: an in-memory conversation gateway, a scripted agent
// client whose threads, turns, steers and interruptions the test drives, real attachment and
// thread stores in a temporary cache folder, and the test's manual clock.

#include "agents/host/conversation/conversation_turn_fakes.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_thread_store_impl.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/support/in_memory_conversation_gateway.h"
#include "agents/support/stub_agent_client.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/log.h"
#include "base/value.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "support/manual_clock_fixture.h"
#include "support/source_fixture.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

// An agent client whose provider turns the test drives: every request is kept, events are
// emitted by the test, and a steer or an interruption can be held open.
class SchedulerTurnClient final : public StubAgentClient {
 public:
  using StubAgentClient::StubAgentClient;

  std::vector<AgentTurnStart> turns;
  std::vector<AgentTurnSteer> steers;
  std::vector<std::string> interrupts;
  std::vector<std::string> archived;
  std::vector<std::string> resumed;
  // While set, a steer is recorded and then waits until the test completes this; left empty, a
  // steer goes straight through.
  std::optional<Completer<void>> holdSteer;
  std::optional<Completer<void>> holdInterrupt;
  int threadCount = 0;

  // Overwrites any threadId in the params with that of the newest thread: after two startThread
  // calls, events go to "thread-2". An event for an older thread can't be sent this way.
  void emit(const std::string& method, Value params) {
    params["threadId"] = threadOf(threadCount);
    m_events.add(AgentEvent{.method = method, .params = std::move(params)});
  }
  static std::string threadOf(int count) { return "thread-" + std::to_string(count); }


  // Counts up before naming, so the first thread is "thread-1" and threadCount remains the number
  // of the current one.
  QCoro::Task<std::string> startThread(AgentThreadStart) override {
    co_return threadOf(++threadCount);
  }
  // Keeps the request and then fails every time, so a scheduler that tries a stored thread meets
  // the case where the provider no longer has it. With no co_await or co_return this is a plain
  // function, and the exception leaves the call itself.
  QCoro::Task<void> resumeThread(AgentThreadResume request) override {
    resumed.push_back(request.threadId);
    throw AgentStateError("No thread is kept.");
  }
  QCoro::Task<void> startTurn(AgentTurnStart request) override {
    // Recorded ahead of the authority check, so a start refused for lost authority still appears
    // in turns.
    turns.push_back(request);
    request.assertAuthority();
    co_return;
  }
  QCoro::Task<void> steerTurn(AgentTurnSteer request) override {
    steers.push_back(request);
    if (holdSteer) {
      // The future is taken into a local first, so the wait does not depend on the optional member
      // staying as it is.
      const Future<void> held = holdSteer->future();
      co_await held;
    }
    // Checked after the hold, so a test can take the authority away while the steer is open and
    // see it fail on release.
    request.assertAuthority();
  }
  QCoro::Task<void> interruptTurn(std::string threadId) override {
    interrupts.push_back(std::move(threadId));
    if (holdInterrupt) {
      const Future<void> held = holdInterrupt->future();
      co_await held;
    }
  }
  // Reports "t1" for any thread, which matches the default turn id of providerAnswers.
  QCoro::Task<std::optional<std::string>> activeTurnId(std::string) override {
    co_return std::optional<std::string>("t1");
  }
  QCoro::Task<void> archiveThread(std::string threadId) override {
    archived.push_back(std::move(threadId));
    co_return;
  }
};

// The turn fakes' foundation gateway, with the one ticket a ticket conversation reads.
class SchedulerFoundation : public TurnFoundation {
 public:
  // Returned whatever ids are asked for; left empty, it stands for a ticket that does not exist.
  std::optional<RivuFoundationTicket> ticket;
  QCoro::Task<std::optional<RivuFoundationTicket>> readTicket(std::string, std::string,
                                                              std::string) override {
    co_return std::optional<RivuFoundationTicket>(ticket);
  }
};

class ConversationSchedulerFixture : public ManualClockTest, protected SourceEnvironment {
 protected:
  using Scheduler = FoundationConversationScheduler;

  // The folders are redirected before any scheduler exists, and "main" is stored so that the first
  // one finds its conversation. No scheduler is made here, which leaves a test free to change the
  // setup's fields first.
  ConversationSchedulerFixture() {
    environment.set("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", (temp.path() / "runtime").string());
    environment.set("TREVIX_RIVU_CACHE_DIRECTORY", cacheRoot().string());
    putConversation(conversation());
  }
  // The order matters: leases are given back, then gateway waits and held provider calls are let
  // go, and settling lets those coroutines finish while the client and gateway still exist. The
  // second settle runs what dropping the scheduler has queued. tryComplete is used because a test
  // may already have completed a hold.
  ~ConversationSchedulerFixture() override {
    releaseRunningTurns();
    gateway->abandonWaits();
    if (holdSteerOpen()) client->holdSteer->tryComplete();
    if (client->holdInterrupt) client->holdInterrupt->tryComplete();
    settle();
    scheduler.reset();
    settle();
  }
  // A fresh backend (holding `document`) and scheduler, for the next case of a table.
  void restart() { restart(conversation()); }
  // Replaces the gateway and scheduler and nothing else. The client with its recorded calls,
  // thread count and holds, the cache folder, liveTurns and settledTurns carry over, so a table
  // test has to compare against their earlier values or clear them.
  void restart(const RivuProjectConversation& document) {
    releaseRunningTurns();
    gateway->abandonWaits();
    settle();
    scheduler.reset();
    settle();
    gateway = std::make_shared<InMemoryConversationGateway>();
    gateway->putConversation(document);
    scheduler = makeScheduler();
  }
  // Turns still running at the end give their leases back, as the host does when it stops.
  void releaseRunningTurns() {
    // The scheduler is null until a test makes one, and the constructor does not.
    if (!scheduler || !scheduler->hasActiveTurn()) return;
    launch(scheduler->releaseActiveTurn(), "release the test's turns");
    settle();
  }
  bool holdSteerOpen() const { return client->holdSteer.has_value(); }

  std::filesystem::path cacheRoot() const { return temp.path() / "cache"; }

  // Fields such as sketches and gateway are copied into the setup here, so replacing them later
  // does not reach an existing scheduler. mayClaim is read through the fixture at each call and
  // can be flipped at any time.
  std::shared_ptr<Scheduler> makeScheduler() {
    FoundationConversationSchedulerSetup setup{
        .hostAccountId = "account-1",
        .clients = {client},
        .source = {.repositoryAttachments = repositoryAttachments,
                   .workspaceStorage = storage,
                   .orchestrator = orchestrator,
                   .runner = runner,
                   .foundation = foundation},
        .contextCache = std::make_shared<FoundationConversationContextCache>(foundation),
        .foundation = foundation,
        .conversations = gateway,
        .attachments = std::make_shared<FoundationConversationAttachmentStoreImpl>(
            clock, FoundationConversationAttachmentStoreImpl::Options{.cacheRoot = cacheRoot()}),
        .threads = std::make_shared<FoundationConversationThreadStoreImpl>(cacheRoot(), log),
        .sketches = sketches,
        .claimPermission = [this] { return mayClaim; },
        .launchIdentity =
            [] { return std::optional(RivuHostLaunchIdentity("host-1", "session-1", "proof-1")); },
        .settings = [] { return RivuWorkspaceSettings{}; },
        .liveTurn = [this](RivuProjectConversationLiveTurn live) { liveTurns.push_back(live); },
        .turnSettled = [this] { ++settledTurns; }};
    return Scheduler::create(std::move(setup), clock, log);
  }

  // The project conversation "main" (or another) of org-1/project-1.
  static RivuProjectConversation conversation(const std::string& id = "main") {
    RivuProjectConversation made;
    made.id = id;
    made.organizationId = "org-1";
    made.projectId = "project-1";
    made.conversationGeneration = 1;
    return made;
  }
  void putConversation(const RivuProjectConversation& document) {
    gateway->putConversation(document);
    flushEvents();
  }

  // The signal of an accepted message, as the realtime ingress delivers it.
  static std::string signal(const std::string& messageId, const std::string& createdAt,
                            Value extra = Value::object()) {
    Value payload{{"organizationId", "org-1"},     {"projectId", "project-1"},
                  {"conversationId", "main"},      {"messageId", messageId},
                  {"body", "Please " + messageId}, {"createdAtIso8601", createdAt},
                  {"conversationGeneration", 1},   {"requestedProvider", "codex"}};
    // Entries of extra replace defaults of the same name or add new ones: {"requestedProvider",
    // "claude"} changes the provider and leaves the rest. A default key can't be removed this way.
    for (const auto& [key, value] : extra.items()) payload[key] = value;
    return toJson(payload);
  }

  // The durable message a signal stands for.
  static RivuProjectConversationMessage message(const std::string& messageId, std::int64_t sequence,
                                                const std::string& createdAt,
                                                const std::string& dispatchState = "queued") {
    RivuProjectConversationMessage made;
    made.id = messageId;
    made.organizationId = "org-1";
    made.projectId = "project-1";
    made.conversationId = "main";
    made.author = "user";
    made.body = "Please " + messageId;
    made.dispatchState = dispatchState;
    made.conversationSequence = sequence;
    made.conversationGeneration = 1;
    made.createdAtIso8601 = createdAt;
    made.updatedAtIso8601 = createdAt;
    return made;
  }

  // Agrees with signal and message on ids and body, and with makeScheduler on "host-1" and
  // "session-1". The sequence and creation time are fixed, so a test with several messages sets
  // them on the returned lease where order counts.
  static RivuProjectConversationTurnLease lease(const std::string& messageId,
                                                std::int64_t fence = 4) {
    RivuProjectConversationTurnLease made;
    made.organizationId = "org-1";
    made.projectId = "project-1";
    made.conversationId = "main";
    made.messageId = messageId;
    made.messageBody = "Please " + messageId;
    made.provider = "codex";
    made.workTier = "normal";
    made.reasoningLevel = "medium";
    made.hostId = "host-1";
    made.sessionId = "session-1";
    made.leaseToken = "lease-token";
    made.fence = fence;
    made.messageConversationSequence = 1;
    made.messageCreatedAtIso8601 = "2026-05-01T10:00:00.000Z";
    made.conversationGeneration = 1;
    return made;
  }

  // Answers are appended, so a test queues them in the order it expects claims. Passing nullopt
  // queues an answer that grants no lease.
  void answerClaim(std::optional<RivuProjectConversationTurnLease> leased) {
    gateway->claimAnswers.push_back({.lease = std::move(leased)});
  }
  void failClaim(const std::string& code) {
    gateway->claimAnswers.push_back({.failureCode = code});
  }

  // The provider finishes the current thread's turn `turnId` with `text`.
  void providerAnswers(const std::string& text, const std::string& turnId = "t1") {
    client->emit("turn/started", {{"turn", {{"id", turnId}}}});
    client->emit("item/completed",
                 {{"turnId", turnId},
                  {"item", {{"type", "agentMessage"}, {"id", "a-" + turnId}, {"text", text}}}});
    // Items are empty here, so the answer's text reaches the scheduler through the item/completed
    // event alone.
    client->emit("turn/completed",
                 {{"turn", {{"id", turnId}, {"status", "completed"}, {"items", Value::array()}}}});
    settle();
  }

  // Lets the loop, and the git and file work of turns, run to rest.
  void settle() {
    // One round may queue work for the next, so many are run; the fixed count also ends when
    // something keeps queueing events.
    for (int round = 0; round < 40; ++round) flushEvents();
  }

  // Settles until `done` holds, giving work offloaded from the loop real time, within a bound.
  bool settleUntil(const std::function<bool()>& done) {
    // Measured on the real steady clock, since the fixture's manual clock would not move by itself
    // and the bound would not be reached.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      // Giving up returns false instead of failing, so the caller has to assert the result.
      if (std::chrono::steady_clock::now() > bound) return false;
      settle();
      // Sleeping lets other threads and processes get on with work that running the loop alone
      // can't finish.
      QThread::msleep(5);
    }
    return true;
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : sink->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Built from sink, which therefore has to stay declared above it.
  DebugLog log{clock, sink};
  std::shared_ptr<SchedulerTurnClient> client = std::make_shared<SchedulerTurnClient>();
  std::shared_ptr<InMemoryConversationGateway> gateway =
      std::make_shared<InMemoryConversationGateway>();
  std::shared_ptr<SchedulerFoundation> foundation = std::make_shared<SchedulerFoundation>();
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage =
      std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  // Null unless a test assigns it before making the scheduler.
  std::shared_ptr<FoundationSketchResourceStoreImpl> sketches;
  bool mayClaim = true;
  std::vector<RivuProjectConversationLiveTurn> liveTurns;
  int settledTurns = 0;
  std::shared_ptr<Scheduler> scheduler;
};

}  // namespace trevix::test

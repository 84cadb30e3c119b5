/*
 * Publishes the live output of chat turns, ticket runs and source work to the realtime tree, and
 * checks both what the gateway writes and what the server accepts. Most publications go through a
 * gateway whose realtime database is wrapped in a recorder, so tests can count writes, fail one,
 * or slip another write in between. A turn must be sent and claimed before it can be streamed, and
 * the lease from that claim decides who may write and which entry may be finished. Other tests
 * write to the tree directly, bypassing the gateway, to show that the server enforces the lease
 * itself.
 */
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/functions/conversation_turn_functions.h"
#include "support/conversation_turn_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The client's realtime tree, with a record of the writes that pass through it, a failure to
// inject into the next write, and a hook that runs just before a conditional set reaches it.
class RecordingRealtime final : public RealtimeDatabase {
 public:
  // One write as the gateway asked for it. `keys` stays empty for "set" and "compareAndSet", which
  // carry a whole value.
  struct Write {
    std::string kind;  // "set", "update", "compareAndSet"
    std::string path;
    std::vector<std::string> keys;  // of an update
  };

  explicit RecordingRealtime(std::shared_ptr<RealtimeDatabase> real) : m_real(std::move(real)) {}

  void setPersistenceEnabled(bool enabled) override { m_real->setPersistenceEnabled(enabled); }
  bool isPersistenceEnabled() const override { return m_real->isPersistenceEnabled(); }
  QCoro::Task<RealtimeSnapshot> get(RealtimeQuery query) override { return m_real->get(query); }
  std::unique_ptr<ListenerRegistration> listenValue(RealtimeQuery query,
                                                    RealtimeValueHandler onValue,
                                                    ListenErrorHandler onError) override {
    return m_real->listenValue(std::move(query), std::move(onValue), std::move(onError));
  }
  std::unique_ptr<ListenerRegistration> listenChildren(RealtimeQuery query,
                                                       RealtimeChildHandler onChild,
                                                       ListenErrorHandler onError) override {
    return m_real->listenChildren(std::move(query), std::move(onChild), std::move(onError));
  }
  // A plain function that returns the inner task, not a coroutine, so recording and the injected
  // failure happen at the call, before the real database is touched. A failed write is therefore
  // still in `writes`.
  QCoro::Task<void> set(RealtimeReference reference, BackendValue value) override {
    writes.push_back({"set", reference.path(), {}});
    failIfAsked();
    return m_real->set(std::move(reference), std::move(value));
  }
  QCoro::Task<void> update(RealtimeReference reference, RealtimeUpdates updates) override {
    Write write{"update", reference.path(), {}};
    // The keys are copied out here because `updates` is moved into the real database below.
    for (const auto& [key, value] : updates) write.keys.push_back(key);
    writes.push_back(std::move(write));
    failIfAsked();
    return m_real->update(std::move(reference), std::move(updates));
  }
  QCoro::Task<bool> compareAndSet(RealtimeReference reference, BackendValue expected,
                                  BackendValue value) override {
    // Conditional sets are recorded but do not consult `failNextWrite`, so a pending failure stays
    // armed for the next set or update.
    writes.push_back({"compareAndSet", reference.path(), {}});
    // The exchange empties the hook before calling it, so it runs once, and a conditional set made
    // from inside the hook would not start it again.
    if (beforeCompareAndSet) std::exchange(beforeCompareAndSet, nullptr)();
    return m_real->compareAndSet(std::move(reference), std::move(expected), std::move(value));
  }
  QCoro::Task<void> onDisconnectSet(RealtimeReference reference, BackendValue value) override {
    return m_real->onDisconnectSet(std::move(reference), std::move(value));
  }
  QCoro::Task<void> onDisconnectCancel(RealtimeReference reference) override {
    return m_real->onDisconnectCancel(std::move(reference));
  }

  std::vector<Write> writes;
  // Armed by a test and spent by the next set or update, so a retry right after the failure goes
  // through.
  bool failNextWrite = false;
  // Runs after the caller has chosen the value it expects and before the database compares it,
  // which is the window a race needs.
  std::function<void()> beforeCompareAndSet;

 private:
  void failIfAsked() {
    if (std::exchange(failNextWrite, false)) {
      throw backendError(backend_code::kUnavailable, "The realtime database is offline.");
    }
  }

  std::shared_ptr<RealtimeDatabase> m_real;
};

// The live entry of the chat "project". The entry belongs to the conversation, not to one message,
// so a later execution reuses the same path.
constexpr const char* kEntry =
    "ostrel/v2/conversation_runtime/org1/proj1/project/turns/conversation";

// Holds two gateways: the inherited `gateway`, whose writes bypass the recorder, and `runtime`,
// whose writes all pass through it. Tests use the first to act as someone else without disturbing
// the recorded count.
class ConversationRuntimeTest : public test::ConversationTurnTest {
 protected:
  void SetUp() override {
    ConversationTurnTest::SetUp();
    identity.emplace(launch(host));
    // The services are copied and only the realtime database is swapped, so `runtime` shares the
    // other services with `backend`. The recorder must be in place before the new gateway is built
    // from them.
    Backend::Services services = backend->services();
    recording = std::make_shared<RecordingRealtime>(services.realtime);
    services.realtime = recording;
    runtime = makeGateway(std::make_shared<Backend>(std::move(services)));
  }

  RivuProjectConversationTurnLease claimed(const std::string& messageId) {
    std::optional<RivuProjectConversationTurnLease> lease = claim(*identity, signalOf(messageId));
    EXPECT_TRUE(lease);
    return *lease;
  }

  // Builds the execution id from message and fence, for example "m1:2" for message "m1" under
  // fence 2. Claiming the same message again raises the fence and so names a different execution.
  static RivuConversationTurnPublication publication(const RivuProjectConversationTurnLease& lease,
                                                     std::string state, std::int64_t sequence,
                                                     std::optional<std::string> fragment = {}) {
    return RivuConversationTurnPublication{
        .executionId = lease.messageId + ":" + std::to_string(lease.fence),
        .fragment = std::move(fragment),
        .messageId = lease.messageId,
        .provider = "codex",
        .sequence = sequence,
        .state = std::move(state)};
  }

  void stream(const RivuProjectConversationTurnLease& lease, RivuConversationTurnPublication p) {
    runTask(runtime->streamTurn(*identity, lease, std::move(p)));
  }

  Value entry() { return realtimeValue(kEntry); }

  Mac host = mac();
  std::optional<RivuHostLaunchIdentity> identity;
  std::shared_ptr<RecordingRealtime> recording;
  std::shared_ptr<RivuProjectConversationGatewayImpl> runtime;
};

TEST_F(ConversationRuntimeTest, PublicationsWriteWholeThenOnlyChangesAndKeepAliveEvery30Seconds) {
  send("Write it", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");

  stream(lease, publication(lease, "thinking", 1));
  // The first publication has nothing to be compared with, so it is a full set that also carries
  // the account, session and fence of the lease.
  ASSERT_EQ(recording->writes.size(), 1u);
  EXPECT_EQ(recording->writes[0].kind, "set");
  EXPECT_EQ(recording->writes[0].path, kEntry);
  const Value first = entry();
  EXPECT_EQ(first.at("accountId"), "alice");
  EXPECT_EQ(first.at("sessionId"), identity->sessionId());
  EXPECT_EQ(first.at("leaseFence"), lease.fence);
  EXPECT_EQ(first.at("executionEpoch"), *lease.executionSequence);
  EXPECT_EQ(first.at("terminal"), false);

  // Only the clock moved: nothing within 30 s of the last write, then just those keys.
  advance(std::chrono::seconds(5));
  stream(lease, publication(lease, "thinking", 2));
  // The sequence rose from 1 to 2, but a new sequence number alone is not worth a write only 5 s
  // after the last one.
  EXPECT_EQ(recording->writes.size(), 1u);
  // 5 s and 26 s make 31 s since the last write, just past the 30 s limit. The skipped publication
  // did not restart that period; otherwise only 26 s would have passed and nothing would be sent.
  advance(std::chrono::seconds(26));
  stream(lease, publication(lease, "thinking", 3));
  ASSERT_EQ(recording->writes.size(), 2u);
  EXPECT_EQ(recording->writes[1].kind, "update");
  EXPECT_THAT(recording->writes[1].keys, UnorderedElementsAre("sequence", "updatedAtMillis"));
  EXPECT_EQ(entry().at("sequence"), 3);

  // Content goes out at once, with just the changed leaves.
  stream(lease, publication(lease, "typing", 4, "Hel"));
  ASSERT_EQ(recording->writes.size(), 3u);
  // `updatedAtMillis` is absent because the clock has not moved since the previous write, so that
  // leaf still has the same value.
  EXPECT_THAT(recording->writes[2].keys, UnorderedElementsAre("state", "fragment", "sequence"));
  // An identical publication changes no leaf, so it costs no write at all.
  stream(lease, publication(lease, "typing", 4, "Hel"));
  EXPECT_EQ(recording->writes.size(), 3u);
  EXPECT_EQ(entry().at("fragment"), "Hel");

  // A failed write leaves the cache: the next publication writes the whole entry again.
  recording->failNextWrite = true;
  // The injected failure reaches the caller as "unavailable" instead of being swallowed, which
  // lets the caller publish again.
  EXPECT_THAT(runtime->streamTurn(*identity, lease, publication(lease, "typing", 5, "Hello")),
              FailsWithCode("unavailable"));
  // The same sequence number 5 is accepted again. Had the failed publication been remembered as
  // sent, this call would find no change and "Hello" would never reach the tree.
  stream(lease, publication(lease, "typing", 5, "Hello"));
  EXPECT_EQ(recording->writes.back().kind, "set");
  EXPECT_EQ(entry().at("fragment"), "Hello");

  // A publication of another execution replaces the entry whole.
  RivuConversationTurnPublication other = publication(lease, "typing", 1, "Hello");
  other.executionId = "another";
  stream(lease, other);
  EXPECT_EQ(recording->writes.back().kind, "set");
  EXPECT_EQ(entry().at("executionId"), "another");

  // Another launch of the same Mac is not this lease's holder.
  const RivuHostLaunchIdentity later(identity->hostId(), "session-later", "proof");
  const std::size_t before = recording->writes.size();
  EXPECT_THAT(
      runtime->streamTurn(later, lease, publication(lease, "typing", 6)),
      FailsWithCode("aborted",
                    "This conversation moved to another host. Trevix Rivu will refresh it."));
  EXPECT_EQ(recording->writes.size(), before);
}

TEST_F(ConversationRuntimeTest, FinishingMarksOnlyTheEntryOfItsOwnMessageAndFence) {
  send("Write it", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  stream(lease, publication(lease, "typing", 1, "Done"));

  // A lease equal in all but its fence, as a different claim of the same message would have.
  // Finishing with it must leave the entry live.
  RivuProjectConversationTurnLease otherFence = lease;
  otherFence.fence = lease.fence + 1;
  runTask(runtime->clearTurn(otherFence));
  EXPECT_EQ(entry().at("terminal"), false);

  // Moves the clock off the time of the publication, so the `updatedAtMillis` check can tell a
  // fresh stamp from the old one.
  advance(std::chrono::seconds(3));
  runTask(runtime->clearTurn(lease));
  const Value finished = entry();
  EXPECT_EQ(finished.at("terminal"), true);
  EXPECT_EQ(finished.at("state"), "completed");
  // Finishing changes the state and the terminal mark but keeps the text, so a reader can go on
  // showing it.
  EXPECT_EQ(finished.at("fragment"), "Done");
  EXPECT_EQ(finished.at("updatedAtMillis"), clock.now().millisecondsSinceEpoch());

  const std::size_t before = recording->writes.size();
  runTask(runtime->clearTurn(lease));
  // The recorder counts conditional sets too, so finishing an already terminal entry does not even
  // attempt one.
  EXPECT_EQ(recording->writes.size(), before);
}

TEST_F(ConversationRuntimeTest, ANewerExecutionWrittenWhileAnOlderOneFinishesSurvivesIt) {
  send("First", "m1");
  const RivuProjectConversationTurnLease old = claimed("m1");
  stream(old, publication(old, "typing", 1, "old"));
  // Releasing the turn lets the same message be claimed again, now under a higher fence. The old
  // lease object is kept to play the late finisher.
  runTask(gateway->releaseTurn(*identity, old, {}));
  const RivuProjectConversationTurnLease newer = claimed("m1");
  ASSERT_GT(newer.fence, old.fence);

  // The newer execution takes the entry between the old one's read and its final write.
  recording->beforeCompareAndSet = [&] {
    runTask(gateway->streamTurn(*identity, newer, publication(newer, "typing", 1, "new")));
  };
  runTask(runtime->clearTurn(old));

  const Value survived = entry();
  EXPECT_EQ(survived.at("leaseFence"), newer.fence);
  EXPECT_EQ(survived.at("fragment"), "new");
  EXPECT_EQ(survived.at("terminal"), false);
}

TEST_F(ConversationRuntimeTest, OnlyTheLaunchHoldingTheTurnWritesItsRuntimeAndMembersReadIt) {
  seedMember("bob");
  const std::shared_ptr<Backend> other = connectEmbeddedBackend(server, clock, clientOptions());
  runTask(other->authentication().signInWithCustomToken(customToken("bob")));
  send("Stream it", "m1");
  // Writes straight to the tree without the gateway, so a refusal can only come from the server.
  // The session is a parameter because it is part of what the server checks.
  const auto writeAs = [](const std::shared_ptr<Backend>& by, const std::string& path,
                          const std::string& session) {
    return by->services().realtime->set(
        RealtimeReference(path), fromValue(Value{{"sessionId", session}, {"state", "typing"}}));
  };

  // The account and session are right, but no turn is claimed yet, so there is no lease to write
  // under. The same write succeeds right after the claim.
  EXPECT_THAT(writeAs(backend, kEntry, identity->sessionId()), FailsWithCode("permission-denied"));
  const RivuProjectConversationTurnLease lease = claimed("m1");
  runTask(writeAs(backend, kEntry, identity->sessionId()));
  // Another launch of the account, another account, or a place beside the entries: refused.
  EXPECT_THAT(writeAs(backend, kEntry, "another-session"), FailsWithCode("permission-denied"));
  EXPECT_THAT(writeAs(other, kEntry, identity->sessionId()), FailsWithCode("permission-denied"));
  // This path lacks the "turns" level, so holding the lease does not open it.
  EXPECT_THAT(writeAs(backend, "ostrel/v2/conversation_runtime/org1/proj1/project/m1",
                      identity->sessionId()),
              FailsWithCode("permission-denied"));
  // Bob was refused as a writer just above but may read as a member, and he sees the value the
  // leasing launch wrote.
  EXPECT_EQ(
      toValue(runTask(other->services().realtime->get(RealtimeQuery(RealtimeReference(kEntry))))
                  .value())
          .at("state"),
      "typing");

  // Once the full lease duration has passed, the write that worked before is refused, although
  // nobody else has claimed the turn.
  advance(kTurnLeaseDuration);
  EXPECT_THAT(writeAs(backend, kEntry, identity->sessionId()), FailsWithCode("permission-denied"));
  (void)lease;
}

// The session a runtime entry names is the writer's word: a write of the entry of a turn leased
// to a launch comes only over a connection on which that launch proved itself (its proof and
// session checked by a host callable), in process and over a socket alike.
TEST_F(ConversationRuntimeTest, RuntimeWritesComeOnlyOverAConnectionThatProvedTheLeasingLaunch) {
  seedMember("bob");
  send("Stream it", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  // The socket server fronts the same `server` the in-process clients use, so both kinds of
  // connection meet the same leases and data.
  const std::unique_ptr<BackendSocketServer> sockets =
      BackendSocketServer::listen(server, BackendSocketServerOptions{}, clock);
  // Opens a new connection that is signed in but has proved no launch. Signing in alone must not
  // be enough to write a runtime entry.
  const auto client = [&](const std::string& uid, bool overSocket) {
    std::shared_ptr<Backend> made =
        overSocket ? connectRemoteBackend(sockets->url(), clock, clientOptions())
                   : connectEmbeddedBackend(server, clock, clientOptions());
    runTask(made->authentication().signInWithCustomToken(customToken(uid)));
    return made;
  };
  // A Mac installation whose host callables go over `over`.
  const auto macOver = [](const std::shared_ptr<Backend>& over,
                          std::shared_ptr<test::MemoryInstallIdentityStore> store) {
    Mac made{.store = std::move(store), .hosts = nullptr};
    // `made.store` is read here because the parameter `store` was already moved into it.
    made.hosts = std::make_shared<RivuHostGatewayImpl>(
        over->services().functions, made.store,
        [](const char*) { return std::optional<std::string>(); });
    return made;
  };
  // A fresh identity store makes this a separate installation. Its launch is genuinely proven, but
  // it is not the launch that holds the lease.
  const auto otherMacLaunchedOver = [&](bool overSocket) {
    std::shared_ptr<Backend> made = client("alice", overSocket);
    Mac other = macOver(made, std::make_shared<test::MemoryInstallIdentityStore>());
    launch(other);
    return made;
  };
  struct Writer {
    const char* who;
    // A function rather than a ready connection, so each client connects, and launches if it has
    // to, only when its row runs.
    std::function<std::shared_ptr<Backend>()> connect;
    bool accepted;
  };
  // Each row writes the leasing session's id into the entry, so the values look equally right and
  // only the connection behind them decides the outcome.
  const Writer writers[] = {
      {"another member", [&] { return client("bob", false); }, false},
      {"the account, proving nothing", [&] { return client("alice", false); }, false},
      {"the account over a socket, proving nothing", [&] { return client("alice", true); },
       false},
      {"the account's other Mac, its own launch proven", [&] { return otherMacLaunchedOver(false); },
       false},
      {"the account's other Mac over a socket", [&] { return otherMacLaunchedOver(true); }, false},
      {"the leasing launch, proven again over a socket",
       [&] {
         std::shared_ptr<Backend> made = client("alice", true);
         // Sharing `host.store` makes this the same installation, and the heartbeat is the host
         // callable that presents the launch's identity over the new socket. Without it the row
         // would equal the socket row that proves nothing and is refused.
         const Mac same = macOver(made, host.store);
         runTask(same.hosts->heartbeatHost(*identity, RivuHostHeartbeat{}));
         return made;
       },
       true},
      {"the leasing launch's own connection", [&] { return backend; }, true},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.who);
    const std::shared_ptr<Backend> by = writer.connect();
    // The task is only created here. Each branch then either runs it or hands it to the matcher
    // that expects a failure.
    auto writing = by->services().realtime->set(
        RealtimeReference(kEntry),
        fromValue(Value{{"sessionId", identity->sessionId()}, {"state", writer.who}}));
    if (writer.accepted) {
      runTask(std::move(writing));
      // Each row writes its own name as the state, so reading it back shows that this row's write
      // arrived and not an earlier one.
      EXPECT_EQ(entry().at("state"), writer.who);
      // A patch of the entry, and its removal, likewise.
      runTask(by->services().realtime->update(RealtimeReference(kEntry), {{"sequence", 2}}));
      // An empty value removes the entry, so the next accepted row starts without one and cannot
      // pass on leftovers.
      runTask(by->services().realtime->set(RealtimeReference(kEntry), BackendValue()));
    } else {
      EXPECT_THAT(std::move(writing), FailsWithCode("permission-denied"));
    }
  }
  // A patch or a removal from a connection that proved nothing is refused too.
  runTask(runtime->streamTurn(*identity, lease, publication(lease, "typing", 1, "Hi")));
  const std::shared_ptr<Backend> stranger = client("alice", false);
  EXPECT_THAT(stranger->services().realtime->update(RealtimeReference(kEntry), {{"sequence", 9}}),
              FailsWithCode("permission-denied"));
  EXPECT_THAT(stranger->services().realtime->set(RealtimeReference(kEntry), BackendValue()),
              FailsWithCode("permission-denied"));
  // The text is still there, so neither refused write had a partial effect.
  EXPECT_EQ(entry().at("fragment"), "Hi");
}

TEST_F(ConversationRuntimeTest, ATicketRunPublishesUnderItsRunLeaseAndFinishes) {
  // The ticket names "run-1" as its current run, and the run is queued and names the ticket in
  // return. Claiming the run supplies the fence used by the publication and the finish below.
  seed("ostrel/v2/organizations/org1/projects/proj1/tickets/t1",
       Value{{"id", "t1"}, {"title", "Fix"}, {"state", "active"}, {"currentRunId", "run-1"}});
  seed("ostrel/v2/organizations/org1/runs/run-1", Value{{"id", "run-1"},
                                                        {"organizationId", "org1"},
                                                        {"projectId", "proj1"},
                                                        {"ticketId", "t1"},
                                                        {"phase", "queued"},
                                                        {"requestedByAccountId", "alice"}});
  const RivuRunLease run = runTask(host.hosts->claimRun(
      *identity, RivuRunClaim{.organizationId = "org1",
                              .runId = "run-1",
                              .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                  identity->sessionId(), "run-1")}));
  const RivuTicketRunPublication working{.executionEpoch = 1,
                                         .executionId = "exec-1",
                                         .fence = run.fence,
                                         .fragment = "Editing",
                                         .organizationId = "org1",
                                         .projectId = "proj1",
                                         .provider = "codex",
                                         .runId = "run-1",
                                         .sequence = 1,
                                         .state = "working",
                                         .ticketId = "t1"};
  runTask(runtime->streamTicketRun(*identity, working));
  // A ticket's output lives under a conversation named after the ticket, here "ticket-t1", in the
  // slot "source" instead of "conversation". With no chat message behind it, the entry carries the
  // run id as its message id.
  const std::string path = "ostrel/v2/conversation_runtime/org1/proj1/ticket-t1/turns/source";
  EXPECT_EQ(realtimeValue(path).at("messageId"), "run-1");
  EXPECT_EQ(realtimeValue(path).at("streamKind"), "source");

  // Finishing names the run and its fence, the same pair the publication carried, and needs no
  // launch identity.
  runTask(runtime->clearTicketRun({.organizationId = "org1",
                                   .projectId = "proj1",
                                   .ticketId = "t1",
                                   .runId = "run-1",
                                   .fence = run.fence}));
  EXPECT_EQ(realtimeValue(path).at("terminal"), true);
}

TEST_F(ConversationRuntimeTest, AMainChatChangePublishesItsSourceWorkUnderItsLaneLease) {
  const std::string lane = "ostrel/v2/organizations/org1/projects/proj1/mainChatLanes/project";
  seed(lane, Value{{"id", "project"}, {"currentGenerationId", "g1"}});
  // The lease is seeded directly on the lane's current generation instead of being claimed. It is
  // tied to this launch's account, host and session, runs for five more minutes and has fence 2.
  Value generation{{"id", "g1"},
                   {"conversationId", "project"},
                   {"leaseAccountId", "alice"},
                   {"leaseHostId", identity->hostId()},
                   {"leaseSessionId", identity->sessionId()},
                   {"sessionBoundLease", true},
                   {"leaseExpiresAtIso8601", (clock.now() + std::chrono::minutes(5)).toIso8601()},
                   {"leaseFence", 2}};
  seed(lane + "/generations/g1", generation);
  RivuProjectConversationLiveTurn turn{.organizationId = "org1",
                                       .projectId = "proj1",
                                       .conversationId = "project",
                                       .messageId = "m1",
                                       .activity = "working",
                                       .updatedAt = clock.now(),
                                       .hostId = identity->hostId(),
                                       .executionId = "g1:2",
                                       .sequence = 1,
                                       .streamKind = "source"};
  // The 2 passed here matches the seeded `leaseFence`, and the execution id "g1:2" joins the
  // generation's id with that fence.
  runTask(runtime->streamSourceTurn(1, 2, *identity, turn));
  const std::string path = "ostrel/v2/conversation_runtime/org1/proj1/project/turns/source";
  EXPECT_EQ(realtimeValue(path).at("state"), "working");
  EXPECT_EQ(realtimeValue(path).at("streamKind"), "source");

  RivuProjectConversationLiveTurn elsewhere = turn;
  // The turn must name the same host as the identity that streams it. This fails with "aborted"
  // although the lease itself is still good.
  elsewhere.hostId = "another-host";
  EXPECT_THAT(runtime->streamSourceTurn(1, 2, *identity, elsewhere), FailsWithCode("aborted"));

  // Once the change's lease has ended, its live output is refused.
  generation.erase("leaseSessionId");
  seed(lane + "/generations/g1", generation);
  // A changed activity gives the gateway something to write. A repeated turn might be skipped as
  // unchanged and never reach the server's check.
  turn.activity = "checking";
  EXPECT_THAT(runtime->streamSourceTurn(1, 2, *identity, turn), FailsWithCode("permission-denied"));
}

TEST_F(ConversationRuntimeTest, AUserSeesATurnFromItsClaimThroughLiveOutputToItsAnswer) {
  std::vector<Value> seen;
  const std::unique_ptr<ListenerRegistration> watching = backend->services().realtime->listenValue(
      RealtimeQuery(RealtimeReference(kEntry)),
      [&seen](const RealtimeSnapshot& snapshot) {
        const Value value = toValue(snapshot.value());
        // The entry does not exist before the first publication, so snapshots without a value are
        // skipped; reading a state from them would fail.
        if (!value.is_null()) seen.push_back(value);
      },
      [](const BackendError&) { ADD_FAILURE() << "The runtime listener failed."; });
  send("Say hello", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");

  stream(lease, publication(lease, "thinking", 1));
  stream(lease, publication(lease, "typing", 2, "Hel"));
  RivuConversationTurnPublication writing = publication(lease, "typing", 3, "Hello");
  const RivuAssistantMessage said{
      .id = "a1", .sequence = 1, .text = "Hello", .phase = "final_answer", .completed = true};
  writing.assistantMessages = std::vector<RivuAssistantMessage>{said};
  stream(lease, writing);
  // The calls follow the life of a turn: the finished assistant message is stored, then the turn
  // is completed with its answer, and only then is the live entry marked terminal. A reader thus
  // has the durable answer by the time the live output ends.
  runTask(runtime->publishAssistantMessages(lease.messageId + ":" + std::to_string(lease.fence),
                                            *identity, {said}, "codex", lease, std::nullopt));
  runTask(runtime->completeTurn(*identity, lease, {.body = "Hello", .provider = "codex"}));
  runTask(runtime->clearTurn(lease));
  flushEvents();

  std::vector<std::string> states;
  for (const Value& value : seen) {
    const std::string state = value.at("state").get<std::string>();
    // Repeated states are folded into one, because two publications are "typing" and their number
    // does not matter here. Only the order of the changes does.
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  EXPECT_THAT(states, ElementsAre("thinking", "typing", "completed"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().at("terminal"), true);
  // The terminal entry still holds the assistant message from the last publication, so finishing
  // did not strip it.
  EXPECT_EQ(seen.back().at("assistantMessages").at(0).at("text"), "Hello");

  std::vector<std::string> bodies;
  const StreamSubscription reading =
      gateway->observeLatestMessages("project", 20, kOrganization, kProject)
          .listen([&bodies](const std::vector<RivuProjectConversationMessage>& messages) {
            // Each event delivers the whole page, so the list is rebuilt and ends up holding only
            // the latest one.
            bodies.clear();
            for (const auto& m : messages) bodies.push_back(m.author + ":" + m.body);
          });
  flushEvents();
  // "planner:Hello" appears twice because the same text was stored by two calls, once as an
  // assistant message and once as the body of the completed turn.
  EXPECT_THAT(bodies, ElementsAre("user:Say hello", "planner:Hello", "planner:Hello"));
}

}  // namespace
}  // namespace trevix

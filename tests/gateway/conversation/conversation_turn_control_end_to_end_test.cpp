/*
 * Drives a conversation turn from the host's side, against an embedded backend, and reads the
 * results back as a member would. A message is sent, its turn is claimed for a lease, and that
 * lease is presented with each later step: routing, steering, ticket actions, receipts and
 * completion. Runs work alike, with a lease of their own that is claimed and renewed through the
 * host gateway. Requests carry idempotency keys, so a repeated key gets the recorded answer and a
 * new attempt needs a new key. Checks go through the gateways for what members see and through
 * stored documents for what was written.
 */
#include "backend/api/backend_value_conversion.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/conversation_turn_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::ElementsAre;
using Disposition = RivuProjectConversationTurnDisposition;

// A host holding a turn of the account's Main Chat reports on it, and members read the results.
class TurnControlTest : public test::ConversationTurnTest {
 protected:
  // The identity comes from launching the host, which has to wait for the base SetUp. That is why
  // it is an optional filled here and not a plain member.
  void SetUp() override {
    ConversationTurnTest::SetUp();
    identity.emplace(launch(host));
  }

  // Takes the turn through the message's signal, so the message must have been sent first. The
  // lease returned is what the later calls on the turn have to present.
  RivuProjectConversationTurnLease claimed(const std::string& messageId) {
    std::optional<RivuProjectConversationTurnLease> lease = claim(*identity, signalOf(messageId));
    EXPECT_TRUE(lease);
    return *lease;
  }

  // Goes through the gateway and so gives the parsed message; tests that need raw fields such as
  // route or steering use storedValue instead.
  std::optional<RivuProjectConversationMessage> read(const std::string& messageId) {
    return runTask(gateway->readMessage({.organizationId = kOrganization,
                                         .projectId = kProject,
                                         .conversationId = "project",
                                         .messageId = messageId}));
  }

  // Keeps the order of the messages, so ElementsAre checks the sorting as well as the selection.
  std::vector<std::string> ids(const std::vector<RivuProjectConversationMessage>& messages) {
    std::vector<std::string> found;
    for (const auto& message : messages) found.push_back(message.id);
    return found;
  }

  // A ticket as members read it.
  std::optional<RivuFoundationTicket> ticketOf(const std::string& ticketId) {
    return runTask(foundation->readTicket(kOrganization, kProject, ticketId));
  }

  static std::string ticketPath(const std::string& ticketId) {
    return "ostrel/v2/organizations/org1/projects/proj1/tickets/" + ticketId;
  }

  // For actions that should succeed. Tests of refusals pass controlRequest to the gateway
  // themselves and match the error.
  Value control(const RivuProjectConversationTurnLease& lease, const std::string& ticket,
                const std::string& action) {
    return runTask(gateway->controlTicket(*identity, lease, controlRequest(ticket, action)));
  }

  // The counter goes into the hash, so asking twice for the same action on the same ticket gives
  // two keys and the second is not answered as a repeat. The directive always points at m1, so
  // callers hold the turn of that message.
  RivuConversationTicketControlRequest controlRequest(const std::string& ticket,
                                                      const std::string& action) {
    return {.action = action,
            .directiveMessageId = "m1",
            .directiveQuote = action + " it",
            .idempotencyKey = "ticket-control:" + sha256Hex(ticket + action + std::to_string(++n)),
            .ticket = ticket};
  }

  // Run "run-1" of ticket "t1", queued and then claimed by this Mac.
  RivuRunLease heldRun() {
    // The run is seeded as queued so that it can be claimed. Both callers seed ticket t1
    // beforehand with run-1 as its current run, which ties the two together.
    seed("ostrel/v2/organizations/org1/runs/run-1",
         Value{{"id", "run-1"},
               {"organizationId", "org1"},
               {"projectId", "proj1"},
               {"ticketId", "t1"},
               {"phase", "queued"},
               {"requestedByAccountId", "alice"},
               {"createdAtIso8601", clock.now().toIso8601()},
               {"updatedAtIso8601", clock.now().toIso8601()}});
    // The claim's key is built from the host session and the run id by the gateway's own helper.
    return runTask(host.hosts->claimRun(
        *identity, RivuRunClaim{.organizationId = "org1",
                                .runId = "run-1",
                                .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                    identity->sessionId(), "run-1")}));
  }

  Mac host = mac();
  std::optional<RivuHostLaunchIdentity> identity;
  // Members' view of tickets and boards. It is built with the fixture object, before SetUp runs,
  // so it can use only what the base class has made by then. The telemetry callback discards its
  // text.
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  // Counts the requests made by controlRequest. Two tests declare a local n for their own keys,
  // which hides this one.
  int n = 0;
};

TEST_F(TurnControlTest, AClaimedLeaseCarriesTheProjectsMainChatLaneWhenThereIsOne) {
  send("Plain question", "m1");
  const RivuProjectConversationTurnLease plain = claimed("m1");
  EXPECT_FALSE(plain.mainChatLane);
  // The first turn is finished before the next message is claimed, so the host holds one turn at a
  // time.
  runTask(gateway->completeTurn(*identity, plain, {.body = "-"}));

  // The lane has the conversation's id, "project". It is seeded before the second claim because
  // the lease carries the lane as it stood when the turn was claimed: none for m1, generation g1
  // at revision 3 for m2.
  seed("ostrel/v2/organizations/org1/projects/proj1/mainChatLanes/project",
       Value{{"id", "project"},
             {"status", "ready"},
             {"currentGenerationId", "g1"},
             {"scopeRevision", 3},
             {"updatedAtIso8601", "2026-01-02T03:04:05.000Z"}});
  send("Merge it", "m2");
  const RivuProjectConversationTurnLease lease = claimed("m2");
  ASSERT_TRUE(lease.mainChatLane);
  EXPECT_EQ(lease.mainChatLane->currentGenerationId, "g1");
  EXPECT_EQ(lease.mainChatLane->scopeRevision, 3);
}

TEST_F(TurnControlTest, ARouteIsRecordedOnTheMessageAndAnsweredOnceForItsKey) {
  seedTicket("t1");
  send("Fix the login page", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");

  struct Case {
    Disposition disposition;
    std::optional<std::string> ticketId;
    Disposition routed;
  };
  // The last column is the route that results. A direct change that names a ticket turns into
  // steering of that ticket, while a merge into the main chat needs no ticket and stays as asked.
  const Case cases[] = {
      {Disposition::directChange, "t1", Disposition::ticketSteering},
      {Disposition::ticketSteering, "t1", Disposition::ticketSteering},
      {Disposition::mainChatMerge, std::nullopt, Disposition::mainChatMerge},
  };
  int n = 0;
  for (const Case& c : cases) {
    RivuConversationTurnRouteRequest request;
    // The keys hash "0", "1" and "2". Each is new, so the one lease can route three times and the
    // message shows the latest route; the key from "0" is used again below.
    request.idempotencyKey = "action:" + sha256Hex(std::to_string(n++));
    request.disposition = c.disposition;
    request.ticketId = c.ticketId;
    request.instruction = " Make it work ";
    const RivuProjectConversationTurnRoute route =
        runTask(gateway->routeTurn(*identity, lease, request));
    EXPECT_EQ(route.disposition, c.routed);
    EXPECT_EQ(route.ticketId, c.ticketId);
    const Value recorded = storedValue(messagePath("m1")).at("route");
    EXPECT_EQ(recorded.at("disposition"), std::string(enumName(c.routed)));
    EXPECT_EQ(recorded.at("instruction"), "Make it work");
  }

  // The same key again gets the first answer, even after the route changed since.
  RivuConversationTurnRouteRequest repeat;
  repeat.idempotencyKey = "action:" + sha256Hex("0");
  // The request now asks for conversationOnly and the message's recorded route is mainChatMerge.
  // The answer is neither of these but the ticketSteering first given for this key.
  repeat.disposition = Disposition::conversationOnly;
  EXPECT_EQ(runTask(gateway->routeTurn(*identity, lease, repeat)).disposition,
            Disposition::ticketSteering);

  RivuConversationTurnRouteRequest missing;
  // A fresh key makes the gateway look for the ticket; a used one would return its recorded
  // answer.
  missing.idempotencyKey = "action:" + sha256Hex("missing");
  missing.disposition = Disposition::ticketSteering;
  missing.ticketId = "t404";
  EXPECT_THAT(gateway->routeTurn(*identity, lease, missing), FailsWithCode("not-found"));

  // Once the turn ended, its lease routes nothing more.
  runTask(gateway->releaseTurn(*identity, lease, {}));
  // This key is also unused, so the refusal comes from the ended turn and cannot be hidden by an
  // earlier answer.
  repeat.idempotencyKey = "action:" + sha256Hex("late");
  EXPECT_THAT(gateway->routeTurn(*identity, lease, repeat), FailsWithCode("aborted"));
}

TEST_F(TurnControlTest, ASteeringRouteReachesTheTicketsRunAtItsNextRenewal) {
  // currentRunId is the link a steering route follows from the ticket to the run that should
  // receive the instruction.
  seed(ticketPath("t1"), Value{{"id", "t1"},
                               {"rivu", "TR-7"},
                               {"title", "Fix the login"},
                               {"state", "active"},
                               {"currentRunId", "run-1"}});
  // The Mac works on the ticket's run while a member asks for a change of direction.
  const RivuRunLease working = heldRun();
  EXPECT_FALSE(working.steeringInstructionId);
  send("Use a blue heading", "m1");
  const RivuProjectConversationTurnLease turn = claimed("m1");
  RivuConversationTurnRouteRequest request;
  request.idempotencyKey = "action:" + sha256Hex("steer");
  request.disposition = Disposition::ticketSteering;
  request.ticketId = "t1";
  request.instruction = " Use a blue heading ";
  request.mergeWhenReady = true;
  runTask(gateway->routeTurn(*identity, turn, request));

  // The route does not change the lease the Mac already holds. The Mac renews with its old lease,
  // and the lease it gets back carries the instruction, trimmed and identified by the message m1
  // it came from.
  const RivuRunLease renewed = runTask(host.hosts->renewRunLease(
      *identity, working, RivuRunRenewal{.phase = RivuRunPhase::working, .currentStep = "Working."}));
  EXPECT_EQ(renewed.steeringInstructionId, "m1");
  EXPECT_EQ(renewed.steeringInstruction, "Use a blue heading");
  // The route named no provider, so the lease carries none.
  EXPECT_FALSE(renewed.steeringProvider);
  EXPECT_TRUE(renewed.mergeWhenReady);
  // The instruction is the run's accepted source from now on.
  const std::vector<RivuProjectConversationMessage> accepted =
      runTask(gateway->loadRunSourceInstructions(renewed));
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].id, "m1");
  EXPECT_EQ(accepted[0].body, "Use a blue heading");

  // A ticket whose run ended keeps its run as it was.
  seed("ostrel/v2/organizations/org1/runs/run-1",
       Value{{"id", "run-1"}, {"organizationId", "org1"}, {"projectId", "proj1"},
             {"ticketId", "t1"}, {"phase", "completed"}});
  // With the earlier key this would be answered as a repeat, and the completed run would not be
  // put to the test.
  request.idempotencyKey = "action:" + sha256Hex("steer again");
  request.instruction = "Use a red heading";
  runTask(gateway->routeTurn(*identity, turn, request));
  // The seed above replaced the run together with its first instruction, so a field found here
  // could only come from the second route.
  EXPECT_FALSE(storedValue("ostrel/v2/organizations/org1/runs/run-1").contains("steeringInstruction"));
}

TEST_F(TurnControlTest, AnAcceptedSteeringMessageJoinsTheRunningTurnAndIsNotClaimedAgain) {
  send("Build the page", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  // Both messages are sent while m1's turn is held, so they wait in the queue and can be offered
  // to the running turn.
  const RivuProjectConversationMessage steering = send("Make it blue", "m2");
  const RivuProjectConversationMessage queued = send("And a footer", "m3");

  // No outcome is given, which counts as accepted. The request below reports "queued", which
  // records the attempt but leaves the message waiting for a turn of its own.
  runTask(gateway->steerTurn(*identity, lease, {.message = steering, .controlSequence = 1}));
  RivuConversationSteeringRequest later{
      .message = queued,
      .outcome = "queued",
      .outcomeDetail = "This input cannot redirect the current reply. It remains queued."};
  runTask(gateway->steerTurn(*identity, lease, later));
  // Reported again, an accepted steering stays as it was.
  runTask(gateway->steerTurn(*identity, lease, {.message = steering, .controlSequence = 1}));

  const std::optional<RivuProjectConversationMessage> joined = read("m2");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->dispatchState, "steered");
  EXPECT_EQ(storedValue(messagePath("m2")).at("steering").at("turnMessageId"), "m1");
  // Taking m2 into the turn also removes its ingress entry, the place where hosts look for work,
  // so it is not picked up a second time.
  EXPECT_TRUE(realtimeValue("ostrel/v2/conversation_ingress/alice/m2").is_null());
  const std::optional<RivuProjectConversationMessage> waiting = read("m3");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->dispatchState, "queued");
  EXPECT_EQ(storedValue(messagePath("m3")).at("steering").at("outcome"), "queued");

  // A steering message already answered by another turn cannot be taken into this one.
  runTask(gateway->completeTurn(*identity, lease, {.body = "Done", .provider = "codex"}));
  // The claim of m3 works because its outcome was "queued". m2 was taken in by m1's turn and is
  // refused under this new lease.
  const RivuProjectConversationTurnLease next = claimed("m3");
  EXPECT_THAT(gateway->steerTurn(*identity, next, {.message = steering}),
              FailsWithCode("failed-precondition"));
}

TEST_F(TurnControlTest, ADirectChangeWithoutATicketBecomesAQueuedTicketOnTheBoard) {
  // The line break matters: the first line becomes the ticket's title and the whole text its
  // description.
  send("Add a dark mode\nIt should follow the system.", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  RivuConversationTurnRouteRequest request;
  request.idempotencyKey = "action:" + sha256Hex("dark mode");
  // No ticket is named and the message is not in a ticket's conversation, so the route has to
  // create a ticket. It then comes back as steering of that ticket.
  request.disposition = Disposition::directChange;
  request.instruction = "Add a dark mode\nIt should follow the system.";
  request.previewRequired = true;

  const RivuProjectConversationTurnRoute route =
      runTask(gateway->routeTurn(*identity, lease, request));
  EXPECT_EQ(route.disposition, Disposition::ticketSteering);
  ASSERT_TRUE(route.ticketId);
  const std::optional<RivuFoundationTicket> ticket = ticketOf(*route.ticketId);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->lifecycle, RivuTicketLifecycle::queued);
  // The project has no ticket number yet, so the first ticket gets 1. The counter is kept under
  // the prefix, at ticketNumbers/RIVU, and is checked further down.
  EXPECT_EQ(ticket->code, "RIVU-1");
  EXPECT_EQ(ticket->ticket.title, "Add a dark mode");
  // Creating the ticket also queues a run for it, so a host can claim work without a further step.
  EXPECT_TRUE(ticket->currentRunId);
  // The board is read separately from the ticket, so its entry needs its own check.
  const std::vector<RivuTicketBoardEntry> board =
      runTask(foundation->readTicketBoardEntries(kOrganization, kProject, {*route.ticketId}));
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].ticket.title, "Add a dark mode");
  const Value stored = storedValue(ticketPath(*route.ticketId));
  EXPECT_EQ(stored.at("description"), "Add a dark mode\nIt should follow the system.");
  EXPECT_EQ(stored.at("sourceMessageId"), "m1");
  EXPECT_EQ(stored.at("needsPreview"), true);
  EXPECT_EQ(storedValue(messagePath("m1")).at("route").at("ticketId"), *route.ticketId);

  // The same route again names the same ticket and numbers no other.
  EXPECT_EQ(runTask(gateway->routeTurn(*identity, lease, request)).ticketId, route.ticketId);
  // A second ticket would have moved the counter to 2. At 1, it shows that the repeat was answered
  // from the first route.
  EXPECT_EQ(storedValue("ostrel/v2/organizations/org1/ticketNumbers/RIVU").at("lastNumber"), 1);

  // The turn goes on under its lease.
  runTask(gateway->completeTurn(*identity, lease, {.body = "Queued as RIVU-1."}));
  const std::optional<RivuProjectConversationMessage> answered = read("m1");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->dispatchState, "responded");
}

TEST_F(TurnControlTest, ADirectChangeAskedToMergeWhenReadyGivesARunWhoseLeaseCarriesIt) {
  // Both values are tried, so a lease that carried a constant flag would fail one of the rounds.
  // Each round has its own message id, which also gives its route a key of its own.
  for (const bool merge : {true, false}) {
    const std::string messageId = merge ? "m1" : "m2";
    send("Ship the fix", messageId);
    const RivuProjectConversationTurnLease lease = claimed(messageId);
    RivuConversationTurnRouteRequest request;
    request.idempotencyKey = "action:" + sha256Hex(messageId);
    request.disposition = Disposition::directChange;
    request.instruction = "Ship the fix";
    request.mergeWhenReady = merge;
    const RivuProjectConversationTurnRoute route =
        runTask(gateway->routeTurn(*identity, lease, request));
    ASSERT_TRUE(route.ticketId);
    const std::optional<RivuFoundationTicket> ticket = ticketOf(*route.ticketId);
    ASSERT_TRUE(ticket && ticket->currentRunId);
    // The run comes from the route above and not from a seed, so this follows the flag all the way
    // from the member's request to the host's lease.
    const RivuRunLease run = runTask(host.hosts->claimRun(
        *identity, RivuRunClaim{.organizationId = "org1",
                                .runId = *ticket->currentRunId,
                                .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                    identity->sessionId(), *ticket->currentRunId)}));
    EXPECT_EQ(run.mergeWhenReady, merge);
    // The renewal sets no fields, and the flag must survive it; losing it here would drop the
    // member's wish halfway through the run.
    EXPECT_EQ(runTask(host.hosts->renewRunLease(*identity, run, RivuRunRenewal{})).mergeWhenReady,
              merge);
    // Ends this round's turn before the next round claims m2.
    runTask(gateway->completeTurn(*identity, lease, {.body = "Queued."}));
  }
}

TEST_F(TurnControlTest, ADirectChangeInATicketsConversationGoesToThatTicket) {
  seedTicket("t1");
  // The third argument places the message in ticket t1's conversation. The route request below
  // names no ticket, so t1 can come only from there.
  send("Make the button bigger", "m1", "t1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  RivuConversationTurnRouteRequest request;
  request.idempotencyKey = "action:" + sha256Hex("bigger");
  request.disposition = Disposition::directChange;
  request.instruction = "Make the button bigger";
  const RivuProjectConversationTurnRoute route =
      runTask(gateway->routeTurn(*identity, lease, request));
  EXPECT_EQ(route.disposition, Disposition::ticketSteering);
  EXPECT_EQ(route.ticketId, "t1");
  // The number counter does not exist, which shows that no ticket was created along the way.
  EXPECT_TRUE(storedValue("ostrel/v2/organizations/org1/ticketNumbers/RIVU").is_null());
}

TEST_F(TurnControlTest, TicketActionsOfATurnAreCarriedOutOnTheTicket) {
  send("Work on the search page", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  RivuConversationTurnRouteRequest route;
  route.idempotencyKey = "action:" + sha256Hex("search");
  route.disposition = Disposition::directChange;
  route.instruction = "Work on the search page";
  const std::string ticketId = *runTask(gateway->routeTurn(*identity, lease, route)).ticketId;
  // Kept for the last check: cancelling and queueing again must give the ticket another run.
  const std::string firstRun = *ticketOf(ticketId)->currentRunId;

  struct Step {
    std::string action;
    RivuTicketLifecycle lifecycle;
    std::optional<RivuRunControlState> controlState;
  };
  // The steps share one ticket, so their order matters. Pause and start change the control state
  // while the ticket stays queued. Cancel takes it back to planned and clears the control state,
  // which lets queue put it in line again before complete ends it.
  const Step steps[] = {
      {"pause", RivuTicketLifecycle::queued, RivuRunControlState::paused},
      {"start", RivuTicketLifecycle::queued, RivuRunControlState::running},
      {"cancel", RivuTicketLifecycle::planned, std::nullopt},
      {"queue", RivuTicketLifecycle::queued, std::nullopt},
      {"complete", RivuTicketLifecycle::completed, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    // The agent names the ticket by its code.
    const Value answer = control(lease, "RIVU-1", step.action);
    // The request names the code RIVU-1, but the answer gives the ticket's id, so the code has
    // been resolved.
    EXPECT_EQ(answer.at("ticketId"), ticketId);
    EXPECT_EQ(answer.at("state"), std::string(enumName(step.lifecycle)));
    const std::optional<RivuFoundationTicket> ticket = ticketOf(ticketId);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->lifecycle, step.lifecycle);
    EXPECT_EQ(ticket->controlState, step.controlState);
    const std::vector<RivuTicketBoardEntry> board =
        runTask(foundation->readTicketBoardEntries(kOrganization, kProject, {ticketId}));
    ASSERT_EQ(board.size(), 1u);
    // The board holds a status of its own kind. It is mapped back to a lifecycle so that ticket
    // and board can be compared after each step.
    EXPECT_EQ(ticketLifecycleForStatus(board[0].ticket.status), step.lifecycle);
  }
  // Queued again after the cancel, the ticket ran a second time.
  EXPECT_NE(ticketOf(ticketId)->currentRunId, firstRun);
}

TEST_F(TurnControlTest, ARefusedTicketActionChangesNothing) {
  // This ticket has no currentRunId, so pausing it fails for want of a run, while queueing it
  // fails because it is completed. The old ticket is planned and would qualify but for its archive
  // time.
  seed(ticketPath("done"), Value{{"id", "done"},
                                 {"rivu", "TR-1"},
                                 {"title", "Done"},
                                 {"state", "completed"},
                                 {"updatedAtIso8601", "2026-01-01T00:00:00.000Z"}});
  seed(ticketPath("old"), Value{{"id", "old"},
                                {"rivu", "TR-2"},
                                {"title", "Old"},
                                {"state", "planned"},
                                {"archivedAtIso8601", "2026-01-01T00:00:00.000Z"},
                                {"updatedAtIso8601", "2026-01-01T00:00:00.000Z"}});
  seed("ostrel/v2/organizations/org1/projects/proj1/ticketDrafts/d1",
       Value{{"id", "d1"}, {"title", "Idea"}, {"state", "accepted"}});
  send("Do things", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");

  struct Case {
    std::string ticket;
    std::string action;
    std::string code;
    std::string message;
  };
  // Each row meets a different refusal. The d1 row shows that the same call also reaches
  // proposals, and TR-404 matches neither a ticket nor a proposal.
  const Case cases[] = {
      {"done", "pause", "failed-precondition", "The ticket has no run to pause."},
      {"done", "queue", "failed-precondition", "The ticket is already completed."},
      {"old", "start", "failed-precondition", "The ticket is archived and cannot be changed."},
      {"d1", "discard", "failed-precondition", "This proposal was already accepted as a ticket."},
      {"TR-404", "cancel", "not-found", "This ticket is no longer available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket + " " + c.action);
    EXPECT_THAT(gateway->controlTicket(*identity, lease, controlRequest(c.ticket, c.action)),
                FailsWithCode(c.code, c.message));
  }
  // The seeded time is still there, so the refused actions did not even touch the ticket's update
  // time.
  EXPECT_EQ(storedValue(ticketPath("done")).at("updatedAtIso8601"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(storedValue(ticketPath("old")).at("state"), "planned");
  EXPECT_EQ(storedValue("ostrel/v2/organizations/org1/projects/proj1/ticketDrafts/d1").at("state"),
            "accepted");

  // A pending proposal is discarded.
  seed("ostrel/v2/organizations/org1/projects/proj1/ticketDrafts/d2",
       Value{{"id", "d2"}, {"title", "Other idea"}, {"state", "draft"}});
  // d2 differs from d1 in being a draft still, and that is enough for the same action to succeed.
  EXPECT_EQ(control(lease, "d2", "discard").at("state"), "dismissed");
  EXPECT_EQ(storedValue("ostrel/v2/organizations/org1/projects/proj1/ticketDrafts/d2").at("state"),
            "dismissed");
}

TEST_F(TurnControlTest, RejectedActionsAreRecordedOnceForTheTurn) {
  send("Pause the login ticket", "m1");
  const RivuProjectConversationTurnLease lease = claimed("m1");
  // The id is the key under which the receipt is filed. Recording the same id twice therefore
  // leaves one receipt, as the size check below shows.
  const RivuConversationActionOutcome rejected{.actionId = "rejected_" + sha256Hex("{}"),
                                               .detail = "The plan was refused."};
  runTask(gateway->recordActionOutcome(*identity, lease, rejected));
  runTask(gateway->recordActionOutcome(*identity, lease, rejected));
  const std::optional<RivuProjectConversationMessage> message = read("m1");
  ASSERT_TRUE(message && message->actionReceipts);
  ASSERT_EQ(message->actionReceipts->size(), 1u);
  // The request set no outcome of its own, and the receipt reads "rejected".
  EXPECT_EQ(message->actionReceipts->at(*rejected.actionId).at("outcome"), "rejected");
}

TEST_F(TurnControlTest, ARunsAgentControlsATicketUnderItsRunLease) {
  // The description has two spaces in "pause  TR-7" and the quote below has one, so the comparison
  // of quotes has to disregard the amount of space.
  seed(ticketPath("t1"), Value{{"id", "t1"},
                               {"rivu", "TR-7"},
                               {"title", "Fix the login"},
                               {"description", "Fix the login, then pause  TR-7 until review."},
                               {"state", "active"},
                               {"currentRunId", "run-1"}});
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
  RivuRunTicketControlRequest request{.action = "pause",
                                      .directiveQuote = "pause TR-7",
                                      .idempotencyKey = "run-ticket:" + sha256Hex("1"),
                                      .sourceScopeRevision = 2,
                                      .ticket = "t1"};
  EXPECT_EQ(runTask(gateway->controlTicketFromRun(*identity, run, request)).at("action"), "pause");
  // The run is on a Mac: the pause is asked of it, through its lease.
  EXPECT_EQ(ticketOf("t1")->controlState, RivuRunControlState::pauseRequested);
  // A run that no host has claimed is paused at once, as in the test of ticket actions. This one
  // is held by a Mac, so the request is left on the run and the ticket shows pauseRequested.
  EXPECT_EQ(storedValue("ostrel/v2/organizations/org1/runs/run-1").at("controlRequest"), "pause");

  RivuRunLease stale = run;
  // A fence that differs from the one the run was claimed with marks the lease as out of date, so
  // the request is aborted whatever it asks for.
  stale.fence += 1;
  request.action = "cancel";
  request.idempotencyKey = "run-ticket:" + sha256Hex("2");
  EXPECT_THAT(gateway->controlTicketFromRun(*identity, stale, request), FailsWithCode("aborted"));
  // The refused cancel has left the earlier pause request standing.
  EXPECT_EQ(ticketOf("t1")->controlState, RivuRunControlState::pauseRequested);
}

TEST_F(TurnControlTest, ARunsAgentActsOnlyOnItsAcceptedDirection) {
  seed(ticketPath("t1"), Value{{"id", "t1"},
                               {"rivu", "TR-7"},
                               {"title", "Fix the login"},
                               {"description", "Fix the login."},
                               {"state", "active"},
                               {"currentRunId", "run-1"}});
  // The instruction below names TR-8, which is t2. t3 is TR-9 and is named nowhere, so it serves
  // as the ticket that must stay closed to the run.
  seed(ticketPath("t2"), Value{{"id", "t2"}, {"rivu", "TR-8"}, {"title", "Old"}, {"state", "planned"}});
  seed(ticketPath("t3"), Value{{"id", "t3"}, {"rivu", "TR-9"}, {"title", "Older"}, {"state", "planned"}});
  // A member's accepted instruction for the run names one other ticket.
  seed("ostrel/v2/organizations/org1/runs/run-1/steeringInstructions/m7",
       Value{{"organizationId", "org1"},
             {"projectId", "proj1"},
             {"sequence", 1},
             {"instruction", "Also complete TR-8, it is done."},
             {"sourceMessageId", "m7"}});
  // Writes the run document itself; the instruction seeded beneath it stays and is read as part of
  // the run's accepted direction.
  const RivuRunLease run = heldRun();
  struct DirectionCase {
    const char* name;
    const char* ticket;
    const char* action;
    const char* quote;
    const char* refusal;  // none when applied
  };
  // A quote must come from an accepted instruction and must also name the ticket to be changed.
  // "complete TR-8" is a real quote but does not cover TR-9. The last quote has an extra space and
  // still matches. The refused rows come first, so t2 is still planned when its turn comes.
  const DirectionCase cases[] = {
      {"a quote nobody gave", "t2", "complete", "cancel every ticket",
       "The quoted directive is not among this run's accepted instructions."},
      {"a ticket the direction does not name", "t3", "complete", "complete TR-8",
       "Source work may change only its own ticket unless its accepted instructions name the "
       "other one."},
      {"the ticket the direction names", "t2", "complete", "Also  complete TR-8", nullptr},
  };
  int n = 0;
  for (const DirectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RivuRunTicketControlRequest request{
        .action = c.action,
        .directiveQuote = c.quote,
        .idempotencyKey = "run-ticket:" + sha256Hex(std::to_string(++n)),
        .sourceScopeRevision = 1,
        .ticket = c.ticket};
    // Taken before the call, so a refusal can be shown to leave the state alone whatever it was.
    const std::string before = storedValue(ticketPath(c.ticket)).value("state", "");
    if (c.refusal) {
      EXPECT_THAT(gateway->controlTicketFromRun(*identity, run, request),
                  FailsWithCode("permission-denied", c.refusal));
      EXPECT_EQ(storedValue(ticketPath(c.ticket)).value("state", ""), before);
    } else {
      runTask(gateway->controlTicketFromRun(*identity, run, request));
      EXPECT_EQ(storedValue(ticketPath(c.ticket)).value("state", ""), "completed");
    }
  }
}

TEST_F(TurnControlTest, ContextIsTheNewestMessagesBeforeTheLeasedOneAfterTheThreadsCursor) {
  // The messages get sequences 1 to 4 in the order sent, and m4, the last, is the one leased.
  for (const char* id : {"m1", "m2", "m3", "m4"}) send(std::string("Say ") + id, id);
  const RivuProjectConversationTurnLease lease = claimed("m4");
  ASSERT_EQ(lease.messageConversationSequence, 4);

  EXPECT_THAT(ids(runTask(gateway->loadContextMessages(std::nullopt, lease, 20))),
              ElementsAre("m1", "m2", "m3"));
  // A limit of 2 keeps the newest two of m1, m2 and m3 but still returns them oldest first.
  EXPECT_THAT(ids(runTask(gateway->loadContextMessages(std::nullopt, lease, 2))),
              ElementsAre("m2", "m3"));
  // The cursor itself is left out, as is the leased message: after 1 and before 4 leaves 2 and 3.
  // With a cursor of 3 nothing lies between.
  EXPECT_THAT(ids(runTask(gateway->loadContextMessages(1, lease, 20))), ElementsAre("m2", "m3"));
  EXPECT_TRUE(runTask(gateway->loadContextMessages(3, lease, 20)).empty());

  // Without a sequence the message's creation time is the cursor.
  RivuProjectConversationTurnLease unsequenced = lease;
  unsequenced.messageConversationSequence.reset();
  EXPECT_THAT(ids(runTask(gateway->loadContextMessages(std::nullopt, unsequenced, 20))),
              ElementsAre("m1", "m2", "m3"));
  // With neither a sequence nor a readable time there is no point to read up to, so the call fails
  // instead of returning a guess at the context.
  unsequenced.messageCreatedAtIso8601 = "yesterday";
  EXPECT_THAT(gateway->loadContextMessages(std::nullopt, unsequenced, 20),
              FailsWithCode<PlatformStateError>(::testing::_,
                                                "The accepted message has no context cursor."));
  RivuProjectConversationTurnLease first = lease;
  // Nothing comes before sequence 1, so the result is empty and not an error.
  first.messageConversationSequence = 1;
  EXPECT_TRUE(runTask(gateway->loadContextMessages(std::nullopt, first, 20)).empty());
}

TEST_F(TurnControlTest, ARunsSourceInstructionsFollowTheRunsItCorrectsOldestFirst) {
  // Lays the extra fields over a minimal run of ticket t1. Calling it again for the same id
  // replaces the run, which is how the cycle further down is made.
  const auto seedRun = [this](const std::string& id, Value extra) {
    Value run{{"id", id}, {"projectId", "proj1"}, {"ticketId", "t1"}};
    for (const auto& [key, value] : extra.items()) run[key] = value;
    seed("ostrel/v2/organizations/org1/runs/" + id, run);
  };
  // The extra fields go on last and so can add to the defaults or override them. An instruction
  // without a sourceMessageId appears in the result under its own id.
  const auto seedInstruction = [this](const std::string& run, const std::string& id,
                                      std::int64_t sequence, Value extra) {
    Value instruction{{"sequence", sequence},
                      {"instruction", "Step " + id},
                      {"organizationId", "org1"},
                      {"projectId", "proj1"}};
    for (const auto& [key, value] : extra.items()) instruction[key] = value;
    seed("ostrel/v2/organizations/org1/runs/" + run + "/steeringInstructions/" + id, instruction);
  };
  // The revision is the highest instruction sequence the run had accepted: 2 lets i1 and i2
  // through and leaves i3 out.
  seedRun("r1", Value{{"sourceScopeRevision", 2}});
  // r2 corrects r1, so r1's instructions come first. Its own limit is taken from the latest
  // checkpoint, where 1 admits j1 but not j2.
  seedRun("r2", Value{{"correctiveRunOf", "r1"},
                      {"latestCheckpoint", Value{{"sourceScopeRevision", 1}}}});
  // Seeded ahead of i1 on purpose, so the result must be sorted by sequence. Its source fields
  // replace both the id, which becomes m2, and the conversation, which is "project" when none is
  // given.
  seedInstruction("r1", "i2", 2, Value{{"sourceMessageId", "m2"}, {"sourceConversationId", "c"}});
  seedInstruction("r1", "i1", 1, Value::object());
  seedInstruction("r1", "i3", 3, Value::object());
  seedInstruction("r2", "j1", 1, Value::object());
  seedInstruction("r2", "j2", 2, Value::object());
  const RivuRunLease lease{
      .organizationId = "org1", .projectId = "proj1", .runId = "r2", .ticketId = "t1"};

  const std::vector<RivuProjectConversationMessage> chain =
      runTask(gateway->loadRunSourceInstructions(lease));
  EXPECT_THAT(ids(chain), ElementsAre("i1", "m2", "j1"));
  EXPECT_EQ(chain[0].conversationId, "project");
  EXPECT_EQ(chain[1].conversationId, "c");
  EXPECT_EQ(chain[2].body, "Step j1");
  EXPECT_EQ(chain[2].author, "user");
  EXPECT_EQ(chain[2].targetTicketId, "t1");

  RivuRunLease steered = lease;
  // j2 has sequence 2 and lies beyond the checkpoint's 1. It is added at the end because the lease
  // names it as the next instruction.
  steered.steeringInstructionId = "j2";
  EXPECT_THAT(ids(runTask(gateway->loadRunSourceInstructions(steered))),
              ElementsAre("i1", "m2", "j1", "j2"));
  // No such instruction exists. The call fails, since leaving it out quietly would let the run go
  // on without the change it was asked to make.
  steered.steeringInstructionId = "j9";
  EXPECT_THAT(gateway->loadRunSourceInstructions(steered),
              FailsWithCode<PlatformStateError>(
                  ::testing::_, "The next accepted ticket instruction is unavailable."));

  // r2 corrects r1 and r1 now corrects r2, so following the chain would not end without a check
  // for runs already visited.
  seedRun("r1", Value{{"correctiveRunOf", "r2"}});
  EXPECT_THAT(gateway->loadRunSourceInstructions(lease),
              FailsWithCode<PlatformStateError>(::testing::_,
                                                "The ticket source history contains a cycle."));
  RivuRunLease otherTicket = lease;
  // Both runs belong to t1. The cycle is still in place, so this error also shows that the ticket
  // is compared before the chain is followed round to r2 again.
  otherTicket.ticketId = "t2";
  EXPECT_THAT(gateway->loadRunSourceInstructions(otherTicket),
              FailsWithCode<PlatformStateError>(
                  ::testing::_, "The accepted ticket source history is unavailable."));
}

TEST_F(TurnControlTest, TheSendersHostAcknowledgesReceivedInputAttachments) {
  const std::string checksum = sha256Hex("image bytes");
  // The two attachments differ in retention: a1 is ephemeralInput and a2 is durableEvidence. Both
  // are transferReady, so that state alone does not decide which one the host takes over.
  const Value attachments = Value::array({Value{{"id", "a1"},
                                                {"name", "shot.png"},
                                                {"mimeType", "image/png"},
                                                {"kind", "image"},
                                                {"retention", "ephemeralInput"},
                                                {"checksumSha256", checksum},
                                                {"byteCount", 11},
                                                {"availability", "transferReady"},
                                                {"transferLocator", "uploads/a1"}},
                                          Value{{"id", "a2"},
                                                {"name", "log.txt"},
                                                {"kind", "file"},
                                                {"retention", "durableEvidence"},
                                                {"availability", "transferReady"},
                                                {"transferLocator", "uploads/a2"}}});
  seed(messagePath("m1"), Value{{"id", "m1"},
                                {"author", "user"},
                                {"body", "See attached"},
                                {"createdByAccountId", "alice"},
                                {"dispatchState", "queued"},
                                {"attachments", attachments}});
  std::vector<RivuAttachment> given;
  // The receipt is built from the same values as the stored message, so its checksum agrees with
  // what was sent until the test changes it.
  for (const Value& attachment : attachments) given.push_back(RivuAttachment::fromMap(attachment));

  // Captures the list by reference and copies it at each call, so the changed checksum below shows
  // up in the second receipt without building it anew.
  const auto receipt = [&given] {
    return RivuAttachmentReceipt{.attachments = given,
                                 .organizationId = kOrganization,
                                 .projectId = kProject,
                                 .conversationId = "project",
                                 .messageId = "m1"};
  };
  const std::vector<RivuAttachment> acknowledged =
      runTask(gateway->acknowledgeMessageAttachments(*identity, receipt()));
  ASSERT_EQ(acknowledged.size(), 2u);
  EXPECT_EQ(acknowledged[0].availability, "readyOnHost");
  // The acknowledged file is tied to the host and to its present session, so a reader can tell
  // which launch of the Mac holds it.
  EXPECT_EQ(acknowledged[0].ownerHostId, identity->hostId());
  EXPECT_EQ(acknowledged[0].ownerHostSessionId, identity->sessionId());
  EXPECT_TRUE(acknowledged[0].hostAcknowledgedAtIso8601);
  // The durable attachment comes back in the list, in its place, but its availability is not
  // changed by the receipt.
  EXPECT_EQ(acknowledged[1].availability, "transferReady");
  const std::optional<RivuProjectConversationMessage> stored = read("m1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attachments[0].availability, "readyOnHost");

  // A receipt for other bytes than were sent is refused.
  given[0].checksumSha256 = sha256Hex("other bytes");
  // The stored checksum is of "image bytes" and the receipt now gives that of "other bytes", so
  // the host cannot claim to hold what the sender attached.
  EXPECT_THAT(gateway->acknowledgeMessageAttachments(*identity, receipt()),
              FailsWithCode("failed-precondition"));
}

}  // namespace
}  // namespace trevix

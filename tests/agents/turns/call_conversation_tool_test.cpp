/*
 * Checks how callConversationTool treats a call according to the state of its turn: a stopped
 * turn, a turn with new user input waiting, and a turn with sketch writes under way. Each test
 * sets fields on a fake turn, sends calls through guarded(), and compares the answers with what
 * reached the fakes. The counter applied shows whether an action or ticket callback ran, while the
 * fake foundation records the sketch writes. The lease tells which conversation and message a call
 * belongs to, and the last test changes it between calls.
 */
#include "agents/turns/call_conversation_tool.h"

#include "agents/turns/conversation_tool_fakes.h"
#include "agents/turns/conversation_tool_turn.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

// Plain state that a test sets and reads. The setter writes the same field that
// runningSketchWrites() reports, so a test can start from a count above zero and see whether the
// guard returns to it.
class FakeConversationToolTurn : public ConversationToolTurn {
 public:
  bool stopped = false;
  bool pendingSteering = false;
  int sketchWrites = 0;
  std::vector<std::string> activities;

  bool hasStopped() const override { return stopped; }
  bool hasPendingSteering() const override { return pendingSteering; }
  int runningSketchWrites() const override { return sketchWrites; }
  void setRunningSketchWrites(int count) override { sketchWrites = count; }
  void publishActivity(std::string activity) override { activities.push_back(std::move(activity)); }
};

class CallConversationToolTest : public ::testing::Test {
 protected:
  CallConversationToolTest() {
    lease.organizationId = "o1";
    lease.projectId = "p1";
    lease.conversationId = "sketches";
    lease.messageId = "m1";
    // Stored under the id reserved for message m1, the message of the lease above, so that a
    // sketch read in this conversation has a document to find.
    foundation->documents["projects/p1/sketches/" +
                          RivuSketchConversationIdentity::reservedSketchId("m1")] =
        Value{{"id", "s"}, {"data", {{"name", "Home"}}}};
    foundation->documents["projects/p1"] = Value{{"id", "p1"}, {"data", Value::object()}};
  }

  // Builds fresh tools for each call with the lease as it stands at that moment, so a test may
  // reassign lease between calls. The foundation and the turn are shared by the calls, and their
  // records add up.
  AgentDynamicToolResult guarded(const std::string& name, Value arguments) {
    auto tools = std::make_shared<FoundationMainChatTools>(FoundationMainChatToolsSetup{
        .foundation = foundation,
        .conversations = std::make_shared<test::FakeToolConversations>(),
        .organizationId = "o1",
        .projectId = "p1",
        .lease = lease,
        .routeAction = [this](Value arguments) -> QCoro::Task<Value> {
          // Counts the call and echoes its arguments, so a count of zero at the end proves that no
          // action got through.
          ++applied;
          co_return arguments;
        },
        .controlTicket = [this](Value arguments) -> QCoro::Task<Value> {
          ++applied;
          co_return arguments;
        }});
    return runTask(callConversationTool(turn, tools, name, std::move(arguments)));
  }

  std::shared_ptr<test::FakeToolFoundation> foundation =
      std::make_shared<test::FakeToolFoundation>();
  std::shared_ptr<FakeConversationToolTurn> turn = std::make_shared<FakeConversationToolTurn>();
  RivuProjectConversationTurnLease lease;
  int applied = 0;
};

const Value kGuardCanvasUpdate{{"expected_revision", "r1"}, {"canvas", Value::object()}};

TEST_F(CallConversationToolTest, AStoppedTurnAnswersNoCall) {
  turn->stopped = true;
  for (const char* tool : {"trevix_database_read", "trevix_sketch_read", "trevix_action"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(guarded(tool, Value{{"document_path", "projects/p1"}, {"disposition", "x"}}),
              (AgentDynamicToolResult{false, "This conversation turn has stopped."}));
  }
  EXPECT_EQ(applied, 0);
  EXPECT_TRUE(turn->activities.empty());
}

TEST_F(CallConversationToolTest, PendingSteeringSupersedesActionsAndSketchWritesOnly) {
  turn->pendingSteering = true;
  const AgentDynamicToolResult superseded{false,
                                          "New user input is pending; this action was superseded."};
  struct Case {
    const char* tool;
    Value arguments;
    bool refused;
  };
  // The last two are reads and have to succeed despite the pending input, so they rely on the
  // documents that the constructor stored.
  const Case cases[] = {
      {"trevix_action", Value{{"disposition", "conversationOnly"}}, true},
      {"trevix_ticket_control", Value::object(), true},
      {"trevix_proposal_discard", Value::object(), true},
      {"trevix_sketch_update", kGuardCanvasUpdate, true},
      {"trevix_sketch_create", Value{{"name", "Home"}}, true},
      {"trevix_sketch_read", Value::object(), false},
      {"trevix_database_read", Value{{"document_path", "projects/p1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const AgentDynamicToolResult result = guarded(c.tool, c.arguments);
    if (c.refused) {
      EXPECT_EQ(result, superseded);
    } else {
      EXPECT_TRUE(result.success) << result.text;
    }
  }
  EXPECT_EQ(applied, 0);
  EXPECT_TRUE(foundation->sketchWrites.empty());
}

TEST_F(CallConversationToolTest, ASketchWriteShowsTheTurnWorkingWhileItRuns) {
  std::vector<int> countsDuringWrites;
  // Runs inside the fake's sketch write, when the raised count can be seen; after the call it is
  // back at its former value.
  foundation->duringSketchWrite = [this, &countsDuringWrites] {
    countsDuringWrites.push_back(turn->sketchWrites);
  };
  turn->sketchWrites = 1;  // another write still running
  EXPECT_TRUE(guarded("trevix_sketch_update", kGuardCanvasUpdate).success);
  // From 1 the count goes to 2 during the write and returns to 1 after it. A guard that reset it
  // to zero would lose the other running write.
  EXPECT_EQ(countsDuringWrites, std::vector<int>{2});
  EXPECT_EQ(turn->sketchWrites, 1);
  EXPECT_EQ(turn->activities, (std::vector<std::string>{"working", "thinking"}));

  // A failed write counts down all the same.
  lease.conversationId = "sketch-s1";
  lease.targetSketchId = "sketch-s1";
  const AgentDynamicToolResult failed = guarded("trevix_sketch_create", Value::object());
  EXPECT_EQ(failed.text, "FormatException: name is required.");
  EXPECT_EQ(turn->sketchWrites, 1);
  EXPECT_EQ(turn->activities,
            (std::vector<std::string>{"working", "thinking", "working", "thinking"}));

  // A read is no write, and outside a sketch turn nothing counts as one.
  foundation->documents["projects/p1/sketches/sketch-s1"] =
      Value{{"id", "sketch-s1"}, {"data", {{"name", "Lobby"}}}};
  EXPECT_TRUE(guarded("trevix_sketch_read", Value::object()).success);
  lease = RivuProjectConversationTurnLease{
      .organizationId = "o1", .projectId = "p1", .conversationId = "project", .messageId = "m2"};
  EXPECT_FALSE(guarded("trevix_sketch_update", kGuardCanvasUpdate).success);
  // The four entries come from the two writes above; neither the read nor the refused update in
  // the project conversation added one.
  EXPECT_EQ(turn->activities.size(), 4u);
}

}  // namespace
}  // namespace trevix

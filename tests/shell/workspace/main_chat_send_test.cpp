/*
 * Checks the order in which sendMainChatMessage runs the steps the shell hands it, and what stays
 * in place when one of them stops the send. The fixture turns its own fields into step callbacks
 * that write to one journal, so a test sets the fields, runs a message and compares the journal.
 * The first two tests cover messages that go out, the last two cover stops at the guard and stops
 * after it.
 */
#include "shell/workspace/main_chat_send.h"

#include "base/error.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// The shell's steps over a journal: a ticket is open, the sketch workspace too, and leaving the
// ticket returns the chat to the project's Main Chat.
class MainChatSendTest : public ::testing::Test {
 protected:
  // The guard is copied when steps() is called, so a test has to replace it beforehand. The other
  // callbacks read the fixture through `this` when they run, which lets one step change what a
  // later one sees.
  MainChatSendSteps steps() {
    return {
        .guard = guard,
        .mounted = [this] { return mounted; },
        .sketchWorkspaceOpen = [this] { return sketchOpen; },
        .closeSketchWorkspace =
            [this] {
              journal.push_back("close sketches");
              sketchOpen = false;
            },
        .clearPreviewResource = [this] { journal.push_back("clear preview resource"); },
        .exitTicket = [this]() -> QCoro::Task<void> {
          journal.push_back("exit ticket");
          // The message may only go out once the current conversation is the project's own, so
          // this assignment is what makes the send step reachable.
          selection.conversationId = selection.projectConversationId;
          co_return;
        },
        .selection = [this] { return selection; },
        .send = [this](std::string text) -> QCoro::Task<bool> {
          journal.push_back("send " + text);
          co_return accepted;
        },
    };
  }

  WorkDefaultsGuard guard = [this](ViewMounted,
                                   MergeConsentQuestion) -> QCoro::Task<std::optional<bool>> {
    journal.push_back("guard");
    co_return guardAnswer;
  };
  std::optional<bool> guardAnswer = true;
  bool mounted = true;
  bool sketchOpen = true;
  bool accepted = true;
  MainChatSelection selection{.projectId = "p1",
                              .conversationId = "ticket-7",
                              .projectConversationId = "main-p1"};
  std::vector<std::string> journal;
};

TEST_F(MainChatSendTest, LeavesTheTicketThenSendsIntoMainChat) {
  runTask(sendMainChatMessage(steps(), "hello"));
  EXPECT_EQ(journal, (std::vector<std::string>{"guard", "close sketches", "clear preview resource",
                                               "exit ticket", "send hello"}));
}

TEST_F(MainChatSendTest, AnAbsentGuardAnswerCountsAsYesAndNoGuardGoesStraightOn) {
  guardAnswer = std::nullopt;
  runTask(sendMainChatMessage(steps(), "a"));
  EXPECT_EQ(journal.back(), "send a");
  guard = nullptr;
  journal.clear();
  runTask(sendMainChatMessage(steps(), "b"));
  // The sketch workspace was closed by the first message.
  EXPECT_EQ(journal,
            (std::vector<std::string>{"clear preview resource", "exit ticket", "send b"}));
}

TEST_F(MainChatSendTest, TheGuardRefusingOrFailingChangesNothing) {
  const struct {
    const char* name;
    std::optional<bool> answer;
    bool mountedAfter;
    bool throws;
    const char* code;
    const char* message;
  } cases[] = {
      {"refused", false, true, false, "invalid-state", kMainChatUnavailable},
      {"shell gone", true, false, false, "invalid-state", kMainChatUnavailable},
      {"no organization", true, true, true, "invalid-state", kNoOrganizationSelected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    guard = [this, &c](ViewMounted, MergeConsentQuestion) -> QCoro::Task<std::optional<bool>> {
      // The shell goes away while the guard runs, so only a check made after its answer can stop
      // the "shell gone" row, where the answer itself is yes.
      mounted = c.mountedAfter;
      if (c.throws) throw Error("invalid-state", kNoOrganizationSelected);
      co_return c.answer;
    };
    mounted = true;
    EXPECT_THAT(sendMainChatMessage(steps(), "x"), FailsWithCode(c.code, c.message));
    // This guard writes no entry of its own, so an empty journal means that no later step ran.
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(sketchOpen);
  }
}

TEST_F(MainChatSendTest, FailuresAfterTheGuardKeepTheStepsDone) {
  const struct {
    const char* name;
    std::string projectId;
    // What the replaced exitTicket leaves as the current conversation. The selection's own
    // projectConversationId stays main-p1 in every row, so "elsewhere" is the mismatch.
    std::string projectConversationId;
    bool accepted;
    bool mountedAtTheEnd;
    const char* message;
  } cases[] = {
      {"no project selected", "", "main-p1", true, true, kMainChatNotSelected},
      {"another conversation stays", "p1", "elsewhere", true, true, kMainChatNotSelected},
      {"shell gone before sending", "p1", "main-p1", true, false, kMainChatNotSelected},
      {"delivery failed", "p1", "main-p1", false, true, kMainChatRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    // The row before closed the workspace, and the check below needs to see this row close it
    // again.
    sketchOpen = true;
    mounted = true;
    accepted = c.accepted;
    selection = {.projectId = c.projectId, .conversationId = "ticket-7",
                 .projectConversationId = "main-p1"};
    // Only exitTicket is replaced, after steps() has filled in the rest, so the guard, the closing
    // and the clearing still come from the fixture.
    MainChatSendSteps given = steps();
    given.exitTicket = [this, &c]() -> QCoro::Task<void> {
      journal.push_back("exit ticket");
      selection.conversationId = c.projectConversationId;
      mounted = c.mountedAtTheEnd;
      co_return;
    };
    EXPECT_THAT(sendMainChatMessage(std::move(given), "x"), FailsWithCode("invalid-state", c.message));
    // Not undone.
    EXPECT_FALSE(sketchOpen);
    EXPECT_NE(std::find(journal.begin(), journal.end(), "exit ticket"), journal.end());
  }
}

}  // namespace
}  // namespace trevix

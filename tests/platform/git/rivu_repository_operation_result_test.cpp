/*
 * Builds command results by hand, without starting git, and checks what the operation result and
 * the branch reconciliation make of them. A result takes a trail of commands plus an optional
 * failure code, and the two together decide whether it succeeded. Relabelling hands that outcome
 * on under another operation. Both kinds of object keep their trail for later reading, so one test
 * follows a credential from the built command into the kept copies, where only a placeholder may
 * remain.
 */
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_repository_operation_result.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/git/rivu_workspace_root_descriptor.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using Op = RivuRepositoryOperation;

// Times are fixed and both outputs are empty, so a verdict can depend only on the command's
// accepted codes, the exit code and the timeout.
RivuPlatformCommandResult ran(RivuPlatformCommand command, std::optional<int> exit,
                              bool timedOut = false) {
  return RivuPlatformCommandResult{
      .command = std::move(command),
      .startedAt = Instant::fromMicrosecondsSinceEpoch(1),
      .completedAt = Instant::fromMicrosecondsSinceEpoch(2),
      .exitCode = exit,
      .standardOutput = "",
      .standardError = "",
      .timedOut = timedOut,
      .stoppedByOwner = false,
      .startFailure = std::nullopt,
      .previousAttempts = std::nullopt,
  };
}

// Accepts exit codes 0 and 1, so in the table below 1 still counts as a success and 2 is a
// failure.
RivuPlatformCommand probe() {
  return RivuPlatformCommand("repository-probe", "/usr/bin/git", {"status"},
                             RivuPlatformCommand::Settings{.acceptedExitCodes = {0, 1}});
}

TEST(RivuRepositoryOperationResult, TheTrailAndTheCodeDecideSuccess) {
  struct Case {
    const char* name;
    std::vector<RivuPlatformCommandResult> trail;
    std::optional<std::string> code;
    std::optional<std::string> message;
    bool succeeded;
  };
  // Exit 2 is outside {0, 1}, so that row fails without any code. The timed-out row has exit 0 and
  // still fails, so the timeout outweighs the exit code. A failure code is enough to fail a trail
  // of clean commands, while a message alone is only a note and changes nothing.
  const std::vector<Case> cases = {
      {"empty trail", {}, std::nullopt, std::nullopt, true},
      {"accepted codes", {ran(probe(), 0), ran(probe(), 1)}, std::nullopt, std::nullopt, true},
      {"last command failed, no code", {ran(probe(), 0), ran(probe(), 2)}, std::nullopt,
       std::nullopt, false},
      {"timed out", {ran(probe(), 0, true)}, std::nullopt, std::nullopt, false},
      {"refused scope with clean commands", {ran(probe(), 0)}, "checkpoint_scope_refused",
       "The checkpoint touched files outside its scope.", false},
      {"message without a code", {ran(probe(), 0)}, std::nullopt, "A note.", true},
  };
  for (const auto& c : cases) {
    const RivuRepositoryOperationResult result(
        c.trail, Op::checkpointTicket,
        {.failureCode = c.code, .failureMessage = c.message});
    EXPECT_EQ(result.succeeded(), c.succeeded) << c.name;
  }
}

TEST(RivuRepositoryOperationResult, RelabelNeverClearsAFailure) {
  // The only command exits with 0, so the failure rests on the code alone: a relabel that dropped
  // it would turn this result into a success.
  const RivuRepositoryOperationResult failed({ran(probe(), 0)}, Op::prepareTicketLane,
                                             {.revision = std::string(40, 'a'),
                                              .paths = {"a.txt"},
                                              .failureCode = "lane_unavailable",
                                              .failureMessage = "The lane is unavailable."});
  const auto same = failed.relabel(Op::prepareSourceLane);
  EXPECT_EQ(same.operation(), Op::prepareSourceLane);
  EXPECT_EQ(same.failureCode(), "lane_unavailable");
  EXPECT_EQ(same.failureMessage(), "The lane is unavailable.");
  EXPECT_EQ(same.revision(), std::string(40, 'a'));
  EXPECT_EQ(same.paths(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(same.commandResults().size(), 1u);

  // An empty code argument keeps the old code, so the sentence can be replaced without touching
  // the failure itself.
  const auto newMessage = failed.relabel(Op::prepareSourceLane, std::nullopt, "Another sentence.");
  EXPECT_EQ(newMessage.failureCode(), "lane_unavailable");
  EXPECT_EQ(newMessage.failureMessage(), "Another sentence.");
  // A given code takes the place of the old one: the failure is renamed and stays a failure.
  const auto newCode = failed.relabel(Op::inspectSourceLane, "source_lane_unavailable");
  EXPECT_EQ(newCode.failureCode(), "source_lane_unavailable");
  EXPECT_EQ(toString(Op::realignMainChatLane), "RivuRepositoryOperation.realignMainChatLane");
}

TEST(RivuRepositoryOperationResult, KeptTrailsNeverHoldTheCredentialHeader) {
  const std::string a = "/Users/u/Library/Application Support/Trevix Rivu/workspaces/o";
  const auto d = RivuRepositoryMaterializationDescriptor::create(
                     "main", "https://git.example.com/t/a.git", "r", false,
                     RivuWorkspaceRootDescriptor({.workspaceId = "o",
                                                  .rootDirectory = a,
                                                  .sourceRootDirectory = a,
                                                  .repositoriesDirectory = a + "/repositories",
                                                  .workspaceCacheDirectory = "/c/o",
                                                  .workspaceTemporaryDirectory = "/t/o"}))
                     .withRemoteAuthorizationHeader("Authorization: Basic c2VjcmV0");
  const auto fetch = RivuGitCommandBuilder::fetchRemote(d);
  // The header must be in the built command first, or its absence from the kept copies would prove
  // nothing.
  ASSERT_EQ(fetch.environment().at("GIT_CONFIG_VALUE_0"), "Authorization: Basic c2VjcmV0");
  // The earlier attempt sits inside the retried result, one level below the trail, and carries the
  // same header. Redaction has to reach it there too.
  auto retried = ran(fetch, 128);
  retried.previousAttempts = std::vector<RivuPlatformCommandResult>{ran(fetch, 128)};

  const RivuRepositoryOperationResult result({ran(fetch, 0), retried}, Op::refreshObjectStore);
  const RivuTicketBranchReconciliation reconciliation(
      {.commandResults = {ran(fetch, 0)}, .defaultRevision = "x", .laneRevision = "x"});
  // Four commands are gathered: two from the trail, the nested attempt, and one from the
  // reconciliation, which keeps a trail of its own.
  std::vector<RivuPlatformCommand> kept;
  for (const auto& r : result.commandResults()) kept.push_back(r.command);
  kept.push_back(result.commandResults()[1].previousAttempts->front().command);
  kept.push_back(reconciliation.commandResults().front().command);
  for (const auto& command : kept) {
    EXPECT_EQ(command.environment().at("GIT_CONFIG_VALUE_0"), "<redacted>");
    // Only the value is replaced. The key and the arguments stay as built, so a kept trail still
    // tells which command ran.
    EXPECT_EQ(command.environment().at("GIT_CONFIG_KEY_0"), fetch.environment().at("GIT_CONFIG_KEY_0"));
    EXPECT_EQ(command.arguments(), fetch.arguments());
  }
  // The trail ends with exit 128, and that failure must survive the redaction.
  EXPECT_FALSE(result.succeeded());
}

TEST(RivuTicketBranchReconciliation, OnlyConflictsRequireTheWorker) {
  // A failure without conflict paths leaves nothing for a worker to resolve, so the code by itself
  // must not ask for one.
  const RivuTicketBranchReconciliation early({.commandResults = {},
                                              .defaultRevision = std::string(40, 'a'),
                                              .laneRevision = std::string(40, 'a'),
                                              .failureCode = "ticket_lane_unavailable",
                                              .failureMessage = "The ticket lane is missing."});
  EXPECT_FALSE(early.requiresWorkerResolution());
  // The reverse case: no failure code, but one conflicting path, and that is enough.
  const RivuTicketBranchReconciliation conflicted({.commandResults = {},
                                                   .defaultRevision = std::string(40, 'a'),
                                                   .laneRevision = std::string(40, 'b'),
                                                   .conflictPaths = {"a.txt"}});
  EXPECT_TRUE(conflicted.requiresWorkerResolution());
}

}  // namespace
}  // namespace trevix

/*
 * Checks how a failed git command becomes a message for the user and a failed operation result. No
 * process is started: command results are built by hand and passed to two static functions, the
 * second of which must carry the text that the first one's rules select.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "platform/process/rivu_platform_command.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// The label set here is the name quoted by the two fallback messages. A timeout gets exit code -9,
// other failures 128, the code git uses for fatal errors.
RivuPlatformCommandResult failedFetch(std::optional<std::string> startFailure, std::string error,
                                      std::string output, bool timedOut) {
  return RivuPlatformCommandResult{
      .command = RivuPlatformCommand("repository-fetch-remote", "/usr/bin/git", {"fetch"}),
      .startedAt = Instant::fromMicrosecondsSinceEpoch(1),
      .completedAt = Instant::fromMicrosecondsSinceEpoch(2),
      .exitCode = timedOut ? std::optional<int>(-9) : std::optional<int>(128),
      .standardOutput = std::move(output),
      .standardError = std::move(error),
      .timedOut = timedOut,
      .stoppedByOwner = false,
      .startFailure = std::move(startFailure),
      .previousAttempts = std::nullopt,
  };
}

TEST(RivuGitRepositoryOrchestrator, CommandFailureMessageTakesTheFirstRuleThatApplies) {
  // The apostrophe is the typographic one, and the comparison is exact, so a plain one would fail.
  const std::string ssh =
      "The connected Mac could not authenticate with the Git server using SSH. Check that the "
      "repository\u2019s SSH key is available and has access on that Mac, then retry this "
      "ticket. Any saved ticket work is retained.";
  struct Case {
    const char* name;
    std::optional<std::string> startFailure;
    std::string error;
    std::string output;
    bool timedOut;
    std::string expected;
  };
  // Rows follow the order of the rules, and text is trimmed before use. The first row fills three
  // sources and the start failure wins, with "  no such program \n" becoming "no such program". In
  // the second, a single space trims to nothing, so standard error is used.
  const Case cases[] = {
      {"start failure wins", "  no such program \n", "Permission denied (publickey).", "out", false,
       "no such program"},
      {"blank start failure is skipped", " ", " fatal: x \n", "", false, "fatal: x"},
      {"publickey in any case", std::nullopt, "git@host: PERMISSION DENIED (PUBLICKEY).", "", false,
       ssh},
      {"standard error", std::nullopt, "\tfatal: bad\n", "ignored", false, "fatal: bad"},
      {"standard output", std::nullopt, "  ", " said this\n", false, "said this"},
      {"timed out", std::nullopt, "", "", true, "The repository-fetch-remote command timed out."},
      {"failed", std::nullopt, "", "", false, "The repository-fetch-remote command failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RivuGitRepositoryOrchestrator::commandFailureMessage(
                  failedFetch(c.startFailure, c.error, c.output, c.timedOut)),
              c.expected);
  }
}

TEST(RivuGitRepositoryOrchestrator, CommandFailureKeepsTheTrailAndLabels) {
  RivuPlatformCommandResult failed = failedFetch(std::nullopt, "fatal: gone", "", false);
  // The failed result is passed twice, once inside the trail and once as the source of the
  // message.
  RivuRepositoryOperationResult result = RivuGitRepositoryOrchestrator::commandFailure(
      {failed}, failed, "repository_fetch_failed", RivuRepositoryOperation::refreshObjectStore);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.operation(), RivuRepositoryOperation::refreshObjectStore);
  // The function does not append the failed result to the trail, so a caller has to include it.
  EXPECT_EQ(result.commandResults().size(), 1u);
  EXPECT_EQ(result.failureCode(), "repository_fetch_failed");
  EXPECT_EQ(result.failureMessage(), "fatal: gone");
}

}  // namespace
}  // namespace trevix

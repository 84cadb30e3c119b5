#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/files.h"
#include "base/text.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <utility>

namespace trevix {

RivuGitRepositoryOrchestrator::RivuGitRepositoryOrchestrator(
    RivuPlatformCommandRunner& runner, Clock& clock, RivuRepositoryIntegrationLock integrationLock,
    RivuMainChatLaneStateStore laneStateStore, RivuCanonicalPathVerifier pathVerifier)
    : m_runner(runner),
      m_clock(clock),
      m_integrationLock(std::move(integrationLock)),
      m_laneStateStore(std::move(laneStateStore)),
      m_pathVerifier(std::move(pathVerifier)) {}

std::string RivuGitRepositoryOrchestrator::commandFailureMessage(
    const RivuPlatformCommandResult& result) {
  if (result.startFailure && !text::isBlank(*result.startFailure))
    return text::trim(*result.startFailure);
  const std::string standardError = result.shownStandardError();
  if (text::toLower(standardError).find("permission denied (publickey") != std::string::npos) {
    return "The connected Mac could not authenticate with the Git server using SSH. Check that "
           "the repository\u2019s SSH key is available and has access on that Mac, then retry "
           "this ticket. Any saved ticket work is retained.";
  }
  if (!standardError.empty()) return standardError;
  std::string standardOutput = result.shownStandardOutput();
  if (!standardOutput.empty()) return standardOutput;
  const std::string& label = result.command.label();
  return result.timedOut ? "The " + label + " command timed out."
                         : "The " + label + " command failed.";
}

RivuRepositoryOperationResult RivuGitRepositoryOrchestrator::commandFailure(
    Trail trail, const RivuPlatformCommandResult& failed, std::string failureCode,
    RivuRepositoryOperation operation) {
  std::string message = commandFailureMessage(failed);
  return RivuRepositoryOperationResult(
      std::move(trail), operation,
      {.failureCode = std::move(failureCode), .failureMessage = std::move(message)});
}

bool RivuGitRepositoryOrchestrator::isExactObjectStore(const std::string& laneCommonDirectory,
                                                       const Descriptor& descriptor) {
  return canonicalPath(laneCommonDirectory).string() ==
         canonicalPath(descriptor.objectStoreDirectory()).string();
}

QCoro::Task<RivuPlatformCommandResult> RivuGitRepositoryOrchestrator::run(
    RivuPlatformCommand command, Trail& trail) const {
  RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  trail.push_back(result);
  co_return result;
}

}  // namespace trevix

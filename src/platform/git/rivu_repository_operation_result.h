#pragma once

#include "platform/process/rivu_platform_command.h"
#include "platform/git/rivu_repository_checkpoint.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The label of the orchestrator entry that produced a result. Carried in memory only.
enum class RivuRepositoryOperation {
  materializeRepository,
  refreshObjectStore,
  prepareWarmLane,
  prepareCandidateValidationLane,
  integrateLocalCandidate,
  rollbackLocalIntegration,
  publishManagedMainLane,
  prepareTicketLane,
  prepareSourceLane,
  inspectTicketLane,
  inspectSourceLane,
  checkpointTicket,
  checkpointSourceLane,
  retireTicketLane,
  checkpointMainChatLane,
  realignMainChatLane,
  recoverMainChatLane,
};

std::string_view operationName(RivuRepositoryOperation operation);
std::string toString(RivuRepositoryOperation operation);  // "RivuRepositoryOperation." + name

// A command trail as kept in results: credential headers that reached git through its
// environment are replaced, in every attempt, so a kept or logged trail never holds a secret.
std::vector<RivuPlatformCommandResult> trailWithoutCredentials(
    std::vector<RivuPlatformCommandResult> trail);

// What a git lane operation did: every command it ran, in order, the failing one included, and
// on failure a snake_case code with a sentence. Git failures are results, never exceptions.
class RivuRepositoryOperationResult {
 public:
  struct Details {
    std::optional<std::string> revision;
    std::optional<bool> publishedToRemote;
    std::optional<RivuRepositoryCheckpoint> checkpoint;
    std::vector<std::string> paths;
    std::vector<std::string> validationStepKeys;
    std::optional<std::string> failureCode;
    std::optional<std::string> failureMessage;
  };

  RivuRepositoryOperationResult(std::vector<RivuPlatformCommandResult> commandResults,
                                RivuRepositoryOperation operation, Details details = {});

  RivuRepositoryOperation operation() const { return m_operation; }
  const std::vector<RivuPlatformCommandResult>& commandResults() const { return m_commands; }
  const std::optional<std::string>& revision() const { return m.revision; }
  const std::optional<bool>& publishedToRemote() const { return m.publishedToRemote; }
  const std::optional<RivuRepositoryCheckpoint>& checkpoint() const { return m.checkpoint; }
  const std::vector<std::string>& paths() const { return m.paths; }
  const std::vector<std::string>& validationStepKeys() const { return m.validationStepKeys; }
  const std::optional<std::string>& failureCode() const { return m.failureCode; }
  const std::optional<std::string>& failureMessage() const { return m.failureMessage; }

  // No failure code and every command of the trail succeeded; the trail decides even without
  // a code, and a message without a code does not make a result fail.
  bool succeeded() const;

  // A copy under another label; a failure is replaced only where a new one is given, so
  // relabelling never clears one.
  RivuRepositoryOperationResult relabel(
      RivuRepositoryOperation operation, std::optional<std::string> nextFailureCode = {},
      std::optional<std::string> nextFailureMessage = {}) const;

 private:
  std::vector<RivuPlatformCommandResult> m_commands;
  RivuRepositoryOperation m_operation;
  Details m;
};

}  // namespace trevix

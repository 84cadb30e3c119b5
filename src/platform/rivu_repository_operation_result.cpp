/*
 * Names the repository operations and holds the outcome of one: its command trail, operation and
 * details. Credentials are stripped from the trail on construction, so later copies carry the
 * stripped form.
 */
#include "platform/rivu_repository_operation_result.h"

#include <algorithm>
#include <array>

namespace trevix {

namespace {
// Indexed by the enum's numeric value, so the order must match its declaration.
constexpr std::array<std::string_view, 17> kOperationNames{
    "materializeRepository",
    "refreshObjectStore",
    "prepareWarmLane",
    "prepareCandidateValidationLane",
    "integrateLocalCandidate",
    "rollbackLocalIntegration",
    "publishManagedMainLane",
    "prepareTicketLane",
    "prepareSourceLane",
    "inspectTicketLane",
    "inspectSourceLane",
    "checkpointTicket",
    "checkpointSourceLane",
    "retireTicketLane",
    "checkpointMainChatLane",
    "realignMainChatLane",
    "recoverMainChatLane",
};
}  // namespace

// at() throws std::out_of_range for a value beyond the table.
std::string_view operationName(RivuRepositoryOperation operation) {
  return kOperationNames.at(static_cast<std::size_t>(operation));
}

std::string toString(RivuRepositoryOperation operation) {
  return "RivuRepositoryOperation." + std::string(operationName(operation));
}

RivuRepositoryOperationResult::RivuRepositoryOperationResult(
    std::vector<RivuPlatformCommandResult> commandResults, RivuRepositoryOperation operation,
    Details details)
    : m_commands(trailWithoutCredentials(std::move(commandResults))),
      m_operation(operation),
      m(std::move(details)) {}

bool RivuRepositoryOperationResult::succeeded() const {
  // A failure code outweighs a trail of successful commands; an empty trail without a code counts
  // as success.
  return !m.failureRivu &&
         std::all_of(m_commands.begin(), m_commands.end(),
                     [](const RivuPlatformCommandResult& r) { return r.succeeded(); });
}

// nullopt keeps the present failure code or message, so a relabel can replace a failure but not
// clear it.
RivuRepositoryOperationResult RivuRepositoryOperationResult::relabel(
    RivuRepositoryOperation operation, std::optional<std::string> nextFailureRivu,
    std::optional<std::string> nextFailureMessage) const {
  RivuRepositoryOperationResult copy = *this;
  copy.m_operation = operation;
  if (nextFailureRivu) copy.m.failureRivu = std::move(nextFailureRivu);
  if (nextFailureMessage) copy.m.failureMessage = std::move(nextFailureMessage);
  return copy;
}

}  // namespace trevix

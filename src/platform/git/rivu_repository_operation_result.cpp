/*
 * Holds the outcome of a repository operation and strips credentials from the command trail kept
 * with it. The constructor sends the trail through trailWithoutCredentials before storing it; that
 * function and withoutCredentials call each other, so earlier attempts nested in a result are
 * scrubbed too. relabel copies a finished result, whose trail has already been through this.
 * Operation names come from a table indexed by the enum value.
 */
#include "platform/git/rivu_repository_operation_result.h"

#include "platform/git/rivu_git_hub_credential_fallback_runner.h"

#include "base/text.h"

#include <algorithm>
#include <array>

namespace trevix {

namespace {
// Indexed by the enum's numeric value, so the order must match the declaration in the header:
// prepareWarmLane has value 2 and must stay the third entry. A new enumerator needs its name at
// the same position and a larger array size.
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

namespace {
constexpr std::string_view kRedacted = "<redacted>";

// Values of git configuration entries that carry an HTTP header (a credential).
std::optional<std::map<std::string, std::string>> withoutHeaderValues(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> scrubbed = environment;
  bool changed = false;
  for (const auto& [key, value] : environment) {
    // Git pairs GIT_CONFIG_KEY_<n> with GIT_CONFIG_VALUE_<n>, so the key entry only names the
    // setting and the secret sits in its partner. The name is lowered first because git ignores
    // case in it.
    if (!key.starts_with("GIT_CONFIG_KEY_") || !text::toLower(value).ends_with("extraheader")) {
      continue;
    }
    // The prefix is 15 characters long, so GIT_CONFIG_KEY_0 leaves "0" and leads to
    // GIT_CONFIG_VALUE_0.
    const std::string valueKey = "GIT_CONFIG_VALUE_" + key.substr(15);
    auto it = scrubbed.find(valueKey);
    // A value already redacted does not count as a change, so scrubbing a trail twice does not
    // rebuild its commands.
    if (it != scrubbed.end() && it->second != kRedacted) {
      it->second = std::string(kRedacted);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return scrubbed;
}

RivuPlatformCommandResult withoutCredentials(RivuPlatformCommandResult result) {
  if (auto environment = withoutHeaderValues(result.command.environment())) {
    result.command =
        rebuildCommand(result.command, std::move(*environment), result.command.timeout());
  }
  if (result.previousAttempts) {
    result.previousAttempts = trailWithoutCredentials(std::move(*result.previousAttempts));
  }
  return result;
}
}  // namespace

std::vector<RivuPlatformCommandResult> trailWithoutCredentials(
    std::vector<RivuPlatformCommandResult> trail) {
  for (auto& result : trail) result = withoutCredentials(std::move(result));
  return trail;
}

std::string_view operationName(RivuRepositoryOperation operation) {
  // at() throws std::out_of_range for a value outside the table.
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
  // all_of is true for an empty trail, so a result without commands succeeds unless it has a
  // failure code.
  return !m.failureCode &&
         std::all_of(m_commands.begin(), m_commands.end(),
                     [](const RivuPlatformCommandResult& r) { return r.succeeded(); });
}

RivuRepositoryOperationResult RivuRepositoryOperationResult::relabel(
    RivuRepositoryOperation operation, std::optional<std::string> nextFailureCode,
    std::optional<std::string> nextFailureMessage) const {
  RivuRepositoryOperationResult copy = *this;
  copy.m_operation = operation;
  if (nextFailureCode) copy.m.failureCode = std::move(nextFailureCode);
  if (nextFailureMessage) copy.m.failureMessage = std::move(nextFailureMessage);
  return copy;
}

}  // namespace trevix

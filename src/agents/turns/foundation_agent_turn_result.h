#pragma once

#include <optional>
#include <string>

namespace trevix {

// The outcome of one agent turn, of a ticket run's worker or of a conversation turn.
struct FoundationAgentTurnResult {
  // "completed", "failed", "disconnected", or any other status the provider reports.
  std::string status;
  // The turn's final agent text (may be empty).
  std::string text;
  // The provider's error text, or the text of the failure that ended the monitor.
  std::optional<std::string> error;
  // The provider's error code for the turn.
  std::optional<std::string> errorCode;

  bool succeeded() const { return status == "completed"; }

  friend bool operator==(const FoundationAgentTurnResult&,
                         const FoundationAgentTurnResult&) = default;
};

}  // namespace trevix

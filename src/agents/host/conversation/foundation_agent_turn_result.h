#pragma once

#include <optional>
#include <string>

namespace trevix {

// How one provider turn ended: the turn record's status ("completed", "failed", ...), the reply
// text, and the provider's error text when it gave one.
struct FoundationAgentTurnResult {
  std::string status;
  std::string text;
  std::optional<std::string> error;

  friend bool operator==(const FoundationAgentTurnResult&,
                         const FoundationAgentTurnResult&) = default;
};

}  // namespace trevix

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// Whom the usage of one agent thread belongs to, as the code that starts a turn registers it.
struct UsageAttribution {
  std::string projectId;  // may be empty
  std::optional<std::string> ticketId;
  std::optional<std::string> jobId;  // the ticket run's id
  std::string role;  // "manager" for conversation turns, "worker" for ticket runs, or "unknown"
  std::optional<std::string> model;
  std::optional<std::string> backend;
  std::optional<std::int64_t> configuredTokenBudget;

  // The attribution of a thread nobody registered.
  static UsageAttribution unknown() { return {.projectId = {}, .role = "unknown"}; }
  friend bool operator==(const UsageAttribution&, const UsageAttribution&) = default;
};

}  // namespace trevix

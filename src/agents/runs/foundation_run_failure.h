#pragma once

// The failure code and text a run reports when it fails: the error's own code where it names
// one, else the fallback of the run's stage, with the error's readable sentence, bounded.

#include <exception>
#include <string>
#include <string_view>

namespace trevix {

struct FoundationRunFailure {
  static constexpr std::size_t kMessageLimit = 3500;
  static constexpr std::string_view kProviderConnectionLost = "provider_connection_lost";
  static constexpr std::string_view kHostExecutionFailed = "host_execution_failed";
  static constexpr std::string_view kCandidateDeliveryFailed = "candidate_delivery_failed";

  std::string code;
  std::string message;

  // The code chosen from `error`: a lost provider connection, a source readiness failure's own
  // code, a checkpoint left unpushed, a host platform refusal's own code, else the fallback of the run's stage (delivery once the integration stage is reached).
  static FoundationRunFailure of(const std::exception_ptr& error, bool integrationStageReached);
  // The backend could not be reached: the error, or one in its chain of causes, carries the
  // backend's "unavailable". Such a stop is the transport's, not the run's.
  static bool backendUnreachable(const std::exception_ptr& error);
  // The readable sentence of an error (`FoundationFailureText::readable`).
  static std::string readable(const std::exception_ptr& error);
  // Trimmed, cut to `limit` UTF-16 units (never inside a code point), trimmed again.
  static std::string bounded(std::string_view text, std::size_t limit = kMessageLimit);
};

}  // namespace trevix

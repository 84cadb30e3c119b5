#pragma once

#include "base/value_fwd.h"
#include "models/rivu_assistant_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FieldPath;

// What the worker reported at a checkpoint and what the next turn is to do.
struct RivuRunHandoff {
  const std::string summary{};
  const std::string nextAction{};
  const std::string agentBackend{};
  const std::string createdAtIso8601{};
  const std::optional<std::string> providerThreadId{};
  const std::optional<std::string> currentStep{};
  const std::optional<std::string> workerOutcome{};
  const std::optional<std::vector<std::string>> remainingRequirements{};
  const std::optional<std::vector<std::string>> requiredDeliveryActionIds{};
  const std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};

  static RivuRunHandoff fromMap(const Value& map);
  static RivuRunHandoff fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  // The two markers of a packed summary, written and matched exactly.
  static constexpr std::string_view kSessionMarker = "<!-- trevix-worker-session:v1 -->\n";
  static constexpr std::string_view kOutcomeMarker = "\n<!-- trevix-worker-outcome -->\n";
  // Packed summaries never exceed this many UTF-16 units.
  static constexpr std::int64_t kSummaryBudget = 3500;

  struct WorkerSummary {
    std::string outcome;
    std::string workTranscript;
  };

  // Packs the outcome and the transcript of the work into one bounded summary.
  static std::string encodeWorkerSummary(std::string_view outcome, std::string_view transcript);
  static WorkerSummary decodeWorkerSummary(std::string_view summary);
  // At most `budget` UTF-16 units of the trimmed text that keep its end, starting at a line's
  // beginning where one is near; a cut text starts with an ellipsis and a line break.
  static std::string boundedTail(std::string_view text, std::int64_t budget);
};

}  // namespace trevix

#pragma once

// The cards on which the user chooses one backend's model and reasoning: one per AI mode stop
// (the AI mode ladder, at most one expanded) and one per ticket tier (always expanded). Each
// shows the saved assignment when it is complete, else the default, with a reasoning being dragged
// shown in its place, whether it is among what the backend offers, and the efforts to choose from.

#include "models/rivu_model_option.h"
#include "models/rivu_ticket_work_profile.h"
#include "quilm/text/string_value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct WorkTierCardContent {
  // The stop or tier.
  std::string id;
  // The view keys of the card and of its reset button, unavailable note, model field and
  // reasoning selector.
  std::string key;
  std::string resetKey;
  std::string unavailableKey;
  std::string modelKey;
  std::string reasoningKey;
  StringValue title;
  // Nothing complete is saved: the card says so instead of offering a reset.
  bool usingDefault = true;
  RivuWorkTierAssignment resolved;
  RivuWorkTierAssignment shown;
  bool offered = true;
  // "{model} · {reasoning} reasoning", after "{tier}: " on a tier's card.
  std::string summary;
  std::string modelLabel;
  std::vector<std::string> efforts;
  // The shown reasoning's place among the efforts, else the first.
  int reasoningIndex = 0;
};

struct WorkTierCardRules {
  static constexpr double kLadderGap = 12;
  static constexpr double kSummarySize = 12;
  static constexpr int kSummaryMaximumLines = 3;

  static WorkTierCardContent aiModeStop(std::string_view stopKey, std::string_view backend,
                                        const RivuTicketWorkProfile& profile,
                                        const std::vector<RivuModelOption>& catalog,
                                        const std::optional<std::string>& previewReasoning);
  static WorkTierCardContent ticketTier(std::string_view tier, std::string_view backend,
                                        const RivuTicketWorkProfile& profile,
                                        const std::vector<RivuModelOption>& catalog,
                                        const std::optional<std::string>& previewReasoning);
  // The ladder's expanded stop after a tap on `stop`'s header: it opens, or closes when open.
  static std::optional<std::string> toggled(const std::optional<std::string>& expanded,
                                            std::string_view stop);
};

}  // namespace trevix

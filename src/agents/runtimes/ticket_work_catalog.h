#pragma once

#include "models/rivu_model_option.h"
#include "models/rivu_ticket_work_profile.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The AI mode stops, default and saved assignments, effort lists, labels and model lists that
// the conversation turn, the Main Chat change, the ticket runs and the preference screens share.
class TicketWorkCatalog {
 public:
  struct Stop {
    std::string_view key;
    std::string_view level;
    std::string_view tier;
  };
  static const std::array<Stop, 5>& stops();

  static std::vector<std::string> aiModeStops();
  // With the models the backend's tool lists, the assignment is fitted to them: the tool's own
  // name for the model and an effort that model offers (AgentModelCatalog).
  static RivuWorkTierAssignment resolveAiModeStop(std::string_view backend,
                                                  const RivuTicketWorkProfile& profile,
                                                  std::string_view stopKey,
                                                  const std::vector<RivuModelOption>& models = {});
  static std::optional<std::string> savedAiModeStop(std::string_view backend,
                                                    std::string_view model,
                                                    std::string_view reasoning,
                                                    const RivuTicketWorkProfile& profile);
  static RivuWorkTierAssignment resolve(std::string_view backend,
                                        const RivuTicketWorkProfile& profile,
                                        std::string_view tierOrModel,
                                        const std::vector<RivuModelOption>& models = {});
  // "simple", "normal" or "complex".
  static std::string normalizedTier(std::string_view tierOrModel);
  static std::vector<std::string> reasoningEffortsFor(std::string_view backend);
  // The efforts offered with a model: its own when the catalog lists some, else the backend's.
  static std::vector<std::string> reasoningEffortsFor(std::string_view backend,
                                                      std::string_view model,
                                                      const std::vector<RivuModelOption>& options);
  static std::string reasoningLabel(std::string_view effort);
  static std::string modelLabel(std::string_view model,
                                const std::vector<RivuModelOption>& catalog = {});
  static std::vector<std::string> modelsFor(const std::vector<RivuModelOption>& options);
  static bool offersAssignment(const RivuWorkTierAssignment& assignment, std::string_view backend,
                               const std::vector<RivuModelOption>& options);
  static std::string catalogModelId(std::string_view model,
                                    const std::vector<RivuModelOption>& options);
};

}  // namespace trevix

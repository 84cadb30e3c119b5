#pragma once

// How the agent inspection commands open the composer's AI settings sheet without depending on
// the toolkit: the application shell implements this over its modal sheet on the root navigator.

#include "base/async/future.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trevix {

// The composer settings sheet preset to an AI mode stop. Its change callbacks do nothing.
struct AgentPresetSheet {
  // Black at 0x99 (60 %) opacity, as ARGB.
  static constexpr std::uint32_t kBarrierArgb = 0x99000000;

  std::string model;            // the stop's tier
  std::string reasoningEffort;  // the stop's level
  int selectedStopIndex = 0;
  bool fastMode = false;
  bool showsBackendChoice = false;
  std::vector<std::string> unavailableBackends;
};

class AgentSheetPresenter {
 public:
  virtual ~AgentSheetPresenter() = default;
  // Shows the sheet modally on the root navigator over a barrier of kBarrierArgb; the future
  // completes when the sheet closes, by any means.
  virtual Future<void> showComposerSettingsSheet(AgentPresetSheet sheet) = 0;
  // Asks the root navigator to close its top route if it may.
  virtual void closeTopRouteIfPossible() = 0;
};

}  // namespace trevix

#pragma once

// The texts that summarise a ticket tier of the work profile, and what a ticket's worker profile
// field shows: the tier on the complexity slider, whether the backend header stands, and a line
// per backend that will be dispatched with the model and reasoning it uses.

#include "models/rivu_ticket_work_profile.h"
#include "models/rivu_workspace_settings.h"
#include "quilm/text/string_value.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct TicketWorkProfileText {
  // "Simple", "Normal" or "Complex" (any other tier reads as normal).
  static StringValue tierLabel(const std::string& tier);
  // "{tier}: {model} · {reasoning} reasoning", the model as its raw id.
  static std::string tierSummary(const std::string& backend, const RivuTicketWorkProfile& profile,
                                 const std::string& tier);
  static StringValue dispatchSummary(const std::string& backend,
                                     const RivuTicketWorkProfile& profile, bool withProvider,
                                     const std::string& tier);
};

struct TicketWorkerProfileContent {
  struct Line {
    std::string key;
    StringValue text;
  };
  // "simple", "normal" or "complex", and its place on the slider.
  std::string tier;
  int tierIndex = 1;
  // Unless exactly one backend is enabled: the title and, when offered, the backend choice.
  bool showsHeader = true;
  std::vector<Line> dispatchLines;

  // `backend` is the ticket's (none: every enabled backend is described).
  static TicketWorkerProfileContent of(const std::string& tier,
                                       const std::optional<std::string>& backend,
                                       const RivuWorkspaceSettings& settings);
};

}  // namespace trevix

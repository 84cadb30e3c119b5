#include "gateway/conversation/rivu_project_conversation_live_turn.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 8> kActiveActivities = {
    "thinking",   "typing",         "working",         "checking",
    "publishing", "creatingTicket", "creatingPreview", "stopping"};
constexpr std::array<std::string_view, 3> kTerminalActivities = {"completed", "stopped", "errors"};

}  // namespace

bool RivuProjectConversationLiveTurn::isActive() const {
  return std::find(kActiveActivities.begin(), kActiveActivities.end(), activity) !=
         kActiveActivities.end();
}

bool RivuProjectConversationLiveTurn::isTerminalActivity(const std::string& activity) {
  return std::find(kTerminalActivities.begin(), kTerminalActivities.end(), activity) !=
         kTerminalActivities.end();
}

}  // namespace trevix

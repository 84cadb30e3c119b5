/*
 * Two stateless width rules; the bubble reaches its cap at 736 offered, and 106 or less gives 50.
 */
#include "quilm/message/message_layout.h"

#include <algorithm>

namespace trevix::MessageLayout {

double agentInset(double screenWidth) {
  return screenWidth < 600 ? 8.0 : 12.0;
}

double maximumBubbleWidth(double availableWidth) {
  if (availableWidth >= 970) return kAgentMaxWidth;
  return std::clamp(availableWidth - 56, 50.0, kAgentMaxWidth);
}

}  // namespace trevix::MessageLayout

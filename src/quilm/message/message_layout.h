#pragma once

// The width rules of chat messages: the agent's side inset on narrow screens and the widest a
// user's bubble may be for the width its row offers.

namespace trevix::MessageLayout {

inline constexpr double kAgentMaxWidth = 680.0;

// 8 on screens narrower than 600, else 12.
double agentInset(double screenWidth);
// 680 from 970 on; below, the offered width less 56, kept within [50, 680].
double maximumBubbleWidth(double availableWidth);

}  // namespace trevix::MessageLayout

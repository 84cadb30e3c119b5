#pragma once

#include "agents/usage/usage_text.h"
#include "base/time.h"
#include "models/rivu_usage_summary.h"

#include <optional>
#include <string>

namespace trevix {

enum class UsageFooterLeading { mark, spinner, dash };

// The bottom line of a ticket card: the backend's mark, the tokens and share of the weekly
// allowance, and the working time, counting up every second while the ticket works.
struct UsageTicketFooterContent {
  UsageFooterLeading leading = UsageFooterLeading::dash;
  std::string markBackend;
  bool starting = false;
  UsageText usage;
  std::string time;
  bool accent = false;
  // The view refreshes once a second.
  bool ticks = false;
};

class UsageTicketFooterRules {
 public:
  static constexpr double kTopMargin = 12;
  static constexpr double kLeadingSize = 22;
  static constexpr double kSpinnerSize = 14;
  static constexpr double kSpinnerStroke = 1.8;
  static constexpr double kGap = 7;
  static constexpr double kUsageTextSize = 11;
  static constexpr double kTimeTextSize = 12;
  static constexpr Duration kTick = std::chrono::seconds(1);

  // `lastTick`: the footer's latest tick, or now before the first.
  static UsageTicketFooterContent build(const std::optional<std::string>& backend,
                                        const std::optional<RivuUsageSummary>& summary,
                                        bool isActive, std::optional<Instant> activeStartedAt,
                                        Instant lastTick);
};

}  // namespace trevix

/*
 * Decides what a ticket's usage footer shows from its backend, its usage summary and its running
 * state.
 */
#include "preferences/usage/usage_ticket_footer_rules.h"

#include "agents/usage/usage_format.h"
#include "base/text.h"

namespace trevix {

UsageTicketFooterContent UsageTicketFooterRules::build(
    const std::optional<std::string>& backend, const std::optional<RivuUsageSummary>& summary,
    bool isActive, std::optional<Instant> activeStartedAt, Instant lastTick) {
  UsageTicketFooterContent content;
  const bool running = isActive && activeStartedAt.has_value();
  // A running ticket counts from its start to the last tick: 65 seconds apart gives 65000.
  // Otherwise the summary's recorded working time is used; the 0 without a summary is never shown.
  const std::int64_t elapsed =
      running ? std::chrono::duration_cast<std::chrono::milliseconds>(lastTick - *activeStartedAt)
                    .count()
              : (summary ? summary->workingDurationMillis : 0);
  content.starting = isActive && (!summary || summary->totalTokens < 1);
  content.markBackend = text::toLower(text::trim(backend.value_or("")));
  // A named backend keeps its mark even while starting; the spinner appears only when the name is
  // blank.
  if (!content.markBackend.empty()) {
    content.leading = UsageFooterLeading::mark;
  } else {
    content.leading = content.starting ? UsageFooterLeading::spinner : UsageFooterLeading::dash;
  }
  content.usage = content.starting ? UsageText::of("TicketStartString", "starting")
                                   : UsageFormat::ticketUsageDetails(summary);
  content.time = running || summary ? UsageFormat::ticketTimerDuration(elapsed)
                                    : std::string(UsageFormat::kMissing);
  content.accent = isActive;
  // An active ticket without a start time is accented but does not tick.
  content.ticks = running;
  return content;
}

}  // namespace trevix

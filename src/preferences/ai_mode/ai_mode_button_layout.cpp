/*
 * Adds fixed part widths to a measured label width and picks the button's label and compact icon.
 * An explicit label is used as given; without one, a key that matches no catalog stop becomes
 * "balanced" before the label lookup, which throws on keys it does not know.
 */
#include "preferences/ai_mode/ai_mode_button_layout.h"

#include "agents/runtimes/ticket_work_catalog.h"
#include "preferences/ai_mode/performance_control_style.h"

namespace trevix {

double AiModeButtonLayout::expandedWidth(double labelWidth, bool fast, bool showsBackend,
                                         bool showsWarning) {
  // A label 60 wide with just the bolt shown needs 60 + 2 + 17 + 16 + 1 = 96.
  double width = labelWidth + kChevronGap + kChevronSize;
  if (showsBackend) width += kMarkSize + kMarkGap;
  if (fast) width += kBoltSize + kBoltGap;
  if (showsWarning) width += kWarningSize + kWarningGap;
  return width;
}

AiModeCompactIcon AiModeButtonLayout::compactIcon(bool showsWarning, bool hasBackend) {
  // A warning takes the icon's place even when there is a backend mark to show.
  if (showsWarning) return AiModeCompactIcon::warning;
  return hasBackend ? AiModeCompactIcon::mark : AiModeCompactIcon::tune;
}

StringValue AiModeButtonLayout::label(std::string_view stopKey,
                                      const std::optional<std::string>& label) {
  if (label) return StringValue::string(*label);
  return PerformanceControlStyle::labelReference(AiModeSelection::performanceKey(stopKey));
}

std::string AiModeSelection::performanceKey(std::string_view key) {
  for (const TicketWorkCatalog::Stop& stop : TicketWorkCatalog::stops()) {
    if (stop.key == key) return std::string(key);
  }
  return "balanced";
}

}  // namespace trevix

/*
 * Builds the error for a blocked delivery, whose message is the reported reason, trimmed and held
 * to 900 UTF-16 units.
 */
#include "agents/runs/foundation_delivery_blocked.h"

#include "agents/runs/foundation_run_text.h"
#include "base/text.h"

namespace trevix {

FoundationDeliveryBlocked::FoundationDeliveryBlocked(std::string reason)
    : Error("delivery_blocked",
            FoundationRunText::bounded(text::trim(reason), kMaximumReasonLength)) {}

}  // namespace trevix

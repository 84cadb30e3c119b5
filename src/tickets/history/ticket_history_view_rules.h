#pragma once

// What the history views of a ticket's conversation show for one work iteration: the mode of
// the row, the session lines, the status and delivery texts and the preview row. Pure.

#include "models/rivu_message.h"
#include "models/rivu_review_item.h"
#include "quilm/text/string_value.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

enum class TicketHistoryMode { snapshot, executionStatus, liveIteration };

struct TicketIterationPreviewModel {
  StringValue text;
  // Only with an address to open.
  bool pressable = false;
};

struct TicketHistoryViewRules {
  static TicketHistoryMode mode(bool snapshotOnly, std::optional<std::int64_t> iterationNumber,
                                bool hasReviewItems);

  // None when an agent already speaks in the transcript; else each session's work transcript
  // (and its outcome, unless the item failed), trimmed, without blanks, the item's summary or
  // repeats.
  static std::vector<std::string> sessionLines(const RivuReviewItem& item,
                                               const std::vector<RivuMessage>& transcript,
                                               const std::vector<std::string>& sessionSummaries);
  static std::optional<TicketIterationPreviewModel> preview(const RivuReviewItem& item);
  static StringValue statusText(const RivuReviewItem& item);
  // The failure notice of a failed item, else none.
  static std::optional<StringValue> failureText(const RivuReviewItem& item);
  // Whether the full mode shows the summary: not blank, and no agent message already shows it.
  static bool showsPublicationSummary(const RivuReviewItem& item,
                                      const std::vector<RivuMessage>& transcript);
  static StringValue deliveryText(const RivuReviewItem& item);
};

}  // namespace trevix

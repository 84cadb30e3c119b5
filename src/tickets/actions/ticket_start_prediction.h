#pragma once

#include "tickets/board/ticket_collection_state.h"

#include <optional>
#include <string>

namespace trevix {

// Shows a ticket queued or working with a predicted job at once, before the backend has made the
// run.
struct TicketStartPrediction {
  static constexpr std::string_view kJobPrefix = "job-predicted-start-";
  static constexpr std::string_view kPredictedJobStatus = "optimistic_v1";

  static RivuJob predictedJob(const RivuTicket& ticket, const std::string& predictionTime,
                              bool startImmediately);
  static TicketCollectionState apply(const TicketCollectionState& state, const RivuTicket& ticket,
                                     const std::string& predictionTime,
                                     const std::optional<std::string>& replacingTicketId = {},
                                     bool startImmediately = true);
  // `ticket` is the one the prediction was made from.
  static bool isConfirmed(const RivuTicket& ticket, const TicketCollectionState& state);
};

}  // namespace trevix

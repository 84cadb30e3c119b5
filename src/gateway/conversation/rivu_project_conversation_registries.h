#pragma once

// What every project conversation gateway of one engine shares, so that equal requests from
// different gateway instances meet: the conversation document streams and the pending opens,
// both keyed by document stream key, and the engine's clock and read telemetry. Lives on the
// engine's event loop, held by std::shared_ptr by the engine's gateway environment and by each
// conversation gateway.

#include "base/async/future.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_project_conversation.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace trevix {

struct RivuProjectConversationRegistries {
  // The clock must outlive the registries. Without a telemetry of the engine, reads are counted
  // in one of their own that reports nothing.
  explicit RivuProjectConversationRegistries(Clock& clock,
                                             std::shared_ptr<RivuReadTelemetry> telemetry = {})
      : clock(clock),
        telemetry(telemetry
                      ? std::move(telemetry)
                      : std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {})),
        conversationStreams(clock),
        mainChatLaneStreams(clock) {}

  Clock& clock;
  std::shared_ptr<RivuReadTelemetry> telemetry;
  // A conversation record, or absent while its document does not exist.
  RivuSharedReplayStreams<std::optional<RivuProjectConversation>> conversationStreams;
  std::map<std::string, Future<RivuProjectConversation>> pendingOpens;
  // A Main Chat lane, or absent while its document does not exist.
  RivuSharedReplayStreams<std::optional<RivuMainChatLane>> mainChatLaneStreams;
};

}  // namespace trevix

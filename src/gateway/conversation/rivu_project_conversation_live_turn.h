#pragma once

#include "base/time.h"
#include "models/rivu_assistant_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One live state of an agent's work: what it is doing, the text it is writing and the assistant
// messages so far. Published to the conversation's runtime entry, and carried inside the
// application as the live turns of this Mac.
struct RivuProjectConversationLiveTurn {
  std::string organizationId{};
  std::string projectId{};
  // The conversation id, or "ticket-" + ticket id for a ticket run or a turn that targets one.
  std::string conversationId{};
  // The message being answered; the run id for a ticket run.
  std::string messageId{};
  std::string activity{};
  Instant updatedAt{};
  std::string hostId{};
  std::optional<std::string> provider{};
  std::optional<std::string> fragment{};
  std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};
  std::optional<std::string> executionId{};
  std::optional<std::int64_t> sequence{};
  std::optional<std::string>
      streamKind{};  // "conversation" or "source", where the producer sets it

  bool isActive() const;
  // "completed", "stopped" and "errors".
  static bool isTerminalActivity(const std::string& activity);
};

// A conversation turn's live state, published under its turn lease.
struct RivuConversationTurnPublication {
  std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};
  std::optional<std::string> executionId{};
  std::optional<std::string> fragment{};
  std::string messageId{};
  std::optional<std::string> provider{};
  std::optional<std::int64_t> sequence{};
  std::string state{};
};

// A ticket run's live state, published under its run lease's fence.
struct RivuTicketRunPublication {
  std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};
  std::int64_t executionEpoch = 0;
  std::optional<std::string> executionId{};
  std::int64_t fence = 0;
  std::optional<std::string> fragment{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> provider{};
  std::string runId{};
  std::optional<std::int64_t> sequence{};
  std::string state{};
  std::string ticketId{};
};

}  // namespace trevix

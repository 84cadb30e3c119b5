#pragma once

#include "gateway/conversation/rivu_project_conversation_turn_route.h"
#include "models/rivu_assistant_message.h"
#include "models/rivu_project_conversation_message.h"

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What ends a turn or reports on it, added after the lease payload. Texts travel as the caller
// gives them; an absent one is sent as null.

struct RivuConversationTurnCompletion {
  std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};  // null when absent
  std::optional<std::string> body{};
  std::optional<std::string> handoffSummary{};
  std::optional<std::string> model{};
  std::optional<std::string> provider{};
  std::optional<std::string> reasoningLevel{};
};

// A turn that created or accepted a queued ticket.
struct RivuConversationQueuedTicketCompletion {
  std::string acceptedTicketId{};
  std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};
  std::optional<std::string> model{};
  std::optional<std::string> provider{};
  std::optional<std::string> reasoningLevel{};
};

// A turn that produced a proposal draft.
struct RivuConversationProposalCompletion {
  std::optional<std::vector<RivuAssistantMessage>> assistantMessages{};
  std::optional<std::string> model{};
  std::optional<std::string> proposalDraftId{};
  std::optional<std::string> provider{};
  std::optional<std::string> reasoningLevel{};
};

struct RivuConversationTurnFailure {
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::optional<std::string> handoffSummary{};
  std::optional<std::string> model{};
  std::optional<std::string> provider{};
};

// A turn given back unfinished.
struct RivuConversationTurnRelease {
  std::optional<std::string> handoffSummary{};
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
};

// A proposed action the host refused; the outcome is "rejected".
struct RivuConversationActionOutcome {
  std::optional<std::string> actionId{};
  std::optional<std::string> detail{};
  std::string outcome = "rejected";
};

// The agent's decision on how to carry out the message, as the active turn reports it.
struct RivuConversationTurnRouteRequest {
  std::string idempotencyKey{};
  RivuProjectConversationTurnDisposition disposition =
      RivuProjectConversationTurnDisposition::conversationOnly;
  std::optional<std::string> instruction{};
  std::optional<bool> mergeWhenReady{};
  std::optional<bool> previewRequired{};
  std::optional<std::vector<std::string>> requestedHostCapabilities{};
  std::optional<std::string> ticketDescription{};
  std::optional<std::string> ticketId{};
  std::optional<std::string> ticketTitle{};
  std::optional<std::string> workTier{};
};

// A user message that arrived for the thread while the turn runs, and what the host did with it.
struct RivuConversationSteeringRequest {
  RivuProjectConversationMessage message{};
  std::optional<std::int64_t> controlSequence{};
  std::optional<std::int64_t> afterAssistantSequence{};
  std::optional<std::string> outcome{};  // "accepted" when absent
  std::optional<std::string> outcomeDetail{};
};

// A ticket action of the conversation agent's ticket-control tool.
struct RivuConversationTicketControlRequest {
  std::string action{};  // pause, resume, queue, start, cancel, complete, discard
  std::string directiveMessageId{};
  std::string directiveQuote{};
  std::string idempotencyKey{};
  std::string ticket{};
};

// A ticket action of a ticket run's agent, under the run's lease.
struct RivuRunTicketControlRequest {
  std::string action{};
  std::string directiveQuote{};
  std::string idempotencyKey{};
  std::optional<std::string> instruction{};
  std::int64_t sourceScopeRevision = 0;
  std::string ticket{};
};

}  // namespace trevix

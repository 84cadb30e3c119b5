#pragma once

#include "models/rivu_assistant_message.h"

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

}  // namespace trevix

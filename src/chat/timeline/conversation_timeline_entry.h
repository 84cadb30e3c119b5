#pragma once

#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_message.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// Ticket iteration rows are activity rows that carry an iteration.
enum class ConversationTimelineEntryType { paging, message, proposal, activity };

// One work iteration of a ticket, shown as one collapsible row.
struct TicketConversationIteration {
  RivuReviewItem item;
  std::int64_t number = 1;
  std::vector<RivuMessage> messages{};
  bool collapsed = false;
  std::vector<std::string> legacySessions{};
};

// One row of the conversation view. Its id is the key the view anchors scrolling and text reveal
// on across rebuilds.
struct ConversationTimelineEntry {
  std::string id;
  std::string createdAtIso8601{};
  ConversationTimelineEntryType type = ConversationTimelineEntryType::message;
  std::optional<RivuMessage> message{};
  std::optional<TicketConversationIteration> iteration{};
  std::optional<RivuConversationFeedEntry> feedEntry{};
  bool textReveal = false;
  std::optional<std::int64_t> conversationSequence{};
  std::optional<RivuPlanProposal> proposal{};
  bool isLoadingOlderMessages = false;
  bool hasMoreMessages = true;

  ConversationTimelineEntry withTextReveal() const {
    ConversationTimelineEntry copy = *this;
    copy.textReveal = true;
    return copy;
  }
};

// What the conversation view reads for one build.
struct ConversationData {
  std::vector<ConversationTimelineEntry> timeline{};
  std::optional<RivuTicket> ticket{};
};

}  // namespace trevix

#pragma once

// The values of the ticket board's read models: sections and their order keys, cards as the
// backend stores them, and the app-facing entries, pages and event windows built from them.

#include "backend/api/backend_value.h"
#include "base/enum_names.h"
#include "base/value.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "models/rivu_review_item.h"
#include "models/rivu_usage_summary.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

enum class RivuTicketBoardSection { active, review, queued, planned, completed, errors };

template <>
struct EnumNames<RivuTicketBoardSection> {
  static constexpr std::string_view type = "RivuTicketBoardSection";
  static constexpr std::array<std::string_view, 6> names = {"active",  "review",    "queued",
                                                            "planned", "completed", "errors"};
};

struct RivuSurfaceProjectionValues {
  static constexpr std::size_t kPageSize = 20;
  static constexpr int kEventWindow = 128;

  static int sectionIndex(RivuTicketBoardSection section);
  // The index followed by "#".
  static std::string sectionStart(RivuTicketBoardSection section);
  // The section whose index is the integer before the first "#".
  static std::optional<RivuTicketBoardSection> sectionForOrder(std::string_view boardOrder);
  // The document without its timestamps (in nested maps too): only stored texts count as times.
  static Value withoutTimestamps(const DocumentData& data);
};

// One stored board card.
struct RivuBoardCard {
  RivuFoundationTicket ticket;
  std::string boardOrder;
  std::int64_t boardSequence = 0;
  std::optional<RivuReviewItem> terminal;
  std::optional<RivuUsageSummary> usageSummary;

  // The outcome of a finished ticket as an immutable review item.
  static RivuReviewItem terminalRecordFrom(const Value& terminal, const std::string& projectId,
                                           const RivuFoundationTicket& ticket);
  static RivuBoardCard fromMap(const std::string& ticketId, const Value& map,
                               const std::string& organizationId, const std::string& projectId);
  static std::int64_t projectionVersionIn(const Value& map);
};

// A card as the app's board shows it.
struct RivuTicketBoardEntry {
  RivuTicket ticket;
  std::string boardOrder;
  std::int64_t boardSequence = 0;
  std::optional<RivuReviewItem> reviewItem;
  std::optional<std::string> currentRunId;
  std::optional<RivuUsageSummary> usageSummary;

  // The card's ticket with the status of its lifecycle, its rank as position and its completion.
  static RivuTicket workspaceTicketFor(const RivuBoardCard& card);
  static RivuTicketBoardEntry fromCard(const RivuBoardCard& card);
};

struct RivuTicketBoardChange {
  std::string ticketId;
  RivuTicketBoardEntry entry;
};

// One loaded page of a section.
struct RivuTicketBoardWindow {
  RivuTicketBoardSection section = RivuTicketBoardSection::planned;
  std::vector<RivuTicketBoardChange> changes;
  std::optional<std::string> lastBoardOrder;
  bool reachedEnd = true;
};

struct RivuTicketBoardEvent {
  std::int64_t sequence = 0;
  std::string ticketId;
  bool removed = false;
  std::string boardOrder;

  static RivuTicketBoardEvent fromMap(const Value& map);
};

struct RivuTicketBoardEvents {
  std::vector<RivuTicketBoardEvent> events;  // ascending by sequence
  bool fromCache = false;

  std::int64_t sequence() const { return events.empty() ? 0 : events.back().sequence; }
};

}  // namespace trevix

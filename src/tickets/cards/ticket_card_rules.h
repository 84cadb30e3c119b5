#pragma once

// The rules of the board's cards: which controls each card offers, when they are enabled, and
// what the card says about its record. Pure functions over plain inputs.

#include "models/rivu_job.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"
#include "tickets/cards/ticket_card_model.h"

#include <exception>
#include <optional>
#include <string>

namespace trevix {

// Which callbacks the section gives a job card.
struct TicketJobCardOffers {
  bool tap = false;
  bool edit = false;
  bool deleteTrio = false;
  bool startNow = false;
  bool pause = false;
  bool resume = false;
  bool remove = false;
  bool openPullRequest = false;
  bool merge = false;
  friend bool operator==(const TicketJobCardOffers&, const TicketJobCardOffers&) = default;
};

struct TicketJobCardInput {
  RivuJob job;
  std::optional<RivuTicket> ticket;
  std::string label;
  TicketJobCardOffers offers;
  bool busy = false;
  bool providerChanging = false;
  bool deleteOpen = false;
  std::optional<RivuUsageSummary> usageSummary;
  std::optional<Instant> usageStartedAt;
};

struct TicketPlannedCardInput {
  RivuTicket ticket;
  std::string label;
  bool busy = false;
  bool providerChanging = false;
  bool deleteOpen = false;
  bool tap = false;
  // The card's own state: its start was pressed and has not ended.
  bool starting = false;
  std::exception_ptr startFailure;
};

struct TicketTerminalEntryInput {
  RivuReviewItem record;
  bool isError = false;
  std::optional<RivuTicket> ticket;
  // The board's label of the ticket.
  std::string label;
  bool busy = false;
  // The ticket may be deleted: it allows it and none of its jobs prevents it.
  bool deleteOffered = false;
  bool deleteOpen = false;
  std::optional<RivuUsageSummary> usageSummary;
  std::exception_ptr startFailure;
};

struct TicketCardRules {
  static StringValue jobStatusText(RivuJobStatus status);
  static StringValue ticketStatusText(RivuTicketStatus status);
  // None at 0 and below.
  static std::optional<StringValue> priorityText(std::int64_t priority);

  static TicketCardModel jobCard(const TicketJobCardInput& input);
  static TicketCardModel plannedCard(const TicketPlannedCardInput& input);
  // A cancelled ticket's card: a planned card that never shows a provider change or a start
  // failure.
  static TicketCardModel cancelledCard(TicketPlannedCardInput input);
  static TicketCardModel terminalEntry(const TicketTerminalEntryInput& input);
  // A terminal record whose ticket is not loaded.
  static TicketCardModel terminalCard(const RivuReviewItem& record,
                                      const std::optional<RivuTicket>& ticket,
                                      const std::string& label, bool isError, bool tap,
                                      bool screenshots,
                                      const std::optional<RivuUsageSummary>& usageSummary);

  // The outcome footer of a terminal record.
  static TicketCardFooter outcomeFooter(const std::optional<std::string>& startBlockReason,
                                        TicketUsageFooterModel usage, bool isError,
                                        const std::optional<std::string>& failureCode,
                                        const std::exception_ptr& startFailure);
};

// The starting flag of a planned card: set by its own start press, cleared when the card is no
// longer busy (after its start action made it so) or a start failure arrives.
class TicketPlannedCardState {
 public:
  // Whether the press starts the ticket (never while busy or already starting).
  bool pressStart(bool busy);
  void update(bool busy, bool hasStartFailure);
  // The start's action has ended, whatever the rebuilds saw of it (a refusal before anything is
  // sent can come and go between two of them).
  void finish() { m_starting = false; }
  bool starting() const { return m_starting; }

 private:
  bool m_starting = false;
  bool m_sawBusy = false;
};

}  // namespace trevix

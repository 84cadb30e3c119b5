#pragma once

// The history of one ticket for its view: review items ordered by delivery, the legacy sessions
// recovered for items that predate stored work summaries, and which items are expanded.
//
// Lifetime: made by the history view through create() and held by std::shared_ptr; disposed with
// the view. Each legacy read runs in the background holding only a weak reference and stores its
// result only while the provider lives; after dispose nothing is notified. The source must
// outlive the reads it was asked for (the provider keeps it alive). Runs on the engine's loop.

#include "tickets/history/ticket_history_provider.h"
#include "shell/adapters/ticket_history_adapter.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class TicketHistoryProviderImpl final
    : public TicketHistoryProvider,
      public std::enable_shared_from_this<TicketHistoryProviderImpl> {
 public:
  // Starts recovering the legacy sessions of the ordered items.
  static std::shared_ptr<TicketHistoryProviderImpl> create(
      std::shared_ptr<TicketHistorySource> source, std::vector<RivuReviewItem> reviewItems,
      std::string ticketId, std::vector<RivuUsageRecord> usageRecords);

  void update(std::vector<RivuReviewItem> reviewItems, std::string ticketId,
              std::vector<RivuUsageRecord> usageRecords) override;
  std::vector<RivuReviewItem> orderedTerminalItems() const override;
  std::vector<Value> sessionSummariesFor(const RivuReviewItem& item) const override;
  bool isExpanded(const std::string& reviewItemId) const override;
  void toggleExpanded(const std::string& reviewItemId, bool current) override;
  std::vector<RivuUsageRecord> usageRecordsForRange(
      const std::string& deliveryJobId) const override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

  // The item's delivery time: queued, else completed, else accepted, else created.
  static std::string deliveryTime(const RivuReviewItem& item);

 private:
  TicketHistoryProviderImpl(std::shared_ptr<TicketHistorySource> source,
                            std::vector<RivuReviewItem> reviewItems, std::string ticketId,
                            std::vector<RivuUsageRecord> usageRecords);
  void recoverLegacySessions();
  QCoro::Task<void> loadLegacySessions(RivuReviewItem item);

  std::shared_ptr<TicketHistorySource> m_source;
  std::vector<RivuReviewItem> m_reviewItems;
  std::string m_ticketId;
  std::vector<RivuUsageRecord> m_usageRecords;
  bool m_disposed = false;
  std::map<std::string, bool> m_expansion;
  std::map<std::string, std::vector<Value>> m_loadedSessions;
  std::set<std::string> m_loadsInProgress;
};

}  // namespace trevix

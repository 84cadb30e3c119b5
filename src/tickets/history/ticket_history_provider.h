#pragma once

#include "base/async/listenable.h"
#include "base/value.h"
#include "models/rivu_review_item.h"
#include "models/rivu_usage_record.h"

#include <string>
#include <vector>

namespace trevix {

// The finished work iterations of one ticket, as its history view shows them.
class TicketHistoryProvider : public Listenable {
 public:
  virtual void update(std::vector<RivuReviewItem> reviewItems, std::string ticketId,
                      std::vector<RivuUsageRecord> usageRecords) = 0;
  // One item per delivery, in delivery order.
  virtual std::vector<RivuReviewItem> orderedTerminalItems() const = 0;
  // The item's change bullets, else its recovered sessions, else nothing.
  virtual std::vector<Value> sessionSummariesFor(const RivuReviewItem& item) const = 0;
  virtual bool isExpanded(const std::string& reviewItemId) const = 0;
  virtual void toggleExpanded(const std::string& reviewItemId, bool current) = 0;
  virtual std::vector<RivuUsageRecord> usageRecordsForRange(
      const std::string& deliveryJobId) const = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix

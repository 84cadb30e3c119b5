#pragma once

// The developer hook "ext.rivu.usageHistory": the usage records of the ticket board's project
// (and of the tickets it knows, review items included) with their per-ticket totals, as JSON for
// a tool attached to the running program. It answers for the usage meter and board last
// attached; without a meter it says it is not ready, and while the meter has no records yet it
// waits for them, at most 20 seconds, checking every 100 ms.
//
// Lifetime: one per engine, held by std::shared_ptr by the composition; the registered
// extension holds it weakly (an empty answer once it is gone) and a waiting answer holds
// nothing of it across its waits. The sources are called on the engine's event loop.

#include "base/value.h"
#include "models/rivu_project.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"
#include "models/rivu_usage_record.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class InspectionExtensions;
class UsageProvider;

// What the ticket board shows now, as the usage history reads it.
struct UsageHistoryBoard {
  std::string projectId;
  std::vector<RivuTicket> tickets;
  std::vector<RivuReviewItem> reviewItems;
  std::optional<RivuProject> selectedProject;
};

class UsageHistoryService : public std::enable_shared_from_this<UsageHistoryService> {
 public:
  static constexpr const char* kName = "ext.rivu.usageHistory";
  static constexpr int kWaitMilliseconds = 20000;
  static constexpr int kPollMilliseconds = 100;

  using ProviderSource = std::function<std::shared_ptr<UsageProvider>()>;
  using BoardSource = std::function<UsageHistoryBoard()>;

  explicit UsageHistoryService(Clock& clock);

  // Registers the hook once (a name this engine already has is taken as registered).
  void registerWith(InspectionExtensions& extensions);
  // The meter and the board the hook answers for from now on.
  void attach(ProviderSource provider, BoardSource board);
  // The hook's answer; keeps the service until it ends.
  QCoro::Task<Value> answer();

  // The history of these records for the board: "ready", "projectId", "usageRecords",
  // "historicalUsageRecords" and "tickets", in that order.
  static Value usageHistory(const std::vector<RivuUsageRecord>& records,
                            const UsageHistoryBoard& board);
  // The label of a ticket the board no longer has, from its id ("ticket-0042-…" → "RIVU-42").
  static std::string historicalTicketLabel(const UsageHistoryBoard& board,
                                           const std::string& ticketId);

 private:
  Clock& m_clock;
  ProviderSource m_provider;
  BoardSource m_board;
};

}  // namespace trevix

/*
 * Turns a ticket's review items into a history with one item per delivery, ordered by delivery
 * time, and keeps the view state that goes with it. Construction and each update store new inputs
 * and then start background reads for ordered items that have a provider thread but no change
 * bullets. Each read ends in a per-item cache that the summary lookup falls back on, followed by a
 * notification unless the provider is disposed. Expansion flags and cached sessions are keyed by
 * review item id and outlive an update.
 */
#include "tickets/history/ticket_history_provider_impl.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "base/time.h"

#include <algorithm>

namespace trevix {

namespace {

// Items sharing a job id count as one delivery. An item with a missing or blank job id falls back
// to its own id, so such items are not merged with each other.
std::string historyDeliveryKey(const RivuReviewItem& item) {
  const std::string jobId = item.deliveryJobId ? text::trim(*item.deliveryJobId) : std::string();
  return jobId.empty() ? item.id : jobId;
}

std::string historyThreadId(const RivuReviewItem& item) {
  return item.providerThreadId ? text::trim(*item.providerThreadId) : std::string();
}

}  // namespace

std::shared_ptr<TicketHistoryProviderImpl> TicketHistoryProviderImpl::create(
    std::shared_ptr<TicketHistorySource> source, std::vector<RivuReviewItem> reviewItems,
    std::string ticketId, std::vector<RivuUsageRecord> usageRecords) {
  std::shared_ptr<TicketHistoryProviderImpl> provider(new TicketHistoryProviderImpl(
      std::move(source), std::move(reviewItems), std::move(ticketId), std::move(usageRecords)));
  // Must wait until a shared_ptr owns the provider: the reads take weak_from_this(), which would
  // be empty inside the constructor.
  provider->recoverLegacySessions();
  return provider;
}

TicketHistoryProviderImpl::TicketHistoryProviderImpl(std::shared_ptr<TicketHistorySource> source,
                                                     std::vector<RivuReviewItem> reviewItems,
                                                     std::string ticketId,
                                                     std::vector<RivuUsageRecord> usageRecords)
    : m_source(std::move(source)),
      m_reviewItems(std::move(reviewItems)),
      m_ticketId(std::move(ticketId)),
      m_usageRecords(std::move(usageRecords)) {}

// Does not notify by itself. Reads already running are left to finish, and their results stay
// cached by item id even if the item is no longer listed.
void TicketHistoryProviderImpl::update(std::vector<RivuReviewItem> reviewItems,
                                       std::string ticketId,
                                       std::vector<RivuUsageRecord> usageRecords) {
  m_reviewItems = std::move(reviewItems);
  m_ticketId = std::move(ticketId);
  m_usageRecords = std::move(usageRecords);
  recoverLegacySessions();
}

std::string TicketHistoryProviderImpl::deliveryTime(const RivuReviewItem& item) {
  if (item.deliveryQueuedAtIso8601) return *item.deliveryQueuedAtIso8601;
  if (item.archivedAtIso8601) return *item.archivedAtIso8601;
  if (item.acceptedAtIso8601) return *item.acceptedAtIso8601;
  return item.createdAtIso8601;
}

// Keeps the latest item of each delivery, then sorts the survivors oldest first. With job j1 at
// 10:00 and again at 11:00, and an item without a job at 10:30, the result is the 10:30 item, then
// the 11:00 one.
std::vector<RivuReviewItem> TicketHistoryProviderImpl::orderedTerminalItems() const {
  // Times are compared as instants: texts with three and six fraction digits misorder as text.
  std::vector<std::string> keys;
  // Points into m_reviewItems, which stays unchanged during this call; the items are copied only
  // once the winners are known.
  std::map<std::string, const RivuReviewItem*> kept;
  for (const RivuReviewItem& item : m_reviewItems) {
    if (item.ticketId != m_ticketId) continue;
    const std::string key = historyDeliveryKey(item);
    const auto held = kept.find(key);
    if (held == kept.end()) {
      keys.push_back(key);
      kept.emplace(key, &item);
    } else if (compareIso8601Times(deliveryTime(item), deliveryTime(*held->second)) > 0) {
      // Only a strictly later time replaces the held item, so on a tie the first one in input
      // order stays.
      held->second = &item;
    }
  }
  std::vector<RivuReviewItem> ordered;
  for (const std::string& key : keys) ordered.push_back(*kept.at(key));
  // Stable, so deliveries with equal times keep the order in which their keys were first seen.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const RivuReviewItem& a, const RivuReviewItem& b) {
                     return compareIso8601Times(deliveryTime(a), deliveryTime(b)) < 0;
                   });
  return ordered;
}

std::vector<Value> TicketHistoryProviderImpl::sessionSummariesFor(
    const RivuReviewItem& item) const {
  if (!item.changeBullets.empty()) {
    return std::vector<Value>(item.changeBullets.begin(), item.changeBullets.end());
  }
  const auto loaded = m_loadedSessions.find(item.id);
  return loaded == m_loadedSessions.end() ? std::vector<Value>{} : loaded->second;
}

bool TicketHistoryProviderImpl::isExpanded(const std::string& reviewItemId) const {
  const auto found = m_expansion.find(reviewItemId);
  return found != m_expansion.end() && found->second;
}

// Stores the opposite of what the caller says is shown, not of the stored flag.
void TicketHistoryProviderImpl::toggleExpanded(const std::string& reviewItemId, bool current) {
  m_expansion.insert_or_assign(reviewItemId, !current);
  if (!m_disposed) notifyListeners();
}

std::vector<RivuUsageRecord> TicketHistoryProviderImpl::usageRecordsForRange(
    const std::string& deliveryJobId) const {
  std::vector<RivuUsageRecord> records;
  for (const RivuUsageRecord& record : m_usageRecords) {
    if (record.ticketId == m_ticketId && record.jobId == deliveryJobId) records.push_back(record);
  }
  return records;
}

// Safe to repeat after every update: the cache and the in-progress set keep an item from being
// read twice.
void TicketHistoryProviderImpl::recoverLegacySessions() {
  if (m_disposed) return;
  for (const RivuReviewItem& item : orderedTerminalItems()) {
    if (!item.changeBullets.empty() || historyThreadId(item).empty() ||
        m_loadedSessions.contains(item.id) || m_loadsInProgress.contains(item.id)) {
      continue;
    }
    // Marked before launching, so that a read which ends at once finds its mark to erase.
    m_loadsInProgress.insert(item.id);
    launch(loadLegacySessions(item), "read a ticket's earlier sessions");
  }
}

// Takes the item by value because the caller's list is gone before a suspended read resumes.
QCoro::Task<void> TicketHistoryProviderImpl::loadLegacySessions(RivuReviewItem item) {
  // Everything needed from this is copied before the wait; afterwards the provider is reached only
  // through the weak pointer.
  const std::weak_ptr<TicketHistoryProviderImpl> weak = weak_from_this();
  const std::shared_ptr<TicketHistorySource> source = m_source;
  std::vector<Value> sessions;
  try {
    sessions =
        co_await source->readLegacySessions(item.agentBackend.value_or(""), historyThreadId(item));
  } catch (...) {
    // The empty list is still stored below, and its presence in the cache is what stops another
    // attempt.
    sessions.clear();  // an unreadable transcript yields no sessions; never read again
  }
  const auto self = weak.lock();
  if (!self) co_return;
  self->m_loadsInProgress.erase(item.id);
  self->m_loadedSessions.insert_or_assign(item.id, std::move(sessions));
  if (!self->m_disposed) self->notifyListeners();
}

void TicketHistoryProviderImpl::dispose() {
  // Set before the base is disposed, so later toggles and finishing reads skip notifying.
  m_disposed = true;
  Listenable::dispose();
}

}  // namespace trevix

/*
 * Collects successive versions of usage records by id and sends the newest to the gateway. publish
 * stores a record through keep, then flushes it directly or leaves it to the timer that schedule
 * arms. flush calls startWrite, which takes the pending version out of its slot and runs write; a
 * failed write puts it back with a retry time. m_pendingOrder lists exactly the ids whose slot has
 * a pending version, so code that sets or clears one must change the other with it.
 */
#include "agents/usage/usage_record_publisher.h"

#include "agents/usage/usage_gateway.h"
#include "base/async/launch.h"
#include "base/clock.h"

#include <algorithm>

namespace trevix {

std::shared_ptr<UsageRecordPublisher> UsageRecordPublisher::create(Services services) {
  return std::shared_ptr<UsageRecordPublisher>(new UsageRecordPublisher(std::move(services)));
}

UsageRecordPublisher::UsageRecordPublisher(Services services) : m_services(std::move(services)) {}

UsageRecordPublisher::~UsageRecordPublisher() = default;

QCoro::Task<void> UsageRecordPublisher::publish(RivuUsageRecord record) {
  const bool atOnce = record.isComplete() || record.tokenUsageIsFinal == true;
  // Copied first, because the record is moved away on the next line.
  std::string id = record.id;
  keep(std::move(record));
  if (!atOnce) {
    schedule();
    co_return;
  }
  QCoro::Task<void> flushing = flush(std::move(id), true);
  co_await std::move(flushing);
}

void UsageRecordPublisher::keep(RivuUsageRecord record) {
  RecordSlot& slot = m_slots[record.id];
  // This also settles a failed write: when write puts its old version back, a newer one that
  // arrived meanwhile stays.
  if (slot.pending && !record.isNewerThan(*slot.pending)) return;
  // Only the first pending version adds the id, so a replacement keeps its place in the order.
  if (!slot.pending) m_pendingOrder.push_back(record.id);
  slot.pending = std::move(record);
}

QCoro::Task<void> UsageRecordPublisher::flush(std::string id, bool drain) {
  // A strong reference is taken only between suspensions and anew after each one, so a slow write
  // does not keep the publisher alive.
  const std::weak_ptr<UsageRecordPublisher> guard = weak_from_this();
  while (true) {
    Future<bool> writing;
    bool started = false;
    {
      const auto self = guard.lock();
      if (!self) co_return;
      const auto found = self->m_slots.find(id);
      // Disposal overrides the retry time, since schedule arms no timer afterwards and nothing
      // would come back for the record.
      const bool due = self->m_disposed || found == self->m_slots.end() ||
                       !found->second.retryAfter ||
                       *found->second.retryAfter <= self->m_services.clock->now();
      if (!due) {
        self->schedule();
        co_return;
      }
      if (found->second.write) {
        if (!drain) co_return;
        writing = *found->second.write;
      } else {
        if (!found->second.pending) co_return;
        writing = self->startWrite(id);
        started = true;
      }
    }
    const bool written = co_await writing;
    const auto self = guard.lock();
    if (!self) co_return;
    if (!written) {
      // Other flushes may be waiting on the same write; only the one that started it arranges the
      // retry.
      if (started) self->schedule();
      co_return;
    }
    // A newer version may have been kept while the write ran; a draining flush then goes round
    // again and writes it.
    const auto found = self->m_slots.find(id);
    const bool newer = found != self->m_slots.end() && found->second.pending.has_value();
    if (!drain || (started && !newer)) {
      self->schedule();
      co_return;
    }
  }
}

// The slot must hold a pending version. Taking it out leaves room for a newer one to wait while
// this write runs.
Future<bool> UsageRecordPublisher::startWrite(const std::string& id) {
  RecordSlot& slot = m_slots.at(id);
  RivuUsageRecord record = std::move(*slot.pending);
  // Moving from an optional leaves it engaged, so it has to be cleared explicitly.
  slot.pending.reset();
  std::erase(m_pendingOrder, id);
  const Future<bool> writing = toFuture(write(std::move(record)));
  slot.write = writing;
  writing.whenDone([weak = weak_from_this(), id, writing] {
    if (const auto self = weak.lock()) {
      const auto found = self->m_slots.find(id);
      // Clears the slot only if it still holds this write, not a later one for the same id.
      if (found != self->m_slots.end() && found->second.write == writing) {
        found->second.write.reset();
        self->cleanUp(id);
      }
    }
  });
  return writing;
}

QCoro::Task<bool> UsageRecordPublisher::write(RivuUsageRecord record) {
  const std::weak_ptr<UsageRecordPublisher> guard = weak_from_this();
  std::shared_ptr<UsageGateway> gateway;
  {
    const auto self = guard.lock();
    if (!self) co_return false;
    // The copied pointer keeps the gateway alive through the upsert even if the publisher goes
    // away.
    gateway = self->m_services.gateway;
  }
  std::exception_ptr failure;
  try {
    QCoro::Task<void> upsert = gateway->upsertUsageRecord(record);
    co_await std::move(upsert);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return !failure;
  RecordSlot& slot = self->m_slots[record.id];
  if (!failure) {
    slot.failures = 0;
    slot.retryAfter.reset();
    co_return true;
  }
  // The count is capped at the number of delays so that the index stays in range: the first
  // failure waits 5 s, and a fifth is held at 4 and waits 60 s like the fourth.
  slot.failures = std::min<int>(slot.failures + 1, static_cast<int>(kRetryDelays.size()));
  slot.retryAfter = self->m_services.clock->now() + kRetryDelays[slot.failures - 1];
  if (self->m_disposed && self->m_successor) {
    // This publisher writes nothing more: the one that follows it retries the record.
    std::vector<RivuUsageRecord> handed{std::move(record)};
    // A newer waiting version is handed over too: the draining flush ends on a failed write, so
    // nothing here would send it.
    if (slot.pending) {
      handed.push_back(std::move(*slot.pending));
      slot.pending.reset();
      std::erase(self->m_pendingOrder, handed.back().id);
    }
    self->m_successor(std::move(handed));
  } else {
    self->keep(std::move(record));
  }
  if (self->m_services.failed) self->m_services.failed("Trevix Rivu could not persist usage", failure);
  co_return false;
}

void UsageRecordPublisher::cleanUp(const std::string& id) {
  const auto found = m_slots.find(id);
  if (found == m_slots.end()) return;
  const RecordSlot& slot = found->second;
  // A slot with failures stays, because the count and the retry time must last until the next
  // attempt.
  if (!slot.pending && !slot.write && slot.failures == 0) m_slots.erase(found);
}

// One timer serves all records and is set for the shortest wait: with one retry due in 12 s and
// one fresh record it fires after 5 s. A record not yet due then makes flush call this again.
void UsageRecordPublisher::schedule() {
  if (m_disposed || (m_timer && m_timer->isActive()) || m_pendingOrder.empty()) return;
  const Instant now = m_services.clock->now();
  std::optional<Duration> delay;
  for (const std::string& id : m_pendingOrder) {
    const RecordSlot& slot = m_slots.at(id);
    // A record being written is left out; the flush that started the write deals with it when the
    // write ends.
    if (slot.write) continue;
    const Duration wait = slot.retryAfter ? std::max(Duration::zero(), *slot.retryAfter - now)
                                          : Duration(kBatchDelay);
    if (!delay || wait < *delay) delay = wait;
  }
  if (!delay) return;
  m_timer = m_services.clock->singleShot(*delay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->m_timer.reset();
    // Iterates over a copy, because flush can remove ids from m_pendingOrder through startWrite.
    const std::vector<std::string> ids = self->m_pendingOrder;
    for (const std::string& id : ids) launch(self->flush(id, false), "publish usage");
  });
}

std::vector<RivuUsageRecord> UsageRecordPublisher::pendingRecords() const {
  std::vector<RivuUsageRecord> records;
  for (const std::string& id : m_pendingOrder) records.push_back(*m_slots.at(id).pending);
  return records;
}

void UsageRecordPublisher::adopt(std::vector<RivuUsageRecord> records) {
  for (RivuUsageRecord& record : records) keep(std::move(record));
  schedule();
}

void UsageRecordPublisher::dispose() {
  if (m_disposed) return;
  // Set before the flushes start, so that they ignore retry times and schedule arms nothing more.
  m_disposed = true;
  m_timer.reset();
  const std::vector<std::string> ids = m_pendingOrder;
  for (const std::string& id : ids) launch(flush(id, true), "persist usage");
}

}  // namespace trevix

#pragma once

// Writes the usage meter's records to the backend: the newest version of each record waits
// until it is written; non-final versions go in one batch 5 s after the first of them, final and
// completed ones at once; a failed write is retried after 5, 15, 30, then every 60 seconds, each
// time with the newest version. At most one write per record is in flight.
//
// Lifetime: held by std::shared_ptr by its meter, which disposes it with itself. Its coroutines
// and its timer keep only a weak reference; a write in flight ends on its own. After disposal
// every pending record is written once, at once; a record whose write fails then goes to the
// successor when one was named, and otherwise stays unwritten. Runs on the engine's event loop;
// the clock must outlive it.

#include "base/async/future.h"
#include "base/time.h"
#include "models/rivu_usage_record.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class Timer;
class UsageGateway;

class UsageRecordPublisher : public std::enable_shared_from_this<UsageRecordPublisher> {
 public:
  static constexpr Duration kBatchDelay = std::chrono::seconds(5);
  // After the first, second, third and every later consecutive failure.
  static constexpr std::array<Duration, 4> kRetryDelays = {
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60)};

  struct Services {
    std::shared_ptr<UsageGateway> gateway;
    Clock* clock = nullptr;
    // A failed write, with the label the meter logs it under.
    std::function<void(std::string label, std::exception_ptr error)> failed;
  };
  // Where the records go that this publisher cannot write after its disposal.
  using Successor = std::function<void(std::vector<RivuUsageRecord> records)>;

  static std::shared_ptr<UsageRecordPublisher> create(Services services);
  ~UsageRecordPublisher();

  // Keeps the record unless a newer version of it waits; writes it at once (and completes when
  // that is done) when it is final or completed, else in the next batch.
  QCoro::Task<void> publish(RivuUsageRecord record);
  // Writes the waiting version of the record when it is due; with `drain`, again until no
  // newer version waits.
  QCoro::Task<void> flush(std::string id, bool drain = false);
  // The waiting records, in the order they were first kept.
  std::vector<RivuUsageRecord> pendingRecords() const;
  // Records to write as if published here (newer versions win), in the next batch.
  void adopt(std::vector<RivuUsageRecord> records);

  void setSuccessor(Successor successor) { m_successor = std::move(successor); }
  // Stops the batches and writes every waiting record once, at once, without waiting.
  void dispose();
  bool disposed() const { return m_disposed; }

 private:
  // One record id: its newest unwritten version, the write in flight and the failures so far.
  struct RecordSlot {
    std::optional<RivuUsageRecord> pending;
    std::optional<Future<bool>> write;
    int failures = 0;
    std::optional<Instant> retryAfter;
  };

  explicit UsageRecordPublisher(Services services);
  // Keeps `record` as the pending version unless a newer one waits.
  void keep(RivuUsageRecord record);
  void schedule();
  Future<bool> startWrite(const std::string& id);
  QCoro::Task<bool> write(RivuUsageRecord record);
  void cleanUp(const std::string& id);

  Services m_services;
  std::map<std::string, RecordSlot> m_slots;
  std::vector<std::string> m_pendingOrder;
  std::unique_ptr<Timer> m_timer;
  Successor m_successor;
  bool m_disposed = false;
};

}  // namespace trevix

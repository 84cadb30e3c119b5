/*
 * Keeps the meter's writes in vectors and serves its reads from streams and a map that the test
 * fills. No write suspends, so its outcome is settled as soon as its coroutine has run.
 */
#pragma once

// The usage meter's backend for tests: it keeps every record and snapshot written, fails writes
// while told to, and lets the test push the account's snapshots and weeks.

#include "agents/usage/usage_gateway.h"
#include "base/error.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

class FakeUsageGateway final : public UsageGateway {
 public:
  QCoro::Task<void> upsertUsageRecord(RivuUsageRecord record) override {
    // Recorded before the failure check: after one refused and one accepted write, attempts holds
    // two records and written holds one. The flag does not affect snapshot writes.
    attempts.push_back(record);
    if (failWrites) throw Error("unavailable", "The backend cannot be reached.");
    written.push_back(std::move(record));
    co_return;
  }
  QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot snapshot) override {
    snapshots.push_back(std::move(snapshot));
    co_return;
  }
  Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() override {
    ++rateLimitSubscriptions;
    return rateLimits.stream();
  }
  Stream<Week> observeWeek(LocalDateTime date) override {
    observedWeeks.push_back(RivuUsagePeriodSnapshot::calendarDate(date));
    // Each call gets its own controller, stored at the same index as its date in observedWeeks.
    // Sharing ownership keeps it alive after this call, so the test can push to it later.
    auto controller = std::make_shared<StreamController<Week>>(StreamKind::Broadcast);
    weeks.push_back(controller);
    return controller->stream();
  }
  Week cachedWeek(LocalDateTime date) override {
    const auto found = cached.find(RivuUsagePeriodSnapshot::calendarDate(date));
    if (found == cached.end()) return std::nullopt;
    return Week(found->second);
  }

  bool failWrites = false;
  std::vector<RivuUsageRecord> attempts;
  std::vector<RivuUsageRecord> written;
  std::vector<RivuUsageRateLimitSnapshot> snapshots;
  int rateLimitSubscriptions = 0;
  StreamController<std::vector<RivuUsageRateLimitSnapshot>> rateLimits{StreamKind::Broadcast};
  std::vector<std::string> observedWeeks;
  std::vector<std::shared_ptr<StreamController<Week>>> weeks;
  // Keyed by the text calendarDate gives for a date, since cachedWeek looks it up that way.
  std::map<std::string, RivuUsagePeriodSnapshot> cached;
};

}  // namespace trevix::test

#pragma once

// Waits until the backend has acknowledged the provider capacity this host last published: a run
// handed to another provider for lack of capacity is only handed on once the backend sees the
// same capacity the host decided on. Joins a host state report that is still young, starts one
// otherwise, and gives up after three reports.
//
// Lifetime: the hooks belong to the caller (the host coordinator, through a weak guard); the
// clock must outlive the wait. Each wait for a report is bounded, so the operation always ends.

#include "base/async/future.h"
#include "base/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace trevix {

class ProviderCapacityAcknowledgement {
 public:
  static constexpr int kAttempts = 3;
  // Both the bound of each wait and the age after which a report in flight is not joined.
  static constexpr Duration kReportWait = std::chrono::seconds(120);

  static constexpr const char* kDisconnected =
      "This Mac disconnected before provider capacity was published.";
  static constexpr const char* kReportStillCompleting =
      "A previous host capacity report is still completing.";
  static constexpr const char* kNotAcknowledged =
      "Provider capacity has not yet been acknowledged by the service.";

  struct Hooks {
    Clock* clock = nullptr;
    // Not disposed, registered, and with capabilities.
    std::function<bool()> isConnected;
    // The current capabilities' fingerprint is the one the backend last acknowledged.
    std::function<bool()> isAcknowledged;
    std::function<bool()> reportInFlight;
    std::function<std::optional<Instant>()> reportStartedAt;
    // Completes when the report in flight ends; none when it offers no signal.
    std::function<std::optional<Future<>>()> reportCompleted;
    std::function<QCoro::Task<void>()> reportHostState;
  };

  // Fails with PlatformStateError carrying one of the sentences above, or with TimedOut.
  static QCoro::Task<void> ensurePublished(Hooks hooks);
};

}  // namespace trevix

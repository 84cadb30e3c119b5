#pragma once

// The week of usage that the open weekly usage dialogs show: how many views have it open, which
// week they show, its summary from the backend (the last one seen at once, then the live one),
// whether it loads and why it failed. A newer selection drops what an older one still delivers;
// subscriptions are cancelled strictly one after another.
//
// Lifetime: held by std::shared_ptr by its meter, which disposes it with itself. Its coroutines
// and its listener keep only a weak reference and end quietly once it is disposed or gone. Runs
// on the engine's event loop.

#include "agents/usage/usage_provider.h"
#include "base/async/future.h"
#include "base/async/stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class Clock;
class DebugLog;
class UsageGateway;

class UsageSelectedWeekState : public std::enable_shared_from_this<UsageSelectedWeekState> {
 public:
  struct Services {
    std::shared_ptr<UsageGateway> gateway;
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
    // The meter's listeners, told of each change worth showing.
    std::function<void()> changed;
  };

  static std::shared_ptr<UsageSelectedWeekState> create(Services services);
  ~UsageSelectedWeekState();

  void open(Instant date);
  void close();
  void select(Instant date, bool refresh);
  void refresh();
  UsageSelectedWeek state() const;
  int observers() const { return m_observers; }
  bool subscribed() const { return m_subscription.has_value(); }
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  explicit UsageSelectedWeekState(Services services);
  QCoro::Task<void> follow(std::uint64_t generation, Instant weekStart);
  // Forgets the current subscription at once and cancels it after every earlier cancellation.
  Future<void> cancelSubscription();
  void recordError(std::exception_ptr error, std::uint64_t generation);

  Services m_services;
  int m_observers = 0;
  std::uint64_t m_generation = 0;
  std::optional<Instant> m_start;
  std::optional<RivuUsagePeriodSnapshot> m_snapshot;
  std::exception_ptr m_error;
  bool m_loading = false;
  std::optional<StreamSubscription> m_subscription;
  Future<void> m_cancellations;
  bool m_disposed = false;
};

}  // namespace trevix

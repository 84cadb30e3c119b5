#pragma once

// The account settings write, the one callable sender that retries by itself: at most three
// attempts with the same payload, waiting 500 ms and then 1000 ms (on the injected Clock) after
// a transient callable failure.

#include "base/time.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace trevix {

class CallableError;
class CallableFunctions;
class Clock;

class RivuWorkspaceSettingsWrite {
 public:
  static constexpr int kAttempts = 3;
  static constexpr Duration kBackoffStep = std::chrono::milliseconds(500);

  // The answer of "setAccountWorkspaceSettings", a map (FieldReadError "data-loss" otherwise,
  // never retried). A failure that is no callable error, a callable failure that is not
  // transient, and any failure of the last attempt are raised unchanged. The clock must outlive
  // the call.
  static QCoro::Task<Value> send(std::shared_ptr<CallableFunctions> functions, Value payload,
                                 Clock& clock);

  // "cancelled", "unavailable", "deadline-exceeded" and "aborted"; "unknown" only with the
  // message "cancelled" or "canceled" (trimmed, any case).
  static bool isTransient(const CallableError& error);
};

}  // namespace trevix

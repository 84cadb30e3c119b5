#pragma once

// What one claimed run holds of the member control it accepted and of the releases and drain
// checkpoint that give it back: the accepted action and its time, the single-flight handling,
// acknowledgement, interruption, release and drain futures, and the control retry timer.
//
// Lifetime: a member of its executor; runs on the engine's event loop. The retry timer is
// cancelled when the executor goes.

#include "base/async/future.h"
#include "base/clock.h"
#include "models/rivu_run_phase.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

struct FoundationRunControlState {
  // A failed handling is tried again after these delays, by the count of failures so far; the
  // last repeats.
  static constexpr Duration kRetryDelays[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                              std::chrono::seconds(30), std::chrono::seconds(60)};

  std::optional<RivuRunControlAction> controlAction;
  std::optional<std::string> controlRequestedAtIso8601;
  std::optional<Future<>> controlHandling;
  // Whether a control handling runs (its own reports pass while a stop is asked).
  bool controlHandlingActive = false;
  // Start-up recovery finishes the control itself: no handling starts meanwhile.
  bool controlHandlingDeferred = false;
  std::unique_ptr<Timer> controlRetryTimer;
  int controlRetryAttempts = 0;
  std::optional<std::string> acknowledgedControlKey;
  std::optional<std::string> acknowledgementKeyInFlight;
  std::optional<Future<>> acknowledgementInFlight;
  // Kept once it succeeded: the provider is interrupted at most once for a control.
  std::optional<Future<>> providerInterruption;
  // Completed once and never reset: owned commands stop at once from then on.
  std::optional<Completer<>> commandCancellationSignal;
  std::optional<Future<>> releaseInFlight;
  // Kept once it succeeded: one drain checkpoint per run.
  std::optional<Future<>> drainCheckpointInFlight;
};

}  // namespace trevix

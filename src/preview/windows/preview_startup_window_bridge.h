#pragma once

// The library's side of the native floating startup window, by key: open it (required, within
// kCallLimit), and best effort show a phase, its failure or close it; each one call on
// "velmora/preview_startup_window_service". The best-effort calls never fail: what goes wrong is
// written to the debug log.
//
// Lifetime: stateless beyond its channel, one per main engine, held by its user; a call is
// awaited by its caller, which keeps the bridge (and the clock and the log) alive until it ends;
// a late native answer after the limit is dropped. Runs on the main loop.

#include "base/channels/method_channel.h"
#include "base/time.h"
#include "models/rivu_live_preview_request.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;

class PreviewStartupWindowBridge {
 public:
  static constexpr const char* kChannel = "velmora/preview_startup_window_service";
  static constexpr Duration kCallLimit = std::chrono::seconds(3);
  static constexpr const char* kUnavailable = "preview_startup_window_unavailable";
  static constexpr const char* kUnavailableMessage =
      "The floating Preview window is unavailable on this Mac.";
  static constexpr const char* kOpenFailedMessage = "The floating Preview window could not open.";
  static constexpr const char* kWaitingForHost =
      "Trevix Rivu startup surface is waiting for the native host update.";

  struct Window {
    std::string key;
    std::string presentation;
    std::string projectName;
    std::string surfaceName;
    double width = 0;
    double height = 0;
    std::optional<std::vector<std::uint8_t>> projectIconPng{};
  };

  PreviewStartupWindowBridge(const ChannelHub& hub, Clock& clock, DebugLog* log);

  // Opens the window (phase "preparingWorkspace"), or refreshes the one open under its key.
  // Fails with RuntimeAdapterException (kUnavailable without a native handler, the native code
  // and sentence for a refusal); the time-out and other failures propagate as they are.
  QCoro::Task<void> open(Window window) const;
  QCoro::Task<void> update(std::string key, RivuPreviewStartupPhase phase) const;
  QCoro::Task<void> fail(std::string failure, std::string key) const;
  QCoro::Task<void> close(std::string key) const;

 private:
  QCoro::Task<void> bestEffort(std::string method, Value arguments) const;

  MethodChannel m_channel;
  Clock& m_clock;
  DebugLog* m_log;
};

}  // namespace trevix

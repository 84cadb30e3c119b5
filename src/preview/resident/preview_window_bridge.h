#pragma once

// The main engine's one connection to the native resident preview window service: each window
// operation is one call on "velmora/preview_window_service", waited for at most kCallLimit, its
// answer decoded into the preview records and its failure turned into a PreviewBridgeException.
// The native side's "previewEvent" calls on the same channel go to one listener (the preview
// service); every call from the native side is answered with an empty success.
//
// Lifetime: one per main engine, held by std::shared_ptr by the preview service; it installs its
// handler for the native side's calls when made and removes it when it goes. Its calls use the
// bridge: the caller keeps it (and the clock) alive until they end; a late native answer after
// the limit is dropped. Runs on the main engine's loop.

#include "base/channels/method_channel.h"
#include "base/time.h"
#include "preview/resident/preview_bridge_event.h"
#include "preview/resident/preview_bridge_exception.h"
#include "preview/resident/preview_instance_description.h"
#include "shell/preview_entry/preview_instance_configuration.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;

class PreviewWindowBridge : public std::enable_shared_from_this<PreviewWindowBridge> {
 public:
  static constexpr const char* kChannel = "velmora/preview_window_service";
  static constexpr Duration kCallLimit = std::chrono::seconds(8);
  static constexpr const char* kUnavailable =
      "This running Trevix Rivu binary predates the resident preview window service.";
  // The phone preview's window: the native side makes a phone window from it.
  static constexpr double kCreateWidth = 433.0;
  static constexpr double kCreateHeight = 904.0;

  using EventListener = std::function<void(PreviewBridgeEvent event)>;

  // Answers the native side's calls on `hub`'s channel from now on.
  static std::shared_ptr<PreviewWindowBridge> over(const ChannelHub& hub, Clock& clock);
  ~PreviewWindowBridge();
  PreviewWindowBridge(const PreviewWindowBridge&) = delete;
  PreviewWindowBridge& operator=(const PreviewWindowBridge&) = delete;

  // Replaces any earlier listener; it is called for each event that decodes.
  void setEventListener(EventListener listener) { m_listener = std::move(listener); }

  // Each fails with PreviewBridgeException (the native code, "bridge-unavailable" without a
  // native handler, "bridge-failure" for anything else, the time-out included), or with a
  // PreviewRecordFormatError for an answer of the wrong shape.
  QCoro::Task<PreviewInstanceDescription> create(PreviewInstanceIdentity identity,
                                                 std::int64_t revision) const;
  QCoro::Task<PreviewInstanceDescription> configure(PreviewInstanceConfiguration configuration,
                                                    PreviewInstanceIdentity identity,
                                                    std::int64_t revision) const;
  QCoro::Task<PreviewInstanceDescription> show(PreviewInstanceIdentity identity) const;
  QCoro::Task<PreviewInstanceDescription> showStartup(PreviewInstanceIdentity identity) const;
  QCoro::Task<PreviewInstanceDescription> focus(PreviewInstanceIdentity identity) const;
  QCoro::Task<PreviewInstanceDescription> close(PreviewInstanceIdentity identity) const;
  QCoro::Task<PreviewInstanceDescription> setFailure(PreviewInstanceIdentity identity,
                                                     std::string failure) const;
  QCoro::Task<PreviewInstanceDescription> clearFailure(PreviewInstanceIdentity identity) const;
  // None for an empty answer.
  QCoro::Task<std::optional<PreviewInstanceDescription>> describe(
      PreviewInstanceIdentity identity) const;
  // The listed maps in the native order; elements that are not maps are skipped.
  QCoro::Task<std::vector<PreviewInstanceDescription>> describeAll() const;
  // The answers are not read.
  QCoro::Task<void> dispose(PreviewInstanceIdentity identity) const;
  QCoro::Task<void> disposeAll() const;

  // One call with the bridge's limit and failure mapping.
  QCoro::Task<Value> invoke(std::string method, Value arguments) const;

 private:
  PreviewWindowBridge(const ChannelHub& hub, Clock& clock);
  QCoro::Task<PreviewInstanceDescription> describedCall(std::string method, Value arguments) const;
  void handleNativeCall(const std::string& method, const Value& arguments) const;

  MethodChannel m_channel;
  Clock& m_clock;
  EventListener m_listener;
};

}  // namespace trevix

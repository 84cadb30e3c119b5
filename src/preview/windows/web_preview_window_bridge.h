#pragma once

// The library's connection to the native web preview window service: open a web preview window
// on a running runtime's loopback address, show a failure in it, ask whether it is still open,
// and close a run's windows, each one call on "velmora/web_preview_window_service". The native
// side owns every window and bounds its own waits (an open answers once the page has loaded),
// so the calls have no time-out of their own.
//
// Lifetime: stateless beyond its channel, one per main engine, held by its users; a call is
// awaited by its caller, which keeps the bridge alive until it ends. Runs on the main loop.

#include "base/channels/method_channel.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_handle.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class WebPreviewWindowBridge {
 public:
  static constexpr const char* kChannel = "velmora/web_preview_window_service";
  static constexpr const char* kUnavailable = "web_preview_window_unavailable";
  static constexpr const char* kUnavailableMessage =
      "The Mac web preview window service is unavailable.";
  static constexpr const char* kFailedMessage = "The Mac web preview window failed.";
  static constexpr const char* kPresentationInvalid = "web_preview_presentation_invalid";
  static constexpr const char* kPresentationInvalidMessage =
      "The web Preview must use a phone or desktop window.";

  struct OpenOptions {
    std::int64_t viewportWidth = 1280;
    std::int64_t viewportHeight = 720;
    std::optional<std::string> startupWindowKey{};
    std::optional<std::string> projectName{};
    std::optional<std::string> surfaceName{};
    std::optional<std::vector<std::uint8_t>> projectIconPng{};
  };

  explicit WebPreviewWindowBridge(const ChannelHub& hub);

  // "phone" for phone and mobile, "desktop" for desktop (trimmed, any case); anything else
  // fails with kPresentationInvalid before a call is made.
  static std::string normalizedPresentation(const std::string& presentation);
  // {"presentation", "identity": {instanceId, organizationId, projectId, surfaceId,
  // sourceRevision}}
  static Value identityArguments(const RuntimeAdapterContext& context, const RuntimeHandle& handle,
                                 const std::string& presentation);

  // Each fails with RuntimeAdapterException: kUnavailable without a native handler, the native
  // code and sentence (kFailedMessage when it sent none) for a native refusal.
  QCoro::Task<void> open(RuntimeAdapterContext context, RuntimeHandle handle, std::string url,
                         std::string presentation, OpenOptions options) const;
  QCoro::Task<void> showFailure(RuntimeAdapterContext context, RuntimeHandle handle,
                                std::string message, std::string presentation) const;
  QCoro::Task<void> closeAll(RuntimeAdapterContext context, RuntimeHandle handle,
                             std::string presentation) const;
  // False for an answer that is not a map and for the window's "missing" and "closed" codes;
  // every other failure reaches the caller.
  QCoro::Task<bool> isOpen(RuntimeAdapterContext context, RuntimeHandle handle,
                           std::string presentation) const;

 private:
  QCoro::Task<Value> invoke(Value arguments, std::string method) const;

  MethodChannel m_channel;
};

}  // namespace trevix

#pragma once

// One event of the native resident preview window service ("previewEvent" on the main engine's
// channel): its name, the preview it concerns and, when sent, the window's description and its
// failure.

#include "base/value_fwd.h"
#include "preview/resident/preview_instance_description.h"

#include <optional>
#include <string>

namespace trevix {

struct PreviewBridgeEvent {
  static constexpr const char* kIdentityMissing = "Preview event identity is missing.";
  static constexpr const char* kReady = "ready";
  static constexpr const char* kRequestClose = "requestClose";
  static constexpr const char* kRequestFocusSource = "requestFocusSource";
  static constexpr const char* kRequestRetry = "requestRetry";
  static constexpr const char* kFailure = "failure";
  static constexpr const char* kDisposed = "disposed";

  std::string event;
  PreviewInstanceIdentity identity;
  std::optional<PreviewInstanceDescription> description{};
  std::optional<std::string> failure{};

  // The identity is the event's own map, else the description's; with neither,
  // PreviewRecordFormatError kIdentityMissing. A revision, when present, must be an integer.
  static PreviewBridgeEvent fromMap(const Value& map);
};

}  // namespace trevix

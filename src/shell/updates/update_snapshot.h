#pragma once

#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// The native update service's phases (any other wire name reads as unavailable).
enum class UpdatePhase {
  unavailable,
  idle,
  checking,
  updateAvailable,
  downloading,
  downloaded,
  extracting,
  readyToInstall,
  deferred,
  installing,
  relaunching,
  failed,
};

enum class UpdateChannel { stable, beta };

// One state of the native update service, as the update bridge decodes it.
struct UpdateSnapshot {
  bool bridgeAvailable = false;
  bool available = false;
  UpdatePhase phase = UpdatePhase::unavailable;
  UpdateChannel channel = UpdateChannel::stable;
  bool sessionInProgress = false;
  std::string currentVersion;
  std::string currentBuildNumber;
  std::optional<std::string> updateVersion;
  std::optional<std::string> updateBuildNumber;
  std::optional<std::string> updateChannel;
  std::string feedUrl;
  std::optional<std::string> failure;

  // A native snapshot map. A present value of the wrong kind fails with "invalid_record", also
  // for the flags and the event time that are checked but not kept.
  static UpdateSnapshot fromMap(const Value& map,
                                const ValuePath& path = ValuePath("updateSnapshot"));
  // The state before the bridge answered.
  static UpdateSnapshot unavailable();

  friend bool operator==(const UpdateSnapshot&, const UpdateSnapshot&) = default;
};

UpdatePhase updatePhaseFromName(std::string_view name);
UpdateChannel updateChannelFromName(std::string_view name);

}  // namespace trevix

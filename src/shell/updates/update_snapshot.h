#pragma once

#include <optional>
#include <string>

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
};

}  // namespace trevix

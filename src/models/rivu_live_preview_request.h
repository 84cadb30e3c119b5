#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

enum class RivuLivePreviewRequestState {
  pending,
  claimed,
  starting,
  ready,
  stopping,
  stopped,
  failed,
  expired
};

template <>
struct EnumNames<RivuLivePreviewRequestState> {
  static constexpr std::string_view type = "RivuLivePreviewRequestState";
  static constexpr std::array<std::string_view, 8> names = {
      "pending", "claimed", "starting", "ready", "stopping", "stopped", "failed", "expired"};
};

// Crosses process and device boundaries by name only, never by position.
enum class RivuPreviewStartupPhase {
  preparingWorkspace,
  preparingRuntime,
  startingRuntime,
  waitingForApp,
  configuringSurface,
  ready
};

template <>
struct EnumNames<RivuPreviewStartupPhase> {
  static constexpr std::string_view type = "RivuPreviewStartupPhase";
  static constexpr std::array<std::string_view, 6> names = {
      "preparingWorkspace", "preparingRuntime",   "startingRuntime",
      "waitingForApp",      "configuringSurface", "ready"};
};

enum class RivuPreviewRelayState { ready, stopped };

template <>
struct EnumNames<RivuPreviewRelayState> {
  static constexpr std::string_view type = "RivuPreviewRelayState";
  static constexpr std::array<std::string_view, 2> names = {"ready", "stopped"};
};

// A request that a Mac host run a preview surface and make it reachable.
struct RivuLivePreviewRequest {
  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::string surfaceId{};
  std::string hostId{};
  RivuLivePreviewRequestState state = RivuLivePreviewRequestState::failed;
  std::string expiresAtIso8601{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::optional<bool> keepAlive{};
  std::optional<std::string> startupPhase{};
  // Where the request came from and what its host published; absent until set.
  std::optional<std::string> repositoryId{};
  std::optional<std::int64_t> surfaceRevision{};
  std::optional<std::string> sourceLane{};
  std::optional<std::string> requestedByAccountId{};
  std::optional<std::string> hostSessionId{};
  std::optional<std::string> hostDisplayName{};
  std::optional<std::string> sourceRevision{};
  std::optional<std::string> relaySessionId{};
  std::optional<std::string> publicUrl{};
  std::optional<std::string> requestedAtIso8601{};
  std::optional<std::string> updatedAtIso8601{};

  static RivuLivePreviewRequest fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("livePreviewRequest"));

  // ready, failed, stopped and expired end the requester's wait; only ready is success.
  static bool isFinal(RivuLivePreviewRequestState state);
};

}  // namespace trevix

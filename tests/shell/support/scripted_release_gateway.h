#pragma once

// The backend's Mac release policies as a test publishes them, with the channels asked for, and
// the policy most tests publish.

#include "base/async/stream.h"
#include "gateway/workspace/rivu_release_gateway.h"
#include "models/rivu_app_release_policy.h"
#include "support/scripted_update_service.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class ScriptedReleaseGateway final : public RivuReleaseGateway {
 public:
  Stream<std::optional<RivuAppReleasePolicy>> observeMacPolicy(std::string channel) override {
    channels.push_back(channel);
    return policies.stream();
  }

  std::vector<std::string> channels;
  StreamController<std::optional<RivuAppReleasePolicy>> policies{StreamKind::Broadcast};
};

// The stable Mac policy naming this release as the latest, on the scripted service's feed.
inline RivuAppReleasePolicy stableReleasePolicy(std::string latestVersion = "1.5.0",
                                                std::string latestBuild = "150") {
  RivuAppReleasePolicy policy;
  policy.id = "macos-stable";
  policy.platform = "macos";
  policy.channel = "stable";
  policy.distribution = "direct";
  policy.latestVersion = std::move(latestVersion);
  policy.latestBuildNumber = std::move(latestBuild);
  policy.updateFeedUrl = ScriptedUpdateService::kFeed;
  policy.updatedAtIso8601 = "2027-01-10T09:00:00.000000Z";
  return policy;
}

}  // namespace trevix::test

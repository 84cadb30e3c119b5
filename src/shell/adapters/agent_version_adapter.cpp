/*
 * Turns the update service's status snapshot into the version record for the host registration, or
 * none while the version is blank.
 */
#include "shell/adapters/agent_version_adapter.h"

#include "base/text.h"
#include "shell/updates/update_bridge.h"

namespace trevix {

QCoro::Task<std::optional<AgentInstalledVersion>> AgentVersionAdapter::read() {
  // The local copy keeps the bridge alive across the wait, even if the adapter goes.
  const std::shared_ptr<UpdateBridge> bridge = m_bridge;
  const UpdateSnapshot snapshot = co_await bridge->status();
  const std::string version = text::trim(snapshot.currentVersion);
  if (version.empty()) co_return std::nullopt;
  co_return AgentInstalledVersion{
      .version = snapshot.currentVersion,
      .buildNumber = snapshot.currentBuildNumber,
      .channel = snapshot.channel == UpdateChannel::beta ? "beta" : "stable",
  };
}

}  // namespace trevix

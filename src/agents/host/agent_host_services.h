#pragma once

// What the host coordinator runs on beyond the account's gateways and adapters, as the account
// bindings hand it over. The clock, log and process services must outlive the coordinator.

#include "agents/runtimes/claude/claude_rivu_client.h"
#include "agents/runtimes/codex/codex_app_server_client.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Backend;
class ChannelHub;
class Clock;
class DebugLog;
class HostDeliveryDrain;
class HostSecretStore;
class ProcessTable;
class RivuHostInstallIdentityStore;
class RivuProcessCommandRunner;
struct RivuProjectConversationRegistries;
class UsageAttributionRegistry;

struct AgentHostServices {
  Clock* clock = nullptr;
  std::shared_ptr<DebugLog> log;
  // The engine's backend: folder requests, presence, conversations and the managed tip.
  std::shared_ptr<Backend> backend;
  std::shared_ptr<RivuProjectConversationRegistries> conversationRegistries;
  std::shared_ptr<RivuHostInstallIdentityStore> installIdentityStore;
  std::shared_ptr<ProcessTable> processTable;
  // The platform's command runner: attachments, the folder worker, the Claude installer.
  std::shared_ptr<RivuProcessCommandRunner> runner;
  // Where the quit hook finds the lifecycle handler; none: the handler is not installed.
  std::shared_ptr<ChannelHub> channels;
  // The agent clients' settings; clock, processes and command runner are filled in.
  CodexAppServerClientSettings codex = {};
  ClaudeRivuClientSettings claude = {};
  // What registration reports of this machine.
  std::function<std::string()> hostName;
  std::function<std::optional<std::string>()> osVersion;
  // The build slot's lock folder; this user's own (FoundationBuildSlot::defaultBuildDirectory())
  // when empty, never a folder other users share.
  std::filesystem::path buildSlotFolder;
  // The keyring that holds the key sealing cached validation checks; without one the key lives
  // in this process's memory only, so cached checks are run again after a restart.
  std::shared_ptr<HostSecretStore> hostSecrets = nullptr;
  // The schedulers as a self-update hand-off sees them; the coordinator's own when none.
  std::shared_ptr<HostDeliveryDrain> hostDeliveryDrain = nullptr;
  // Where conversation turns and ticket runs say whom their agent threads' usage belongs to;
  // none attributes nothing.
  std::shared_ptr<UsageAttributionRegistry> usageAttributions = nullptr;
};

}  // namespace trevix

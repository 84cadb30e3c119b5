#pragma once

#include "models/rivu_conversation.h"
#include "models/rivu_job.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What the account's screens have selected, read on every use and never cached.
struct AgentSelectionCallbacks {
  std::function<RivuWorkspaceSettings()> settings;
  std::function<std::optional<RivuConversation>()> selectedConversation;
  // Empty while no project is selected.
  std::function<std::string()> selectedProjectId;
  std::function<std::vector<RivuJob>()> selectedProjectJobs;
};

// The preferences provider's actions on the workspace settings; each completes when written and
// fails with the write's error.
struct AgentPreferenceActions {
  // Writes "agentBackend" ("codex" or "claude").
  std::function<QCoro::Task<void>(std::string backend)> selectAgentBackend;
  // Writes "codexBackendEnabled" or "claudeBackendEnabled".
  std::function<QCoro::Task<void>(std::string backend, bool enabled)> setBackendEnabled;
};

}  // namespace trevix

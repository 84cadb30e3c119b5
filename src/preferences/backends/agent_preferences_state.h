#pragma once

// What the agent section of the global settings sheet shows: a working copy of the agent fields
// of the workspace settings, the backends' statuses, and the progress of one install or sign-in.

#include "agents/runtimes/agent_backend.h"
#include "models/rivu_ticket_work_profile.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct AgentPreferencesState {
  // Working copies of the settings; absent switches count as on.
  bool codexEnabled = true;
  bool claudeEnabled = true;
  bool managerChatMayUseUsageReserve = true;
  // The packed reserve as stored; none holds nothing back.
  std::optional<std::int64_t> reservePercent;
  RivuTicketWorkProfile ticketWorkProfile;

  std::vector<AgentBackendStatus> statuses;
  // The first probe runs and no status is known yet.
  bool isCheckingStatuses = false;
  // The one backend whose install or sign-in runs or waits for its code.
  std::optional<std::string> busyBackend;
  std::optional<std::string> installingBackend;
  std::map<std::string, AgentBackendInstallFailure> installFailures;
  // The backend of the latest sign-in started from this sheet; never cleared.
  std::optional<std::string> signInAttemptedBackend;
  // The backend whose sign-in waits for a code the user types.
  std::optional<std::string> signInCodeBackend;

  // The last settings save or sign-in start that failed; the sheet's footer shows it.
  std::exception_ptr settingsSaveError;
  std::exception_ptr ticketWorkSaveError;
};

}  // namespace trevix

#pragma once

// The part of the workspace gateway that the preferences provider reads and writes: the account's
// settings stream and its two writes. over() serves it from the workspace gateway itself; tests
// serve it from a stand-in.
//
// Lifetime: shared by its provider; the workspace gateway it wraps lives as long as the account's
// gateway scope, which outlives the provider.

#include "base/async/stream.h"
#include "gateway/workspace/rivu_workspace_settings.h"
#include "models/rivu_ticket_work_profile.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuGateway;

class PreferencesGateway {
 public:
  virtual ~PreferencesGateway() = default;

  virtual Stream<RivuWorkspaceSettings> observeWorkspaceSettings() = 0;
  virtual QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) = 0;
  virtual QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(
      std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) = 0;

  static std::shared_ptr<PreferencesGateway> over(std::shared_ptr<RivuGateway> gateway);
};

}  // namespace trevix

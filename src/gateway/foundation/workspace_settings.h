#pragma once

// The workspace settings family of the foundation gateway, beside the backend's workspace
// settings callable: the account's settings observed and saved. See RivuFoundationFamily for its
// lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationWorkspaceSettings : public RivuFoundationFamily {
 public:
  RivuFoundationWorkspaceSettings(std::shared_ptr<Backend> backend, Clock& clock,
                                  std::shared_ptr<RivuReadTelemetry> telemetry);

  // The payload of "setAccountWorkspaceSettings", in the order the backend documents it.
  static Value accountWorkspaceSettingsPayload(const RivuAccountWorkspaceSettingsUpdate& update);

  Stream<RivuWorkspaceSettings> observeAccountWorkspaceSettings();
  QCoro::Task<RivuWorkspaceSettings> setAccountWorkspaceSettings(
      RivuAccountWorkspaceSettingsUpdate update);
};

}  // namespace trevix

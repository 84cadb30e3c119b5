#pragma once

// The work policy family of the foundation gateway, beside the backend's work policy callables:
// the organization's merge policies and the automatic-merge consent. See RivuFoundationFamily
// for its lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationWorkPolicies : public RivuFoundationFamily {
 public:
  RivuFoundationWorkPolicies(std::shared_ptr<Backend> backend, Clock& clock,
                             std::shared_ptr<RivuReadTelemetry> telemetry);

  Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(std::string organizationId);
  QCoro::Task<RivuOrganizationWorkPolicy> setOrganizationWorkPolicy(
      std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
      std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy);
  QCoro::Task<RivuOrganizationWorkPolicy> resolveAutomaticMergeConsent(
      RivuAutomaticMergeConsentResolution resolution);
};

}  // namespace trevix

#pragma once

// The conversation scheduler's claim: one turn lease at a time for the next queued signal (or a
// recovery), the claimed message's attachments prepared, the lease completed with its context and
// handed to its turn; what could not be claimed is reconciled with the durable message, retried
// or deferred, and a lease that cannot start is released.
//
// Lifetime: a family of its scheduler, owned by it and referring back to it. A claim holds the
// scheduler weakly and, once it is gone, ends without touching it; a lease claimed before then is
// still released. Runs on the engine's event loop.

#include "base/time.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "models/rivu_project_conversation_message.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class FoundationConversationScheduler;

class FoundationConversationSchedulerClaims {
 public:
  static constexpr Duration kMessageReadTimeout = std::chrono::seconds(15);
  static constexpr std::string_view kProviderUnavailable =
      "The selected conversation provider is unavailable.";
  static constexpr std::string_view kUnstartedHandoff =
      "The Mac became busy before this response started. Resume from the durable project "
      "transcript.";

  explicit FoundationConversationSchedulerClaims(FoundationConversationScheduler& scheduler);

  // Started by the scheduler's schedule(), never awaited by it; single-flight through the
  // scheduler's claim-in-flight flag.
  QCoro::Task<void> claim();
  // Never fails: a failed release is logged.
  QCoro::Task<void> releaseClaimedLease(RivuHostLaunchIdentity identity,
                                        RivuProjectConversationTurnLease lease);

 private:
  struct ClaimState;
  QCoro::Task<void> claimSteps(std::shared_ptr<ClaimState> state);
  QCoro::Task<void> handleClaimError(std::shared_ptr<ClaimState> state, std::exception_ptr error);
  // Fails the claimed turn of a message whose attachments no retry can prepare, with the
  // preparation's text, once; whether it did.
  QCoro::Task<bool> failedUnpreparable(std::shared_ptr<ClaimState> state);
  QCoro::Task<std::map<std::string, std::string>> prepareClaimAttachments(
      RivuProjectConversationMessage message, RivuHostLaunchIdentity identity);
  QCoro::Task<void> reconcileUnclaimedWorkSignal(std::string signal);

  FoundationConversationScheduler& m_scheduler;
};

}  // namespace trevix

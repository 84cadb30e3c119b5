#pragma once

// The Main Chat lease family of the project conversation gateway, the host's side: watching the
// lane and its generations, and the lease of the lane's current generation (claim, renewal,
// release, failure).
//
// Lifetime: held by std::shared_ptr by the gateway's front. A claim in flight keeps the family
// (and so the services it uses) until it finishes. Runs on the engine's event loop.

#include "backend/contract/main_chat_callables.h"
#include "base/async/stream.h"
#include "base/value.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "models/rivu_main_chat_generation.h"
#include "models/rivu_main_chat_lane.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class RivuConversationCalls;

class RivuMainChatLeases : public std::enable_shared_from_this<RivuMainChatLeases> {
 public:
  explicit RivuMainChatLeases(std::shared_ptr<const RivuConversationCalls> calls);

  // The lane document, or absent while it does not exist; one listener per lane in the engine.
  Stream<std::optional<RivuMainChatLane>> observeMainChatLane(std::string_view organizationId,
                                                              std::string_view projectId) const;
  // One generation document; a listener of its own per call.
  Stream<std::optional<RivuMainChatGeneration>> observeMainChatGeneration(
      std::string_view generationId, std::string_view organizationId,
      std::string_view projectId) const;
  // The lane's current generation under a session-bound lease, or absent when there is none to
  // take. With a stop-cleanup generation, the lease of that stopped generation, only when this
  // host held it when it stopped at that sequence (otherwise absent and nothing is sent).
  QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity identity, std::string organizationId, std::string projectId,
      std::optional<std::string> stopCleanupGenerationId = std::nullopt,
      std::optional<std::int64_t> stopCleanupSequence = std::nullopt) const;
  static std::optional<RivuMainChatLaneLease> decodeOptionalMainChatLease(
      const Value& answer, const RivuHostLaunchIdentity& identity,
      const std::string& organizationId, const std::string& projectId);
  // The hold every call under the lease is made with; "lease-session-mismatch" for a lease of
  // another launch, before anything is sent.
  static contract::MainChatLeaseHold mainChatLeaseHold(const RivuHostLaunchIdentity& identity,
                                                       const RivuMainChatLaneLease& lease);
  QCoro::Task<RivuMainChatLaneLease> renewMainChatChange(RivuHostLaunchIdentity identity,
                                                         RivuMainChatLaneLease lease) const;
  QCoro::Task<void> releaseMainChatChange(RivuHostLaunchIdentity identity,
                                          RivuMainChatLaneLease lease, std::string reason) const;
  // The generation after the failure.
  QCoro::Task<RivuMainChatGeneration> failMainChatChange(std::string failureCode,
                                                         std::string failureMessage,
                                                         RivuHostLaunchIdentity identity,
                                                         RivuMainChatLaneLease lease) const;
  // The generation an answer carries, over the lease's own.
  static RivuMainChatGeneration mainChatGenerationFromResult(const Value& answer,
                                                             const RivuMainChatLaneLease& lease);

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix

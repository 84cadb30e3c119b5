#pragma once

// The turn controls family of the project conversation gateway, the host's side: routing a
// turn, steering it, controlling tickets from a turn or a run, recording an action's outcome,
// and acknowledging a message's short-lived input attachments.
//
// Lifetime: held by std::shared_ptr by the gateway's front. Its coroutines copy the services
// they use before their first suspension and touch nothing of the family afterwards. Runs on the
// engine's event loop.

#include "base/value.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/conversation/rivu_project_conversation_turn_requests.h"
#include "gateway/conversation/rivu_project_conversation_turn_route.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_attachment.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class RivuConversationCalls;

// The short-lived input attachments of one message whose receipt a host acknowledges.
struct RivuAttachmentReceipt {
  std::vector<RivuAttachment> attachments{};
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};
  std::string messageId{};
};

class RivuConversationTurnControls {
 public:
  explicit RivuConversationTurnControls(std::shared_ptr<const RivuConversationCalls> calls);

  // Reports the agent's decision and answers with the backend's routing. The lease's session is
  // not compared with the identity here (as the backend defines the call); the backend checks the
  // lease itself.
  QCoro::Task<RivuProjectConversationTurnRoute> routeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnRouteRequest request) const;
  // Reports a steering message and the outcome the host gave it; the message is checked first.
  QCoro::Task<void> steerTurn(RivuHostLaunchIdentity identity,
                              RivuProjectConversationTurnLease lease,
                              RivuConversationSteeringRequest request) const;
  // The answer map, for the agent's tool as it is. The lease's session is not compared here.
  QCoro::Task<Value> controlTicket(RivuHostLaunchIdentity identity,
                                   RivuProjectConversationTurnLease lease,
                                   RivuConversationTicketControlRequest request) const;
  QCoro::Task<Value> controlTicketFromRun(RivuHostLaunchIdentity identity, RivuRunLease runLease,
                                          RivuRunTicketControlRequest request) const;
  QCoro::Task<void> recordActionOutcome(RivuHostLaunchIdentity identity,
                                        RivuProjectConversationTurnLease lease,
                                        RivuConversationActionOutcome outcome) const;
  // Acknowledges receipt of the message's short-lived input attachments; the backend's records.
  QCoro::Task<std::vector<RivuAttachment>> acknowledgeMessageAttachments(
      RivuHostLaunchIdentity identity, RivuAttachmentReceipt receipt) const;

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix

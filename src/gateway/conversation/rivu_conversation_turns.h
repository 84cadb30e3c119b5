#pragma once

// The turns family of the project conversation gateway, the host's side of a turn: the work
// signal stream, the claim and its lease, and the calls that end a turn under that lease or
// publish the assistant messages of an execution.
//
// Lifetime: held by std::shared_ptr by the gateway's front. Its coroutines copy the services
// they use before their first suspension and touch nothing of the family afterwards. Runs on the
// engine's event loop.

#include "backend/contract/conversation_turn_callables.h"
#include "base/async/stream.h"
#include "base/value.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/conversation/rivu_project_conversation_turn_requests.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_assistant_message.h"
#include "models/rivu_project_conversation.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuConversationCalls;

class RivuConversationTurns {
 public:
  explicit RivuConversationTurns(std::shared_ptr<const RivuConversationCalls> calls);

  // The signed-in account's message ingress entries, each as JSON text, oldest first
  // ("createdAtMillis", then "messageId"); every emission repeats every entry still present.
  // Fails at once with "unauthenticated" when nobody is signed in.
  Stream<std::string> observeConversationWorkSignal() const;
  // The claim fields of a work signal, or absent when it is absent, blank or malformed.
  static std::optional<Value> decodeWorkSignal(const std::optional<std::string>& workSignal);
  // The same, as the claim sends it.
  static std::optional<contract::ClaimedTurnSignal> claimedSignal(
      const std::optional<std::string>& workSignal);
  // Claims the turn that the signal announced, or, without a decodable signal, whichever turn the
  // backend chooses; absent when it has none for this host now.
  QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claimNextTurn(
      std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
      std::optional<std::string> workSignal) const;
  static std::optional<RivuProjectConversationTurnLease> decodeOptionalLease(const Value& answer);
  // The hold every call under a turn lease is made with. Throws "lease-session-mismatch" for a
  // lease of another launch, and the identity's state error for an empty proof.
  static contract::ConversationTurnHold leaseHold(const RivuHostLaunchIdentity& identity,
                                                  const RivuProjectConversationTurnLease& lease);

  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnCompletion completion) const;
  QCoro::Task<void> completeQueuedTicketTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationQueuedTicketCompletion completion) const;
  QCoro::Task<void> completeProposalTurn(RivuHostLaunchIdentity identity,
                                         RivuProjectConversationTurnLease lease,
                                         RivuConversationProposalCompletion completion) const;
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity identity,
                             RivuProjectConversationTurnLease lease,
                             RivuConversationTurnFailure failure) const;
  QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity identity,
                                RivuProjectConversationTurnLease lease,
                                RivuConversationTurnRelease release) const;
  // Under exactly one of the two leases (an argument error otherwise, nothing sent). The run
  // lease's host and session are not compared with the identity: the backend checks them.
  QCoro::Task<void> publishAssistantMessages(
      std::string executionId, RivuHostLaunchIdentity identity,
      std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
      std::optional<RivuProjectConversationTurnLease> conversationLease,
      std::optional<RivuRunLease> runLease) const;

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix

#pragma once

// The plan proposals family of the workspace gateway: the signed-in account's proposal outbox
// (followed on every sign-in state and replaced when the account changes), the outbox actions of
// proposals, and the ticket draft behind a proposal: read, edited and presented again as a
// proposal. Holds, for the current account, the drafts it read or stored.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core, whose dispose() disposes it:
// that ends the sign-in subscription and disposes the outbox. Coroutines keep only a WeakGuard
// (which fails once the family is disposed) and the collaborators they copied. The clock must
// outlive it. Runs on the engine's event loop.

#include "base/async/launch.h"
#include "base/async/stream.h"
#include "gateway/workspace/rivu_gateway_impl.h"
#include "gateway/workspace/rivu_proposal_action.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_ticket_draft.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AuthGateway;
class Clock;
class RivuFoundationGatewayImpl;
class RivuProposalActionOutbox;
class SerialQueue;

class RivuWorkspaceProposals : public std::enable_shared_from_this<RivuWorkspaceProposals> {
 public:
  struct Services {
    // The auth gateway, the journal root and chain, the application states and the log.
    RivuGatewayServices gateway;
    std::shared_ptr<RivuFoundationGatewayImpl> foundation;
    RivuConversationProjectResolver projectIdForConversation;
    RivuRecordedOrganizationLookup recordedOrganization;
    RivuProjectOrganizationResolver organizationIdForProject;
    RivuWorkspaceAccountReconciler reconcileAccount;
  };

  // Follows the sign-in state from now on. The clock must outlive the family.
  static std::shared_ptr<RivuWorkspaceProposals> create(Services services, Clock& clock);

  static RivuPlanProposal planProposalForDraft(const RivuTicketDraft& draft,
                                               const std::string& conversationId);

  // Makes the outbox follow the signed-in account: the previous account's is disposed, the new
  // account's made (it restores its journal by itself).
  void reconcileProposalActions();
  // The signed-in account's outbox; fails "Sign in to act on a proposal." when signed out.
  std::shared_ptr<RivuProposalActionOutbox> proposalActions();
  std::optional<RivuProposalAction> proposalActionFor(RivuPlanProposal proposal);
  QCoro::Task<void> submitProposalAction(RivuPlanProposal proposal,
                                         std::optional<RivuPlanProposalApprovalMode> approvalMode);
  void acknowledgeProposalAction(RivuPlanProposal proposal);
  QCoro::Task<RivuPlanProposal> updatePlanProposal(RivuPlanProposal proposal);
  // The proposal's pending draft; fails RivuPlanProposalUnavailableException when it is missing
  // or no longer a draft.
  QCoro::Task<RivuTicketDraft> ticketDraftForProposal(RivuPlanProposal proposal);
  // The drafts read or stored for the current account, by id.
  std::map<std::string, RivuTicketDraft> ticketDraftById();

  // Forgets the drafts; the core calls it when the signed-in account changes.
  void resetForAccount();
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  RivuWorkspaceProposals(Services services, Clock& clock);

  void start();
  std::string reconcile() const;
  // The signed-in uid, trimmed; empty when nobody is signed in.
  std::string signedInAccount() const;
  void rememberDraft(const std::string& account, const RivuTicketDraft& draft);

  Services m_services;
  Clock& m_clock;
  std::shared_ptr<SerialQueue> m_journalChain;
  std::shared_ptr<RivuProposalActionOutbox> m_outbox;
  StreamSubscription m_authStates;
  std::map<std::string, RivuTicketDraft> m_ticketDrafts;
  bool m_disposed = false;
};

}  // namespace trevix

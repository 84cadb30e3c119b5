#pragma once

// The gateway every screen uses: it speaks in projects, tickets and screen conversation
// identifiers and maps them onto the backend's documents, read models and callables. Runs on the
// engine's event loop; see RivuFoundationWorkspaceGateway for its lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_ticket_board.h"
#include "gateway/workspace/rivu_notification_registration_status.h"
#include "gateway/workspace/rivu_proposal_action.h"
#include "models/rivu_project.h"
#include "models/rivu_project_conversation_message.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_repository.h"
#include "models/rivu_ticket.h"
#include "models/rivu_usage_rate_limit_snapshot.h"
#include "models/rivu_usage_record.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What the host side of this device does for conversations the screens act on.
struct RivuLocalConversationHooks {
  // Stops a turn running on this device; whether there was one.
  std::function<QCoro::Task<bool>(std::string conversationId)> cancelLocalTurn;
  std::function<void(std::string conversationId)> conversationCleared;
  // Runs a message on this device at once.
  std::function<void(RivuProjectConversationMessage message)> localDispatch;
  // The agent backend this device would use for the project, if any.
  std::function<std::optional<std::string>(std::string projectId)> requestedProvider;
};

using RivuRepositoryAttachmentChanged =
    std::function<void(std::string organizationId, std::string repositoryId)>;

class RivuProposalActionOutbox;

class RivuGateway {
 public:
  virtual ~RivuGateway() = default;

  // Usage in the older per-owner branch; the signed-in account owns it.
  virtual QCoro::Task<void> upsertUsageRecord(RivuUsageRecord record) = 0;
  virtual QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot snapshot) = 0;
  // At most the newest snapshot.
  virtual Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() = 0;

  // Notifications are not supported by this application: these never reach the backend.
  virtual QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications(
      bool requestPermission) = 0;
  virtual QCoro::Task<RivuNotificationRegistrationStatus> disableNotifications() = 0;
  virtual QCoro::Task<std::optional<bool>> readNotificationPreference() = 0;
  virtual Stream<RivuNotificationRoute> observeNotificationRoutes() = 0;
  virtual Stream<RivuNotificationRegistrationStatus> observeNotificationRegistrationStatus() = 0;

  virtual QCoro::Task<void> signOut() = 0;
  virtual void dispose() = 0;

  // The account and the identities behind projects and screen conversations.
  virtual std::string reconcileWorkspaceAccount() = 0;
  virtual void targetProject(RivuFoundationProject project) = 0;
  virtual void acceptLinkedProject(RivuFoundationProject project) = 0;
  virtual QCoro::Task<std::string> organizationIdForProject(std::string projectId) = 0;
  virtual QCoro::Task<std::string> defaultOrganizationId() = 0;
  virtual QCoro::Task<std::string> primaryOrganizationId() = 0;
  virtual std::string projectIdForConversation(std::string conversationId) = 0;
  virtual std::optional<std::string> ticketIdForConversation(std::string conversationId) = 0;
  virtual std::optional<std::string> sketchIdForConversation(std::string conversationId) = 0;
  virtual std::string transportConversationId(std::string conversationId) = 0;
  virtual std::string feedScopeForConversation(std::string conversationId) = 0;
  virtual std::map<std::string, std::string> projectIdByTicketId() = 0;
  // The host side of this device installs these; installing again replaces all four.
  virtual void connectLocalConversationIngress(RivuLocalConversationHooks hooks) = 0;
  virtual void notifyConversationCleared(std::string conversationId) = 0;
  // Set by project setup; called when a project over a local repository was created or linked.
  virtual void setLocalRepositoryAttachmentChanged(RivuRepositoryAttachmentChanged hook) = 0;
  virtual void notifyLocalRepositoryAttachmentChanged(std::string organizationId,
                                                      std::string repositoryId) = 0;

  // Projects.
  virtual Stream<std::vector<RivuProject>> observeProjects() = 0;
  virtual Stream<std::optional<RivuProject>> observeProject(std::string projectId) = 0;
  virtual Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() = 0;
  virtual Stream<RivuSurfaceActivityMap> observeSurfacePresence() = 0;
  virtual RivuProject workspaceProject(const RivuFoundationProject& project,
                                       const std::optional<RivuRepository>& repository = {},
                                       const std::optional<std::string>& sourceLabel = {}) = 0;
  virtual std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project) = 0;
  virtual QCoro::Task<RivuProject> updateProject(RivuProject project) = 0;
  virtual QCoro::Task<void> deleteProject(RivuProject project) = 0;

  // Tickets and the ticket board.
  virtual QCoro::Task<std::optional<RivuTicket>> readTicket(std::string projectId,
                                                            std::string ticketId) = 0;
  virtual QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) = 0;
  // The initial manager message is not used.
  virtual QCoro::Task<void> queueTicket(RivuTicket ticket,
                                        std::optional<std::string> initialManagerMessage = {},
                                        bool startImmediately = false) = 0;
  virtual QCoro::Task<void> deleteTicket(RivuTicket ticket) = 0;
  virtual QCoro::Task<void> reorderTicket(std::optional<std::string> afterTicketId,
                                          std::optional<std::string> beforeTicketId,
                                          std::string projectId, std::string ticketId) = 0;
  virtual Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) = 0;
  virtual QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) = 0;
  // Pages always hold up to 20 cards, whatever the limit.
  virtual QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::optional<std::string> afterBoardOrder, int pageLimit, std::string projectId,
      RivuTicketBoardSection section) = 0;

  // ---- Plan proposals ----
  // The signed-in account's outbox; fails "Sign in to act on a proposal." when signed out.
  virtual std::shared_ptr<RivuProposalActionOutbox> proposalActions() = 0;
  // Nothing while the proposal's project has not been loaded.
  virtual std::optional<RivuProposalAction> proposalActionFor(RivuPlanProposal proposal) = 0;
  // No approval mode discards the proposal. Completes when the outbox's run ended; its failure
  // is recorded on the action.
  virtual QCoro::Task<void> submitProposalAction(
      RivuPlanProposal proposal,
      std::optional<RivuPlanProposalApprovalMode> approvalMode = std::nullopt) = 0;
  virtual void acknowledgeProposalAction(RivuPlanProposal proposal) = 0;
  // Stores the proposal's edited ticket and returns the proposal rebuilt from the stored draft.
  virtual QCoro::Task<RivuPlanProposal> updatePlanProposal(RivuPlanProposal proposal) = 0;
};

}  // namespace trevix

#pragma once

// The gateway every screen uses: it speaks in projects, tickets and screen conversation
// identifiers and maps them onto the backend's documents, read models and callables. Runs on the
// engine's event loop; see RivuFoundationWorkspaceGateway for its lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_ticket_board.h"
#include "gateway/workspace/rivu_attachment_upload.h"
#include "gateway/workspace/rivu_notification_registration_status.h"
#include "gateway/workspace/rivu_project_list.h"
#include "gateway/workspace/rivu_proposal_action.h"
#include "gateway/workspace/rivu_workspace_settings.h"
#include "models/rivu_attachment.h"
#include "models/rivu_conversation.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_conversation_feed_page.h"
#include "models/rivu_host_presence.h"
#include "models/rivu_job.h"
#include "models/rivu_model_option.h"
#include "models/rivu_project.h"
#include "models/rivu_project_conversation_message.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_repository.h"
#include "models/rivu_run_phase.h"
#include "models/rivu_sketch_context.h"
#include "models/rivu_ticket.h"
#include "models/rivu_usage_rate_limit_snapshot.h"
#include "models/rivu_usage_record.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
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

// What a user message is sent with besides its body and conversation.
struct RivuSendUserMessageOptions {
  std::vector<RivuAttachment> attachments{};
  std::optional<std::string> createdAtIso8601{};
  std::optional<std::int64_t> expectedConversationGeneration{};
  // Present only when a message whose dispatch failed is sent again.
  std::optional<Value> expectedFailureRevision{};
  std::optional<std::string> messageId{};
  bool onlyIfMissing = false;
  std::optional<std::string> requestedProvider{};
  std::optional<RivuSketchContext> sketchContext{};
  std::optional<std::string> ticketId{};
};

// Moving a ticket within its board section, between two neighbours (either may be absent).
struct RivuWorkspaceTicketMove {
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> beforeTicketId{};
  std::string projectId{};
  std::string ticketId{};
};

// An execution control of a screen conversation ("stop", "resume"), expected at a sequence.
struct RivuWorkspaceConversationControl {
  std::string action{};
  std::string conversationId{};
  std::int64_t expectedControlSequence = 0;
  std::string idempotencyKey{};
  std::string projectId{};
};

// The work settings of a screen conversation. An absent service tier clears the stored one; the
// preferred agent backend changes only when given or cleared.
struct RivuWorkspaceConversationSettings {
  std::string conversationId{};
  std::string workTier{};
  std::string reasoningLevel{};
  std::optional<std::string> serviceTier{};
  std::optional<std::string> agentBackendPreference{};
  bool clearAgentBackendPreference = false;
};

// The Main Chat work settings of a project, then of each other project listed.
struct RivuManagerConversationSettings {
  std::string model{};
  std::vector<std::string> projectIds{};
  std::string reasoningLevel{};
  std::string projectId{};
  std::optional<std::string> serviceTier{};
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
  // The same lists, each saying whether it came from the local cache before the server answered.
  virtual Stream<RivuProjectList> observeProjectList() = 0;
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
  virtual QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove move) = 0;
  virtual Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) = 0;
  virtual QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) = 0;
  // Pages always hold up to 20 cards, whatever the limit.
  virtual QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::optional<std::string> afterBoardOrder, int pageLimit, std::string projectId,
      RivuTicketBoardSection section) = 0;

  // ---- Runs, settings and host presence ----
  // The project's jobs that are not finished, in host-work order.
  virtual Stream<std::vector<RivuJob>> observeJobs(std::string projectId) = 0;
  virtual QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job) = 0;
  // A resume (or taking a paused job out of the queue) waits up to two minutes for the host that
  // holds the run to let it go.
  virtual QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction action, RivuJob job) = 0;
  virtual QCoro::Task<void> cancelJob(RivuJob job) = 0;
  virtual QCoro::Task<void> removeQueuedTicket(RivuJob job) = 0;
  virtual QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket ticket) = 0;
  // The account's settings with skip reviews from the primary organization's work policy.
  virtual Stream<RivuWorkspaceSettings> observeWorkspaceSettings() = 0;
  virtual QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) = 0;
  virtual QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(
      std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) = 0;
  virtual Stream<std::vector<RivuModelOption>> observeModelCatalog() = 0;
  // The account's preferred host; nothing without hosts.
  virtual Stream<std::optional<RivuHostPresence>> observeHostPresence() = 0;
  // ---- Conversation views and commands ----
  // Absent until the backend has the conversation; opening it starts once this is listened to.
  virtual Stream<std::optional<RivuConversation>> observeConversation(
      std::string conversationId) = 0;
  virtual QCoro::Task<std::optional<RivuConversation>> readConversation(
      std::string conversationId) = 0;
  // Pages always hold up to 20 entries, whatever the limit.
  virtual Stream<RivuConversationFeedPage> observeLatestFeedPage(std::string conversationId,
                                                                 int pageLimit) = 0;
  virtual Stream<RivuConversationFeedPage> observeOlderFeedPage(std::string conversationId,
                                                                RivuConversationFeedCursor cursor,
                                                                int pageLimit) = 0;
  virtual QCoro::Task<void> sendUserMessage(std::string body, std::string conversationId,
                                            std::string projectId,
                                            RivuSendUserMessageOptions options = {}) = 0;
  // Stores an image of a message under its project (and sketch) and gives it back with its
  // download address, measured.
  virtual QCoro::Task<RivuAttachment> uploadAttachment(RivuAttachmentUploadRequest request) = 0;
  virtual QCoro::Task<RivuConversationControl> controlConversationExecution(
      RivuWorkspaceConversationControl control) = 0;
  virtual QCoro::Task<void> cancelConversationResponse(std::string conversationId,
                                                       std::string projectId) = 0;
  // A blank project id means the conversation's own project.
  virtual QCoro::Task<void> clearConversation(std::string conversationId,
                                              std::string projectId) = 0;
  virtual QCoro::Task<void> updateConversationSettings(
      RivuWorkspaceConversationSettings settings) = 0;
  // One project after another; the first failure leaves the rest untouched.
  virtual QCoro::Task<void> updateManagerConversationSettingsAcrossProjects(
      RivuManagerConversationSettings settings) = 0;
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

#pragma once

// The workspace gateway: RivuGateway over the foundation gateway, the project conversation
// gateway and the sign-in gateway. A thin front over one class per operation family (projects,
// tickets, runs, settings, host presence, conversations, sketches, plan proposals); its core
// keeps the account it last reconciled with and resets every family's per-account state when
// the next operation that reconciles finds another account, and resolves the project of a screen
// conversation from the families' records. The families reach the core only through resolvers
// that hold it weakly.
//
// Lifetime: made by create() and held by std::shared_ptr by the gateway scope (or a resident
// preview's stack), which calls dispose() when it goes; the core owns the families and disposes
// them with itself, which ends the sign-in subscription and the proposal outbox. Streams and waits
// of the families hold them weakly; lookups keep the lower gateways they call. Every wait for the
// project list is bounded on the Clock, which must outlive the gateway. Runs on the engine's event
// loop.

#include "gateway/workspace/rivu_gateway_impl.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "gateway/workspace/rivu_workspace_sketches.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuFoundationGatewayImpl;
class RivuProjectConversationGatewayImpl;
class RivuWorkspaceConversations;
class RivuWorkspaceHostPresence;
class RivuWorkspaceProjects;
class RivuWorkspaceProposals;
class RivuWorkspaceRuns;
class RivuWorkspaceSettingsFamily;
class RivuWorkspaceTickets;

class RivuFoundationWorkspaceGateway final
    : public RivuGatewayImpl,
      public std::enable_shared_from_this<RivuFoundationWorkspaceGateway> {
 public:
  static std::shared_ptr<RivuFoundationWorkspaceGateway> create(
      RivuGatewayServices services,
      std::shared_ptr<RivuProjectConversationGatewayImpl> conversations,
      std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock);
  ~RivuFoundationWorkspaceGateway() override;

  void dispose() override;

  // ---- The core: the account and the identities behind projects and screen conversations
  std::string reconcileWorkspaceAccount() override;
  void targetProject(RivuFoundationProject project) override;
  void acceptLinkedProject(RivuFoundationProject project) override;
  QCoro::Task<std::string> organizationIdForProject(std::string projectId) override;
  QCoro::Task<std::string> defaultOrganizationId() override;
  QCoro::Task<std::string> primaryOrganizationId() override;
  std::string projectIdForConversation(std::string conversationId) override;
  std::optional<std::string> ticketIdForConversation(std::string conversationId) override;
  std::optional<std::string> sketchIdForConversation(std::string conversationId) override;
  std::string transportConversationId(std::string conversationId) override;
  std::string feedScopeForConversation(std::string conversationId) override;
  std::map<std::string, std::string> projectIdByTicketId() override;
  void connectLocalConversationIngress(RivuLocalConversationHooks hooks) override;
  void notifyConversationCleared(std::string conversationId) override;
  void setLocalRepositoryAttachmentChanged(RivuRepositoryAttachmentChanged hook) override;
  void notifyLocalRepositoryAttachmentChanged(std::string organizationId,
                                              std::string repositoryId) override;

  // What the core hands its families; each holds the gateway weakly (a lookup after it went or
  // was disposed fails "cancelled").
  RivuProjectOrganizationResolver projectOrganizationResolver();
  RivuPrimaryOrganizationResolver primaryOrganizationResolver();
  // Called, in order of registration, whenever reconciling finds another account, so a family
  // forgets what it kept for the previous one.
  void addAccountStateReset(std::function<void()> reset);

  // ---- Projects (RivuWorkspaceProjects)
  Stream<std::vector<RivuProject>> observeProjects() override;
  Stream<RivuProjectList> observeProjectList() override;
  Stream<std::optional<RivuProject>> observeProject(std::string projectId) override;
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override;
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override;
  RivuProject workspaceProject(const RivuFoundationProject& project,
                               const std::optional<RivuRepository>& repository = {},
                               const std::optional<std::string>& sourceLabel = {}) override;
  std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project) override;
  QCoro::Task<RivuProject> updateProject(RivuProject project) override;
  QCoro::Task<void> deleteProject(RivuProject project) override;

  // ---- Tickets and the ticket board (RivuWorkspaceTickets)
  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string projectId,
                                                    std::string ticketId) override;
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) override;
  QCoro::Task<void> queueTicket(RivuTicket ticket, std::optional<std::string> initialManagerMessage,
                                bool startImmediately) override;
  QCoro::Task<void> deleteTicket(RivuTicket ticket) override;
  QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove move) override;
  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) override;
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) override;
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::optional<std::string> afterBoardOrder, int pageLimit, std::string projectId,
      RivuTicketBoardSection section) override;

  // ---- Runs (RivuWorkspaceRuns), settings (RivuWorkspaceSettingsFamily) and host presence
  // (RivuWorkspaceHostPresence)
  Stream<std::vector<RivuJob>> observeJobs(std::string projectId) override;
  QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job) override;
  QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction action, RivuJob job) override;
  QCoro::Task<void> cancelJob(RivuJob job) override;
  QCoro::Task<void> removeQueuedTicket(RivuJob job) override;
  QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket ticket) override;
  Stream<RivuWorkspaceSettings> observeWorkspaceSettings() override;
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) override;
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(
      std::optional<RivuWorkTierAssignment> assignment, std::string backend,
      std::string tier) override;
  Stream<std::vector<RivuModelOption>> observeModelCatalog() override;
  Stream<std::optional<RivuHostPresence>> observeHostPresence() override;

  // ---- Conversation views and commands (RivuWorkspaceConversations)
  Stream<std::optional<RivuConversation>> observeConversation(std::string conversationId) override;
  QCoro::Task<std::optional<RivuConversation>> readConversation(
      std::string conversationId) override;
  Stream<RivuConversationFeedPage> observeLatestFeedPage(std::string conversationId,
                                                         int pageLimit) override;
  Stream<RivuConversationFeedPage> observeOlderFeedPage(std::string conversationId,
                                                        RivuConversationFeedCursor cursor,
                                                        int pageLimit) override;
  QCoro::Task<void> sendUserMessage(std::string body, std::string conversationId,
                                    std::string projectId,
                                    RivuSendUserMessageOptions options = {}) override;
  QCoro::Task<RivuAttachment> uploadAttachment(RivuAttachmentUploadRequest request) override;
  QCoro::Task<RivuConversationControl> controlConversationExecution(
      RivuWorkspaceConversationControl control) override;
  QCoro::Task<void> cancelConversationResponse(std::string conversationId,
                                               std::string projectId) override;
  QCoro::Task<void> clearConversation(std::string conversationId, std::string projectId) override;
  QCoro::Task<void> updateConversationSettings(RivuWorkspaceConversationSettings settings) override;
  QCoro::Task<void> updateManagerConversationSettingsAcrossProjects(
      RivuManagerConversationSettings settings) override;

  // ---- Plan proposals (RivuWorkspaceProposals)
  std::shared_ptr<RivuProposalActionOutbox> proposalActions() override;
  std::optional<RivuProposalAction> proposalActionFor(RivuPlanProposal proposal) override;
  QCoro::Task<void> submitProposalAction(
      RivuPlanProposal proposal,
      std::optional<RivuPlanProposalApprovalMode> approvalMode = std::nullopt) override;
  void acknowledgeProposalAction(RivuPlanProposal proposal) override;
  QCoro::Task<RivuPlanProposal> updatePlanProposal(RivuPlanProposal proposal) override;

  // ---- Sketches (RivuWorkspaceSketches)
  Stream<std::vector<RivuSketch>> observeSketches(std::string projectId);
  QCoro::Task<void> saveSketch(RivuSketch sketch);
  QCoro::Task<void> deleteSketch(RivuSketch sketch);
  QCoro::Task<bool> isSketchDeleted(std::string projectId, std::string sketchId);
  QCoro::Task<RivuWorkspaceSketches::SketchConversation> resolveSketchConversation(
      std::string projectId, std::string sketchId);

  // ---- The families, for a step the front does not name
  RivuWorkspaceConversations& conversations() { return *m_conversations; }
  RivuWorkspaceSketches& sketches() { return *m_sketches; }
  RivuWorkspaceProposals& proposals() { return *m_proposals; }

 private:
  RivuFoundationWorkspaceGateway(RivuGatewayServices services,
                                 std::shared_ptr<RivuFoundationGatewayImpl> foundation,
                                 Clock& clock);

  // Made once the gateway is shared, since their resolvers hold it weakly.
  void createFamilies(std::shared_ptr<RivuProjectConversationGatewayImpl> conversations);
  RivuWorkspaceAccountReconciler accountReconciler();
  RivuConversationProjectResolver conversationProjectResolver();

  std::shared_ptr<RivuFoundationGatewayImpl> m_foundation;
  Clock& m_clock;
  std::string m_account;
  RivuRepositoryAttachmentChanged m_repositoryAttachmentChanged;
  std::vector<std::function<void()>> m_accountStateResets;

  std::shared_ptr<RivuWorkspaceProjects> m_projects;
  std::shared_ptr<RivuWorkspaceTickets> m_tickets;
  std::shared_ptr<RivuWorkspaceRuns> m_runs;
  std::shared_ptr<RivuWorkspaceSettingsFamily> m_settings;
  std::shared_ptr<RivuWorkspaceHostPresence> m_hostPresence;
  std::shared_ptr<RivuWorkspaceConversations> m_conversations;
  std::shared_ptr<RivuWorkspaceSketches> m_sketches;
  std::shared_ptr<RivuWorkspaceProposals> m_proposals;
  std::shared_ptr<const RivuAttachmentUpload> m_attachments;
};

}  // namespace trevix

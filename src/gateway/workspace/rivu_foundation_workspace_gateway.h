#pragma once

// The workspace gateway: RivuGateway over the foundation gateway, the project conversation
// gateway and the sign-in gateway. It keeps, for the signed-in account only, which organization
// each project belongs to, the backend projects and drawer rows behind the listed projects, the
// project of each ticket read, and the project that project creation or linking targeted. That
// state follows the account lazily: the first operation that reconciles after an account change
// starts from nothing. It also holds the signed-in account's proposal outbox, which it follows
// on every sign-in state and replaces when the account changes.
//
// Lifetime: made by create() and held by std::shared_ptr by the gateway scope (or a resident
// preview's stack), which calls dispose() when it goes. Streams and waits hold the gateway weakly:
// a project list whose gateway is gone ends; lookups keep the lower gateways they call. Every
// wait for the project list is bounded on the Clock, which must outlive the gateway. dispose()
// ends the sign-in subscription and disposes the outbox. Runs on the engine's event loop.

#include "backend/api/document_reference.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "gateway/workspace/rivu_gateway_impl.h"
#include "gateway/workspace/rivu_workspace_project_organization.h"
#include "models/rivu_project_conversation.h"
#include "models/rivu_sketch.h"
#include "models/rivu_ticket_draft.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class RivuConversationFeedGateway;
class RivuClientCache;
class RivuFoundationGatewayImpl;
class RivuProjectConversationGatewayImpl;
class RivuWorkspaceHostPresence;
class RivuWorkspaceRuns;
class RivuWorkspaceSettingsFamily;
class SerialQueue;

class RivuFoundationWorkspaceGateway final
    : public RivuGatewayImpl,
      public std::enable_shared_from_this<RivuFoundationWorkspaceGateway> {
 public:
  // How long a lookup waits for the project list to name a project before it gives up.
  static constexpr Duration kProjectListWait = std::chrono::seconds(30);
  static constexpr std::string_view kAccountChangedMessage =
      "The signed-in account changed while loading projects.";
  static constexpr std::string_view kBranchPrefix = "trevix/tickets/";
  static constexpr std::string_view kIconKey = "catalog:material:rivu_rounded";

  static std::shared_ptr<RivuFoundationWorkspaceGateway> create(
      RivuGatewayServices services,
      std::shared_ptr<RivuProjectConversationGatewayImpl> conversations,
      std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock);
  ~RivuFoundationWorkspaceGateway() override;

  void dispose() override;

  // Screen conversation identifiers that need no account state.
  static std::optional<std::string> ticketIdOf(std::string_view conversationId);
  static std::optional<std::string> sketchIdOf(std::string_view conversationId);
  static bool isGalleryConversation(std::string_view conversationId);
  static std::string transportConversationIdOf(std::string_view conversationId);
  static std::string feedScopeOf(std::string_view conversationId);
  // The project's source label: the repository's name and the path within it.
  static std::string sourceLabelOf(const RivuFoundationProject& project,
                                   const std::optional<RivuRepository>& repository);
  // The backend lifecycle and position laid over the app's ticket.
  static RivuTicket workspaceTicket(const RivuFoundationTicket& ticket);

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
  const RivuLocalConversationHooks& localConversationHooks() const { return m_localHooks; }

  Stream<std::vector<RivuProject>> observeProjects() override;
  Stream<std::optional<RivuProject>> observeProject(std::string projectId) override;
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override;
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override;
  RivuProject workspaceProject(const RivuFoundationProject& project,
                               const std::optional<RivuRepository>& repository = {},
                               const std::optional<std::string>& sourceLabel = {}) override;
  std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project) override;
  QCoro::Task<RivuProject> updateProject(RivuProject project) override;
  QCoro::Task<void> deleteProject(RivuProject project) override;

  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string projectId,
                                                    std::string ticketId) override;
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) override;
  QCoro::Task<void> queueTicket(RivuTicket ticket, std::optional<std::string> initialManagerMessage,
                                bool startImmediately) override;
  QCoro::Task<void> deleteTicket(RivuTicket ticket) override;
  QCoro::Task<void> reorderTicket(std::optional<std::string> afterTicketId,
                                  std::optional<std::string> beforeTicketId, std::string projectId,
                                  std::string ticketId) override;
  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) override;
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) override;
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::optional<std::string> afterBoardOrder, int pageLimit, std::string projectId,
      RivuTicketBoardSection section) override;

  // ---- Seams for the operation families that live in their own classes (runs, settings, host
  // presence, release policy). They are wired here as they arrive.
  // organizationIdForProject, holding the gateway weakly (a lookup after it went fails
  // "cancelled").
  RivuProjectOrganizationResolver projectOrganizationResolver();
  // Called, in order of registration, whenever reconciling finds another account, so a family
  // forgets what it kept for the previous one.
  void addAccountStateReset(std::function<void()> reset);

  // The organization of the first non-empty list of the account's accessible organizations: its
  // personal one, else the first listed.
  static QCoro::Task<std::string> firstOrganizationId(
      std::shared_ptr<RivuFoundationGatewayImpl> foundation);
  // The targeted organization, trimmed, when it is not empty.
  std::optional<std::string> targetedOrganizationId() const;

  const std::shared_ptr<RivuFoundationGatewayImpl>& foundation() const { return m_foundation; }
  const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations() const {
    return m_conversations;
  }
  Clock& clock() const { return m_clock; }

  // ---- Runs, settings and host presence ----
  // The families own what they keep for the account; the core resets it on an account change.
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
  // primaryOrganizationId, holding the gateway weakly (a lookup after it went fails "cancelled").
  RivuPrimaryOrganizationResolver primaryOrganizationResolver();
  // ---- Conversation views and commands ----
  static constexpr std::string_view kConversationIdentityMessage =
      "The requested conversation identity did not match.";
  static constexpr std::string_view kSendOperation = "send-project-conversation-message";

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
  QCoro::Task<RivuConversationControl> controlConversationExecution(
      std::string action, std::string conversationId, std::int64_t expectedControlSequence,
      std::string idempotencyKey, std::string projectId) override;
  QCoro::Task<void> cancelConversationResponse(std::string conversationId,
                                               std::string projectId) override;
  QCoro::Task<void> clearConversation(std::string conversationId, std::string projectId) override;
  QCoro::Task<void> updateConversationSettings(
      std::string conversationId, std::string workTier, std::string reasoningLevel,
      std::optional<std::string> serviceTier,
      RivuConversationBackendPreference preference = {}) override;
  QCoro::Task<void> updateManagerConversationSettingsAcrossProjects(
      std::string model, std::vector<std::string> projectIds, std::string reasoningLevel,
      std::string projectId, std::optional<std::string> serviceTier) override;

  // The chat's record of a backend conversation under a screen conversation identifier.
  static RivuConversation workspaceConversation(const std::string& conversationId,
                                                const RivuProjectConversation& conversation);
  // Opens (or creates) the backend conversation after a pending save of the sketch, and checks
  // that the backend answered with the conversation asked for.
  QCoro::Task<RivuProjectConversation> openWorkspaceConversation(
      std::string conversationId, std::string organizationId, std::string projectId,
      std::optional<std::string> sketchId = std::nullopt);
  // Made on first use and kept for the gateway's lifetime.
  std::shared_ptr<RivuConversationFeedGateway> conversationFeedGateway();
  // A save of the sketch in flight, for the signed-in account; it leaves the registry when done.
  void registerPendingSketchWrite(const std::string& projectId, const std::string& sketchId,
                                  Future<void> write);
  std::optional<Future<void>> pendingSketchWrite(const std::string& projectId,
                                                 const std::string& sketchId);
  // ---- Plan proposals ----
  // Makes the outbox follow the signed-in account: the previous account's is disposed, the new
  // account's made (it restores its journal by itself).
  void reconcileProposalActions();
  std::shared_ptr<RivuProposalActionOutbox> proposalActions() override;
  std::optional<RivuProposalAction> proposalActionFor(RivuPlanProposal proposal) override;
  QCoro::Task<void> submitProposalAction(
      RivuPlanProposal proposal,
      std::optional<RivuPlanProposalApprovalMode> approvalMode = std::nullopt) override;
  void acknowledgeProposalAction(RivuPlanProposal proposal) override;
  QCoro::Task<RivuPlanProposal> updatePlanProposal(RivuPlanProposal proposal) override;
  // The proposal's pending draft; fails RivuPlanProposalUnavailableException when it is missing
  // or no longer a draft.
  QCoro::Task<RivuTicketDraft> ticketDraftForProposal(RivuPlanProposal proposal);
  static RivuPlanProposal planProposalForDraft(const RivuTicketDraft& draft,
                                               const std::string& conversationId);
  // The drafts read or stored for the current account, by id.
  std::map<std::string, RivuTicketDraft> ticketDraftById();
  // ---- Sketches ----
  static constexpr std::string_view kSketchIdsRequiredMessage =
      "Sketch and project IDs are required.";
  static constexpr std::string_view kSketchDeletedMessage = "This sketch was deleted.";
  // The outboxes of deleted sketches are retired through it; none keeps no outboxes.
  void setClientCache(std::shared_ptr<RivuClientCache> cache);
  // The project's sketches, newest change first, as the server confirmed them.
  Stream<std::vector<RivuSketch>> observeSketches(std::string projectId);
  // Saves of one sketch reach the backend in the order they were started; completes when this
  // one is stored. Fails "invalid_state" when the sketch was deleted meanwhile.
  QCoro::Task<void> saveSketch(RivuSketch sketch);
  QCoro::Task<void> deleteSketch(RivuSketch sketch);
  // Whether the backend holds the sketch's deletion marker (asks the server, not the cache).
  QCoro::Task<bool> isSketchDeleted(std::string projectId, std::string sketchId);
  QCoro::Task<CollectionReference> sketchCollection(std::string projectId);
  // Completes once the save of the sketch pending now (if any) has finished, however it ended.
  QCoro::Task<void> waitForPendingSketchSave(std::string projectId, std::string sketchId);
  bool hasPendingSketchSave(const std::string& projectId, const std::string& sketchId);
  // The sketch's conversation as the backend has it, without opening it.
  struct SketchConversation {
    std::vector<std::string> aliases;
    std::optional<RivuConversation> conversation;
    std::string conversationId;
  };
  QCoro::Task<SketchConversation> resolveSketchConversation(std::string projectId,
                                                            std::string sketchId);

 private:
  // What the gateway knows for the account it last reconciled with.
  struct AccountState {
    std::map<std::string, std::string> projectOrganizations;
    std::map<std::string, RivuFoundationProject> projects;
    std::map<std::string, RivuProjectDrawerRow> drawerRows;
    std::map<std::string, std::string> ticketProjects;
    std::optional<std::string> targetedOrganizationId;
    std::optional<std::string> targetedProjectId;
  };

  RivuFoundationWorkspaceGateway(RivuGatewayServices services,
                                 std::shared_ptr<RivuProjectConversationGatewayImpl> conversations,
                                 std::shared_ptr<RivuFoundationGatewayImpl> foundation,
                                 Clock& clock);

  // The project list of one account; nothing when the gateway went or the account changed.
  static QCoro::Task<std::optional<Stream<std::vector<RivuProject>>>> openProjectList(
      WeakGuard<RivuFoundationWorkspaceGateway> guard);
  // Records the listed rows of `organizationId` and builds their projects.
  std::vector<RivuProject> recordDrawer(const std::vector<RivuProjectDrawerRow>& rows,
                                        const std::string& organizationId);
  // Records the project of tickets read under `account`, while that account is signed in.
  void recordTicketProjects(const std::string& account, const std::vector<std::string>& ticketIds,
                            const std::string& projectId);
  static QCoro::Task<std::optional<Stream<RivuTicketBoardEvents>>> openBoardEvents(
      WeakGuard<RivuFoundationWorkspaceGateway> guard, std::string projectId);
  void recordProject(const RivuFoundationProject& project);
  std::optional<std::string> recordedOrganization(const std::string& projectId) const;

  std::shared_ptr<RivuProjectConversationGatewayImpl> m_conversations;
  std::shared_ptr<RivuFoundationGatewayImpl> m_foundation;
  Clock& m_clock;
  std::string m_account;
  AccountState m_state;
  RivuLocalConversationHooks m_localHooks;
  RivuRepositoryAttachmentChanged m_repositoryAttachmentChanged;
  std::vector<std::function<void()>> m_accountStateResets;

  // ---- Runs, settings and host presence ----
  // Made once the gateway is shared, since their resolvers hold it weakly.
  void createRunsSettingsAndHostPresence();
  std::shared_ptr<RivuWorkspaceRuns> m_runs;
  std::shared_ptr<RivuWorkspaceSettingsFamily> m_settings;
  std::shared_ptr<RivuWorkspaceHostPresence> m_hostPresence;
  // ---- Conversation views and commands ----
  using PendingSketchWrites = std::map<std::string, Future<void>>;
  // The registry of the current account; a new account starts a new one, and a write of the
  // previous account removes itself only from the registry it was put in.
  std::shared_ptr<PendingSketchWrites> currentPendingSketchWrites();
  std::shared_ptr<RivuConversationFeedGateway> m_conversationFeed;
  std::string m_pendingSketchWritesAccount;
  std::shared_ptr<PendingSketchWrites> m_pendingSketchWrites;
  // ---- Plan proposals ----
  void startProposalActions();
  void disposeProposalActions();
  void rememberDraft(const std::string& account, const RivuTicketDraft& draft);

  std::shared_ptr<RivuProposalActionOutbox> m_proposalActions;
  std::shared_ptr<SerialQueue> m_proposalJournalChain;
  StreamSubscription m_proposalAuthStates;
  std::map<std::string, RivuTicketDraft> m_ticketDrafts;
  // ---- Sketches ----
  static QCoro::Task<void> writeSketch(WeakGuard<RivuFoundationWorkspaceGateway> guard,
                                       Future<void> previous, RivuSketch sketch,
                                       Completer<void> done);
  static QCoro::Task<std::optional<Stream<std::vector<RivuSketch>>>> openSketchList(
      WeakGuard<RivuFoundationWorkspaceGateway> guard, std::string projectId);
  // Saves in flight are in the pending sketch writes of the conversation family, which sends and
  // opens wait on too.
  std::shared_ptr<RivuClientCache> m_clientCache;
};

}  // namespace trevix

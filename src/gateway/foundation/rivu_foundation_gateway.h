#pragma once

// The lower gateway of the application: typed operations over the backend's documents and
// callables for organizations, projects, repositories, ticket drafts, tickets and the ticket
// board. Every failure is a RivuFoundationException labelled with its operation. Runs on the
// engine's event loop; see RivuFoundationGatewayImpl for its lifetime.

#include "base/async/stream.h"
#include "base/value.h"
#include "gateway/core/rivu_host_reachability.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/core/rivu_ticket_merge_authorization.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "gateway/foundation/rivu_ticket_acceptance.h"
#include "gateway/foundation/rivu_ticket_board.h"
#include "gateway/foundation/rivu_ticket_run_control_transition.h"
#include "gateway/foundation/rivu_ticket_run_transition.h"
#include "models/rivu_attachment.h"
#include "models/rivu_automatic_merge_consent.h"
#include "models/rivu_conversation.h"
#include "models/rivu_host_identity.h"
#include "models/rivu_merge_policy.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_project.h"
#include "models/rivu_repository.h"
#include "models/rivu_run.h"
#include "models/rivu_sketch.h"
#include "models/rivu_ticket.h"
#include "models/rivu_ticket_draft.h"
#include "models/rivu_ticket_work_profile.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct RivuProjectCreationRequest {
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectName{};
  std::string ticketPrefix{};
};

// Creating a project over a local repository, or attaching one to a project (`projectId`).
struct RivuLocalRepositoryProjectRequest {
  std::string defaultBranch{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};    // attaching only
  std::string projectName{};  // creating only
  std::string projectRootPath{};
  std::string repositoryName{};
  std::string repositoryStorageKey{};
  std::string ticketPrefix{};  // creating only
  RivuRepositoryTopology topology = RivuRepositoryTopology::dedicated;
};

struct RivuTicketDraftRequest {
  std::string title{};
  std::string description{};
  std::string organizationId{};
  std::string projectId{};
  RivuMergePolicy mergePolicy = RivuMergePolicy::review;
  std::optional<std::string> idempotencyKey{};
  std::vector<std::string> requestedHostCapabilities{};
  // Of the attachments, the first six images are kept.
  std::vector<RivuAttachment> requestImages{};
  std::optional<std::string> requestExcerpt{};
  std::optional<std::string> requestExcerptAuthor{};
  std::optional<std::string> sourceConversationId{};
  std::optional<std::string> sourceMessageId{};
  std::optional<std::string> workTier{};
};

struct RivuTicketDraftAcceptance {
  std::string draftId{};
  Value edits = Value::object();
  std::string idempotencyKey{};
  RivuTicketLifecycle initialState = RivuTicketLifecycle::planned;
  std::string organizationId{};
  std::string projectId{};
};

struct RivuTicketQueueRequest {
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
  bool startImmediately = false;
};

struct RivuTicketArchiveRequest {
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
};

// The review of `ticketId` whose run `runId` may have been merged outside the application.
struct RivuExternalMergeReconciliation {
  std::string organizationId{};
  std::string projectId{};
  std::string runId{};
  std::string ticketId{};
};

struct RivuTicketReorder {
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> beforeTicketId{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
};

// A ticket that a host should be executing, with its current run.
struct RivuFoundationHostWork {
  RivuFoundationTicket ticket;
  RivuRun run;
};

struct RivuTicketSearchPage {
  std::vector<RivuFoundationTicket> tickets{};
  bool hasMore = false;
  std::optional<std::string> afterUpdatedAtIso8601{};
  std::optional<std::string> afterTicketId{};
};

struct RivuTicketSearchRequest {
  std::string organizationId{};
  std::string projectId{};
  std::string query{};
  int limit = 20;
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> afterUpdatedAtIso8601{};
};

struct RivuTicketRunControl {
  RivuRunControlAction action = RivuRunControlAction::pause;
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::string runId{};
  std::string ticketId{};
};

struct RivuTicketMergeRequest {
  std::string candidateReadyId{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::string runId{};
  std::string ticketId{};
};

// One page of a ticket's runs, newest first; the cursor names the page's last run.
struct RivuTicketRunPage {
  std::vector<RivuRun> runs{};
  bool hasMore = false;
  std::optional<std::string> beforeCreatedAtIso8601{};
  std::optional<std::string> beforeRunId{};
};

struct RivuTicketRunHistoryRequest {
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
  int limit = 20;
  std::optional<std::string> beforeCreatedAtIso8601{};
  std::optional<std::string> beforeRunId{};
};

// An answer to the automatic-merge consent request with the merge policies it comes with.
struct RivuAutomaticMergeConsentResolution {
  std::string consentVersion{};
  RivuAutomaticMergeConsentDecision decision = RivuAutomaticMergeConsentDecision::accept;
  std::string idempotencyKey{};
  RivuMergePolicy mainChatQuickFixMergePolicy = RivuMergePolicy::review;
  std::string organizationId{};
  RivuMergePolicy ticketMergePolicy = RivuMergePolicy::review;
};

// A save of the account's workspace settings. The ticket work profile is patched only when both
// its backend and tier are given; the assignment absent removes that tier.
struct RivuAccountWorkspaceSettingsUpdate {
  std::optional<std::int64_t> agentBackendReservePercent{};
  bool claudeBackendEnabled = true;
  bool codexBackendEnabled = true;
  bool managerChatMayUseUsageReserve = true;
  RivuNotificationPreference notificationPreference = RivuNotificationPreference::perTicket;
  std::optional<std::string> workModel{};
  std::optional<std::string> workReasoningEffort{};
  std::optional<std::string> workServiceTier{};
  std::optional<std::string> agentBackend{};
  std::optional<RivuProjectSortOrder> projectSort{};
  std::optional<RivuWorkTierAssignment> ticketWorkProfileAssignment{};
  std::optional<std::string> ticketWorkProfileBackend{};
  std::optional<std::string> ticketWorkProfileTier{};
};

// Host id to the host's presence entry.
using RivuHostReachabilityMap = std::map<std::string, RivuHostReachability>;
// Project id to what an agent is doing in the project's Main Chat.
using RivuSurfaceActivityMap = std::map<std::string, RivuConversationActivity>;

class RivuFoundationGateway {
 public:
  virtual ~RivuFoundationGateway() = default;

  // The account.
  virtual Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() = 0;
  virtual QCoro::Task<void> updateAccountProfile(std::string displayName) = 0;
  virtual QCoro::Task<void> markProjectOpened(std::string projectId) = 0;

  // The account's hosts (enrolling ones left out) and their presence.
  virtual Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() = 0;
  virtual QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts() = 0;
  // Restarts the hosts and reachability streams that are open, so their listeners get values of
  // new queries.
  virtual QCoro::Task<void> refreshCurrentAccountHosts() = 0;
  virtual Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() = 0;
  // Projects whose Main Chat has an agent typing or thinking; an entry stops counting at its
  // expiry even when nothing is written.
  virtual Stream<RivuSurfaceActivityMap> observeSurfacePresence() = 0;

  // The organization's work policy. Each observation has a listener of its own; a missing
  // document is a policy with no merge policies and no consent.
  virtual Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(
      std::string organizationId) = 0;
  virtual QCoro::Task<RivuOrganizationWorkPolicy> setOrganizationWorkPolicy(
      std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
      std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) = 0;
  virtual QCoro::Task<RivuOrganizationWorkPolicy> resolveAutomaticMergeConsent(
      RivuAutomaticMergeConsentResolution resolution) = 0;

  // Projects and repositories.
  // The organization's projects the account is a member of, most recent activity first.
  virtual Stream<std::vector<RivuFoundationProject>> observeProjects(
      std::string organizationId) = 0;
  // The organization's repositories, most recently updated first.
  virtual Stream<std::vector<RivuRepository>> observeRepositories(std::string organizationId) = 0;
  virtual Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() = 0;
  virtual QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) = 0;
  virtual QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) = 0;
  virtual QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) = 0;
  virtual QCoro::Task<void> updateProjectSettings(std::string organizationId,
                                                  RivuProject project) = 0;
  virtual QCoro::Task<void> updateProjectSourcePath(std::string organizationId,
                                                    std::string projectId,
                                                    std::string projectRootPath) = 0;
  virtual QCoro::Task<void> reconcileSurfaceProjections(std::string projectId) = 0;
  virtual QCoro::Task<void> archiveProject(std::string idempotencyKey, std::string organizationId,
                                           std::string projectId) = 0;
  virtual QCoro::Task<RivuGitHubInstallationToken> mintGitHubInstallationToken(
      RivuGitHubInstallationTokenRequest request) = 0;

  // Ticket drafts.
  virtual QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest request) = 0;
  virtual QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft) = 0;
  virtual QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance acceptance) = 0;
  virtual QCoro::Task<RivuPlanProposalStatus> discardTicketDraft(std::string draftId,
                                                                 std::string organizationId,
                                                                 std::string projectId) = 0;

  // Ticket commands.
  virtual QCoro::Task<RivuTicketRunTransition> queueTicket(RivuTicketQueueRequest request) = 0;
  virtual QCoro::Task<void> reorderTicket(RivuTicketReorder reorder) = 0;
  virtual QCoro::Task<void> archiveTicket(RivuTicketArchiveRequest request) = 0;
  virtual QCoro::Task<RivuTicket> updateTicketDetails(std::string idempotencyKey,
                                                      std::string organizationId,
                                                      RivuTicket ticket) = 0;
  virtual QCoro::Task<RivuTicketRunControlTransition> controlTicketRun(
      RivuTicketRunControl control) = 0;
  virtual QCoro::Task<RivuTicketMergeAuthorization> authorizeTicketMerge(
      RivuTicketMergeRequest request) = 0;
  // Whether the review's run was merged outside the application.
  virtual QCoro::Task<bool> reconcileExternallyMergedTicketReview(
      RivuExternalMergeReconciliation reconciliation) = 0;
  // Asks the backend to take back the runs of a host that went silent, as last seen by the
  // caller.
  virtual QCoro::Task<void> reconcileStaleHostRuns(std::string hostId, std::string sessionId,
                                                   std::string observedLastSeenAtIso8601) = 0;

  // Ticket and board reads.
  virtual QCoro::Task<std::optional<RivuFoundationTicket>> readTicket(std::string organizationId,
                                                                      std::string projectId,
                                                                      std::string ticketId) = 0;
  virtual QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string organizationId, std::string projectId, std::vector<std::string> ticketIds) = 0;
  virtual QCoro::Task<RivuTicketBoardWindow> loadTicketBoardPage(
      std::optional<std::string> afterBoardOrder, std::string organizationId, std::string projectId,
      RivuTicketBoardSection section) = 0;
  virtual Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string organizationId,
                                                                 std::string projectId) = 0;
  virtual Stream<std::vector<RivuFoundationHostWork>> observeHostWork(std::string organizationId,
                                                                      std::string projectId) = 0;
  virtual QCoro::Task<RivuTicketSearchPage> searchTickets(RivuTicketSearchRequest request) = 0;
  // A ticket code (PREFIX-12), a number or a ticket id.
  virtual QCoro::Task<std::optional<RivuFoundationTicket>> resolveTicket(std::string identifier,
                                                                         std::string organizationId,
                                                                         std::string projectId) = 0;
  virtual QCoro::Task<RivuTicketRunPage> readTicketRunHistory(
      RivuTicketRunHistoryRequest request) = 0;
  // The ten most recently changed tickets, as the server confirmed them.
  virtual Stream<std::vector<RivuFoundationTicket>> observeRecentTickets(std::string organizationId,
                                                                         std::string projectId) = 0;

  // The organization's data by relative path (projects/p1/tickets/t9), for callers that know a
  // document only by its path; the backend's rules decide what may be read. A document entry
  // is {"id", "path", "data"} with the data as plain JSON values; nothing when it is missing.
  virtual QCoro::Task<std::optional<Value>> readOrganizationDatabaseDocument(
      std::string organizationId, std::string relativePath) = 0;
  // A page {"collectionPath", "documents", "hasMore", "nextAfterDocumentId"} of 1 to 100
  // documents by id, after the cursor document when one is given.
  virtual QCoro::Task<Value> listOrganizationDatabaseCollection(
      std::optional<std::string> cursorDocumentId, std::string organizationId, int limit,
      std::string relativePath) = 0;

  // Runs. Each observation has a listener of its own and sees only server-confirmed states; an
  // absent run is nothing.
  virtual Stream<std::optional<RivuRun>> observeRun(std::string organizationId,
                                                    std::string runId) = 0;
  virtual QCoro::Task<std::optional<RivuRun>> readRun(std::string organizationId,
                                                      std::string runId) = 0;

  // A design agent's turn: reserves the sketch its message names in the project's Sketches
  // conversation (a retry of the message reuses it), or saves a complete canvas over the sketch
  // the turn owns when its revision is still `expectedRevision`. Both first prove the lease.
  virtual QCoro::Task<RivuSketch> reserveConversationSketch(RivuProjectConversationTurnLease lease,
                                                            std::string name) = 0;
  virtual QCoro::Task<RivuSketch> updateConversationSketch(
      Value canvas, std::string expectedRevision, RivuProjectConversationTurnLease lease) = 0;

  // The account's workspace settings. Each observation has a listener of its own; an account
  // without settings has the default ones.
  virtual Stream<RivuWorkspaceSettings> observeAccountWorkspaceSettings() = 0;
  // The settings as the backend stored them.
  virtual QCoro::Task<RivuWorkspaceSettings> setAccountWorkspaceSettings(
      RivuAccountWorkspaceSettingsUpdate update) = 0;
};

}  // namespace trevix

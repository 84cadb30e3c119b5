#pragma once

// The foundation gateway over the engine's backend.
//
// Lifetime: held by std::shared_ptr by whoever made it (the screens' scope, a preview's stack, a
// setup step); its operations keep the services they use, so a call in flight finishes after the
// gateway is dropped. Runs on the engine's event loop.

#include "backend/api/backend_value.h"
#include "gateway/conversation/rivu_project_conversation_turn_lease.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_sketch.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class Backend;
class Clock;
class RivuReadTelemetry;

class RivuFoundationGatewayImpl : public RivuFoundationGateway {
 public:
  static constexpr std::array<std::string_view, 22> kTimestampKeys = {
      "createdAt",        "updatedAt",  "acceptedAt",   "queuedAt",         "activeAt",
      "reviewAt",         "reviewedAt", "completedAt",  "erroredAt",        "controlRequestedAt",
      "pausedAt",         "resumedAt",  "cancelledAt",  "pinnedAt",         "lastOpenedAt",
      "recentActivityAt", "decidedAt",  "authorizedAt", "candidateReadyAt", "mergeAuthorizedAt",
      "mergeQueuedAt",    "archivedAt"};

  static std::shared_ptr<RivuFoundationGatewayImpl> create(
      std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry);
  // The clock must outlive the gateway.
  RivuFoundationGatewayImpl(std::shared_ptr<Backend> backend, Clock& clock,
                            std::shared_ptr<RivuReadTelemetry> telemetry);
  ~RivuFoundationGatewayImpl() override;

  // The signed-in uid, trimmed; "unauthenticated" under "resolve-current-account" otherwise.
  std::string currentAccountId() const;

  // The document as a map, with the text twin of each stored timestamp filled in when it is
  // missing or empty.
  static Value normalizeTimestamps(const DocumentData& data);
  // A stored run as RivuRun reads it: identity from the path, a phase for runs stored with only a
  // state, the requester and priority filled in, a lone latest checkpoint as the list.
  static RivuRun decodeRunDocument(const std::string& runId, Value map,
                                   const std::string& organizationId);
  static std::string requiredFoundationDisplayName(std::string_view text, std::string_view field,
                                                   std::size_t maximum = 120);
  static std::string requiredTicketPrefix(std::string_view text);
  static std::string requiredRepositoryRelativePath(std::string_view text);
  // "ticket-proposal-v2-" + length + FNV-1a of the key and of the key reversed.
  static std::string stableDraftId(std::string_view idempotencyKey);

  Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() override;
  QCoro::Task<void> updateAccountProfile(std::string displayName) override;
  QCoro::Task<void> markProjectOpened(std::string projectId) override;

  Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() override;
  QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts() override;
  QCoro::Task<void> refreshCurrentAccountHosts() override;
  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() override;
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override;

  Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(
      std::string organizationId) override;
  QCoro::Task<RivuOrganizationWorkPolicy> setOrganizationWorkPolicy(
      std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
      std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) override;
  QCoro::Task<RivuOrganizationWorkPolicy> resolveAutomaticMergeConsent(
      RivuAutomaticMergeConsentResolution resolution) override;

  Stream<std::vector<RivuFoundationProject>> observeProjects(std::string organizationId) override;
  Stream<std::vector<RivuRepository>> observeRepositories(std::string organizationId) override;
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override;
  QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) override;
  QCoro::Task<void> updateProjectSettings(std::string organizationId, RivuProject project) override;
  QCoro::Task<void> updateProjectSourcePath(std::string organizationId, std::string projectId,
                                            std::string projectRootPath) override;
  QCoro::Task<void> reconcileSurfaceProjections(std::string projectId) override;
  QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override;
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override;
  QCoro::Task<void> archiveProject(std::string idempotencyKey, std::string organizationId,
                                   std::string projectId) override;

  QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest request) override;
  QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft) override;
  QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance acceptance) override;
  QCoro::Task<RivuPlanProposalStatus> discardTicketDraft(std::string draftId,
                                                         std::string organizationId,
                                                         std::string projectId) override;

  QCoro::Task<RivuTicketRunTransition> queueTicket(std::string idempotencyKey,
                                                   std::string organizationId,
                                                   std::string projectId, bool startImmediately,
                                                   std::string ticketId) override;
  QCoro::Task<void> reorderTicket(RivuTicketReorder reorder) override;
  QCoro::Task<void> archiveTicket(std::string idempotencyKey, std::string organizationId,
                                  std::string projectId, std::string ticketId) override;
  QCoro::Task<RivuTicket> updateTicketDetails(std::string idempotencyKey,
                                              std::string organizationId,
                                              RivuTicket ticket) override;

  QCoro::Task<RivuTicketRunControlTransition> controlTicketRun(
      RivuTicketRunControl control) override;
  QCoro::Task<RivuTicketMergeAuthorization> authorizeTicketMerge(
      RivuTicketMergeRequest request) override;
  QCoro::Task<bool> reconcileExternallyMergedTicketReview(std::string organizationId,
                                                          std::string projectId, std::string runId,
                                                          std::string ticketId) override;
  QCoro::Task<void> reconcileStaleHostRuns(std::string hostId, std::string sessionId,
                                           std::string observedLastSeenAtIso8601) override;

  QCoro::Task<std::optional<RivuFoundationTicket>> readTicket(std::string organizationId,
                                                              std::string projectId,
                                                              std::string ticketId) override;
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string organizationId, std::string projectId,
      std::vector<std::string> ticketIds) override;
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardPage(std::optional<std::string> afterBoardOrder,
                                                         std::string organizationId,
                                                         std::string projectId,
                                                         RivuTicketBoardSection section) override;

  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string organizationId,
                                                         std::string projectId) override;
  Stream<std::vector<RivuFoundationHostWork>> observeHostWork(std::string organizationId,
                                                              std::string projectId) override;
  QCoro::Task<RivuTicketSearchPage> searchTickets(RivuTicketSearchRequest request) override;
  QCoro::Task<std::optional<RivuFoundationTicket>> resolveTicket(std::string identifier,
                                                                 std::string organizationId,
                                                                 std::string projectId) override;
  QCoro::Task<RivuTicketRunPage> readTicketRunHistory(RivuTicketRunHistoryRequest request) override;
  Stream<std::vector<RivuFoundationTicket>> observeRecentTickets(std::string organizationId,
                                                                 std::string projectId) override;
  QCoro::Task<std::optional<Value>> readOrganizationDatabaseDocument(
      std::string organizationId, std::string relativePath) override;
  QCoro::Task<Value> listOrganizationDatabaseCollection(std::optional<std::string> cursorDocumentId,
                                                        std::string organizationId, int limit,
                                                        std::string relativePath) override;
  // A stored value as plain JSON: times as ISO-8601 text, references as their paths, bytes as
  // "<binary N bytes>".
  static Value jsonOfStoredValue(const BackendValue& value);
  // The organization's own path joined with the relative path, which must name a document (an
  // even number of segments, or none) or a collection (an odd number).
  static std::string confinedOrganizationPath(const std::string& organizationId,
                                              std::string_view relativePath, bool document);

  Stream<std::optional<RivuRun>> observeRun(std::string organizationId, std::string runId) override;
  QCoro::Task<std::optional<RivuRun>> readRun(std::string organizationId,
                                              std::string runId) override;

  Stream<RivuWorkspaceSettings> observeAccountWorkspaceSettings() override;
  QCoro::Task<RivuWorkspaceSettings> setAccountWorkspaceSettings(
      RivuAccountWorkspaceSettingsUpdate update) override;
  // The payload of "setAccountWorkspaceSettings", in the order the backend documents it.
  static Value accountWorkspaceSettingsPayload(const RivuAccountWorkspaceSettingsUpdate& update);

  // ---- Sketch turns ----
  // A design agent's turn reserves a new sketch in the project's Sketches conversation, or saves
  // a complete canvas for the sketch its turn targets. Each is one transaction that first proves
  // the turn still owns its conversation; the refusals' sentences ride as the cause of an
  // "unknown" failure under the operation's label.
  static constexpr std::string_view kReserveSketchOperation = "reserve-conversation-sketch";
  static constexpr std::string_view kUpdateSketchOperation = "update-conversation-sketch";
  QCoro::Task<RivuSketch> reserveConversationSketch(RivuProjectConversationTurnLease lease,
                                                    std::string name);
  QCoro::Task<RivuSketch> updateConversationSketch(Value canvas, std::string expectedRevision,
                                                   RivuProjectConversationTurnLease lease);

 private:
  // Calls `name` and decodes the policy of its answer for `organizationId`.
  QCoro::Task<RivuOrganizationWorkPolicy> callForPolicy(std::string name, Value payload,
                                                        std::string operation,
                                                        std::string organizationId);
  // Calls the callable inside the failure boundary of `operation`; the answer as it came.
  QCoro::Task<Value> call(std::string name, Value payload, std::string operation);

  std::shared_ptr<Backend> m_backend;
  Clock& m_clock;
  std::shared_ptr<RivuReadTelemetry> m_telemetry;
  RivuSharedReplayStreams<std::vector<RivuOrganizationAccess>> m_organizations;
  RivuSharedReplayStreams<std::vector<RivuProjectDrawerRow>> m_drawer;
  RivuSharedReplayStreams<std::vector<RivuFoundationProject>> m_projects;
  RivuSharedReplayStreams<std::vector<RivuRepository>> m_repositories;
  RivuSharedReplayStreams<RivuTicketBoardEvents> m_boardEvents;
  RivuSharedReplayStreams<std::vector<RivuFoundationHostWork>> m_hostWork;
  RivuSharedReplayStreams<std::vector<RivuFoundationTicket>> m_recentTickets;
  RivuSharedReplayStreams<std::vector<RivuHostIdentity>> m_hosts;
  RivuSharedReplayStreams<RivuHostReachabilityMap> m_reachability;
  RivuSharedReplayStreams<RivuSurfaceActivityMap> m_surfacePresence;
};

}  // namespace trevix

/*
 * Declares the concrete gateway class, which holds one object per family by value, so the families
 * are built with it and end with it. Operations come in two shapes: those named observe return a
 * Stream that can deliver many times, while the other asynchronous ones return a QCoro::Task that
 * ends in a single result or an exception. Strings and request structs are taken by value, because
 * a coroutine may still need them after the caller's own variables are gone. Ids travel as plain
 * strings, so the order of arguments is a rule that callers must keep by hand.
 */
#pragma once

// The foundation gateway over the engine's backend: a thin front that forwards each operation to
// the family it belongs to (accounts, hosts, work policies, projects, repository tokens, tickets,
// board, runs, run controls, workspace settings, database, sketches).
//
// Lifetime: held by std::shared_ptr by whoever made it (the screens' scope, a preview's stack, a
// setup step); its operations keep the services they use, so a call in flight finishes after the
// gateway is dropped. Runs on the engine's event loop.

#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/foundation/accounts.h"
#include "gateway/foundation/board.h"
#include "gateway/foundation/database.h"
#include "gateway/foundation/hosts.h"
#include "gateway/foundation/projects.h"
#include "gateway/foundation/repository_tokens.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/run_controls.h"
#include "gateway/foundation/runs.h"
#include "gateway/foundation/sketches.h"
#include "gateway/foundation/tickets.h"
#include "gateway/foundation/work_policies.h"
#include "gateway/foundation/workspace_settings.h"
#include "models/rivu_sketch.h"

#include <memory>
#include <string>
#include <string_view>

namespace trevix {

// Forward declarations are enough here, because these three types appear in this header only
// behind a std::shared_ptr or a reference. A source file that calls into them has to include their
// own headers.
class Backend;
class Clock;
class RivuReadTelemetry;

// Changing the signature of an overriding operation means changing RivuFoundationGateway as well:
// override makes the compiler reject a declaration that no longer matches a virtual function of
// the base.
class RivuFoundationGatewayImpl : public RivuFoundationGateway {
 public:
  // The backend and the telemetry arrive as shared pointers, but the clock is a plain reference,
  // so holding the returned gateway does not keep the clock alive.
  static std::shared_ptr<RivuFoundationGatewayImpl> create(
      std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry);
  // The clock must outlive the gateway.
  RivuFoundationGatewayImpl(std::shared_ptr<Backend> backend, Clock& clock,
                            std::shared_ptr<RivuReadTelemetry> telemetry);
  ~RivuFoundationGatewayImpl() override;

  // The signed-in uid, trimmed; "unauthenticated" under "resolve-current-account" otherwise.
  std::string currentAccountId() const;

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
  // The idempotency key comes from the caller, so that a retry of the same change can carry the
  // same key; a fresh key would make the retry look like a new request. The second policy is
  // optional, which keeps "not given" distinct from every real policy value.
  QCoro::Task<RivuOrganizationWorkPolicy> setOrganizationWorkPolicy(
      std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
      std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) override;
  QCoro::Task<RivuOrganizationWorkPolicy> resolveAutomaticMergeConsent(
      RivuAutomaticMergeConsentResolution resolution) override;
  Stream<std::vector<RivuFoundationProject>> observeProjects(std::string organizationId) override;
  Stream<std::vector<RivuRepository>> observeRepositories(std::string organizationId) override;
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override;
  // The drawer's rows with whether they came from the local cache.
  Stream<RivuProjectDrawerListing> observeProjectDrawerListing();
  QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) override;
  // Takes the same request type and gives the same result type as attachLocalRepositoryProject, so
  // the compiler cannot notice when one is called in place of the other.
  QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override;
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override;
  QCoro::Task<void> updateProjectSettings(std::string organizationId, RivuProject project) override;
  QCoro::Task<void> updateProjectSourcePath(std::string organizationId, std::string projectId,
                                            std::string projectRootPath) override;
  QCoro::Task<void> reconcileSurfaceProjections(std::string projectId) override;
  // All three parameters are strings, so a call with two of them swapped still compiles. The key
  // comes first, then the ids from the outer scope to the inner one.
  QCoro::Task<void> archiveProject(std::string idempotencyKey, std::string organizationId,
                                   std::string projectId) override;
  QCoro::Task<RivuGitHubInstallationToken> mintGitHubInstallationToken(
      RivuGitHubInstallationTokenRequest request) override;
  QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest request) override;
  QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft) override;
  QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance acceptance) override;
  // The draft id leads here, while readTicket puts the ticket id last; check the order at each
  // call, since both are plain strings.
  QCoro::Task<RivuPlanProposalStatus> discardTicketDraft(std::string draftId,
                                                         std::string organizationId,
                                                         std::string projectId) override;
  QCoro::Task<RivuTicketRunTransition> queueTicket(RivuTicketQueueRequest request) override;
  QCoro::Task<void> reorderTicket(RivuTicketReorder reorder) override;
  QCoro::Task<void> archiveTicket(RivuTicketArchiveRequest request) override;
  QCoro::Task<RivuTicket> updateTicketDetails(std::string idempotencyKey,
                                              std::string organizationId,
                                              RivuTicket ticket) override;
  QCoro::Task<RivuTicketRunControlTransition> controlTicketRun(
      RivuTicketRunControl control) override;
  QCoro::Task<RivuTicketMergeAuthorization> authorizeTicketMerge(
      RivuTicketMergeRequest request) override;
  QCoro::Task<bool> reconcileExternallyMergedTicketReview(
      RivuExternalMergeReconciliation reconciliation) override;
  QCoro::Task<void> reconcileStaleHostRuns(std::string hostId, std::string sessionId,
                                           std::string observedLastSeenAtIso8601) override;
  // resolveTicket falls back to this read when its identifier is neither a ticket number nor a key
  // such as "ABC-42".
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
  // Accepts a number ("42"), a key in either case ("abc-42") or a document id. An empty identifier
  // is refused, and a number or key that matches nothing gives std::nullopt.
  QCoro::Task<std::optional<RivuFoundationTicket>> resolveTicket(std::string identifier,
                                                                 std::string organizationId,
                                                                 std::string projectId) override;
  // To read the next page, pass back both cursor fields of the previous one; a request with just
  // one of them fails. The requested limit is brought into the range 1 to 50.
  QCoro::Task<RivuTicketRunPage> readTicketRunHistory(RivuTicketRunHistoryRequest request) override;
  // Delivers at most ten tickets, the most recently updated first, built from the project's board
  // cards rather than from its ticket documents.
  Stream<std::vector<RivuFoundationTicket>> observeRecentTickets(std::string organizationId,
                                                                 std::string projectId) override;
  // Both database reads return an untyped Value instead of a model, so checking which fields
  // exist, and of what type, is left to the caller.
  QCoro::Task<std::optional<Value>> readOrganizationDatabaseDocument(
      std::string organizationId, std::string relativePath) override;
  QCoro::Task<Value> listOrganizationDatabaseCollection(std::optional<std::string> cursorDocumentId,
                                                        std::string organizationId, int limit,
                                                        std::string relativePath) override;
  // std::nullopt means that the run document does not exist. Nothing is delivered while only
  // cached data is at hand, so a screen needs a state for "no answer yet" that differs from "no
  // such run".
  Stream<std::optional<RivuRun>> observeRun(std::string organizationId, std::string runId) override;
  QCoro::Task<std::optional<RivuRun>> readRun(std::string organizationId,
                                              std::string runId) override;
  Stream<RivuWorkspaceSettings> observeAccountWorkspaceSettings() override;
  QCoro::Task<RivuWorkspaceSettings> setAccountWorkspaceSettings(
      RivuAccountWorkspaceSettingsUpdate update) override;

  // ---- Sketch turns (see RivuFoundationSketches) ----
  static constexpr std::string_view kReserveSketchOperation =
      RivuFoundationSketches::kReserveSketchOperation;
  // Refers to the family's constant instead of repeating its text, so the two cannot drift apart
  // when the operation is renamed.
  static constexpr std::string_view kUpdateSketchOperation =
      RivuFoundationSketches::kUpdateSketchOperation;
  QCoro::Task<RivuSketch> reserveConversationSketch(RivuProjectConversationTurnLease lease,
                                                    std::string name) override;
  QCoro::Task<RivuSketch> updateConversationSketch(Value canvas, std::string expectedRevision,
                                                   RivuProjectConversationTurnLease lease) override;

 private:
  // The families are initialized in the order of these declarations, whatever order a
  // constructor's initializer list uses, and destroyed in reverse. If one family is ever given a
  // reference to another, the one it depends on has to be declared first. Holding them by value is
  // also why the header needs their full definitions.
  RivuFoundationAccounts m_accounts;
  RivuFoundationHosts m_hosts;
  RivuFoundationWorkPolicies m_workPolicies;
  RivuFoundationProjects m_projects;
  RivuFoundationRepositoryTokens m_repositoryTokens;
  RivuFoundationTickets m_tickets;
  RivuFoundationBoard m_board;
  RivuFoundationRuns m_runs;
  RivuFoundationRunControls m_runControls;
  RivuFoundationWorkspaceSettings m_workspaceSettings;
  RivuFoundationDatabase m_database;
  RivuFoundationSketches m_sketches;
};

}  // namespace trevix

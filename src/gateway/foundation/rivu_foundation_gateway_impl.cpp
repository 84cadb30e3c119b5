/*
 * Puts one gateway in front of a set of family objects that share a backend, a clock and a
 * telemetry sink. A call goes to the one family that owns its area, and that family's stream or
 * task is handed back untouched. The forwarding methods are not coroutines and hold no state,
 * checks or error handling, so validation, failures and stream sharing are decided in the
 * families. Construction is the one place where order matters, because the sketch family is built
 * from the host family.
 */
#include "gateway/foundation/rivu_foundation_gateway_impl.h"

#include <utility>

namespace trevix {

// The gateway shares ownership of the backend and telemetry, while the clock is passed on by
// reference and stays owned by the caller.
std::shared_ptr<RivuFoundationGatewayImpl> RivuFoundationGatewayImpl::create(
    std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry) {
  return std::make_shared<RivuFoundationGatewayImpl>(std::move(backend), clock,
                                                     std::move(telemetry));
}

// Members are built in the order the class declares them, whatever this list says, and two things
// rest on that. The sketch family receives m_hosts, which must already exist. It also takes the
// moved backend and telemetry pointers, while the other families copy them; a family declared
// after m_sketches would therefore be built with null pointers. A new family belongs before
// m_sketches, in the class as well as here.
RivuFoundationGatewayImpl::RivuFoundationGatewayImpl(std::shared_ptr<Backend> backend, Clock& clock,
                                                     std::shared_ptr<RivuReadTelemetry> telemetry)
    : m_accounts(backend, clock, telemetry),
      m_hosts(backend, clock, telemetry),
      m_workPolicies(backend, clock, telemetry),
      m_projects(backend, clock, telemetry),
      m_repositoryTokens(backend, clock, telemetry),
      m_tickets(backend, clock, telemetry),
      m_board(backend, clock, telemetry),
      m_runs(backend, clock, telemetry),
      m_runControls(backend, clock, telemetry),
      m_workspaceSettings(backend, clock, telemetry),
      m_database(backend, clock, telemetry),
      m_sketches(std::move(backend), clock, std::move(telemetry), m_hosts) {}

// Members are destroyed in reverse order of declaration, so m_sketches goes before the m_hosts it
// was built from.
RivuFoundationGatewayImpl::~RivuFoundationGatewayImpl() = default;

// Not part of the RivuFoundationGateway interface, so a caller needs this concrete type to ask for
// the account id.
std::string RivuFoundationGatewayImpl::currentAccountId() const {
  return m_accounts.currentAccountId();
}

Stream<std::vector<RivuOrganizationAccess>>
RivuFoundationGatewayImpl::observeAccessibleOrganizations() {
  return m_accounts.observeAccessibleOrganizations();
}

QCoro::Task<void> RivuFoundationGatewayImpl::updateAccountProfile(std::string displayName) {
  return m_accounts.updateAccountProfile(std::move(displayName));
}

QCoro::Task<void> RivuFoundationGatewayImpl::markProjectOpened(std::string projectId) {
  return m_accounts.markProjectOpened(std::move(projectId));
}

Stream<std::vector<RivuHostIdentity>> RivuFoundationGatewayImpl::observeCurrentAccountHosts() {
  return m_hosts.observeCurrentAccountHosts();
}

QCoro::Task<std::vector<RivuHostIdentity>> RivuFoundationGatewayImpl::readCurrentAccountHosts() {
  return m_hosts.readCurrentAccountHosts();
}

// The refresh reaches the open host and reachability streams because those were handed out by this
// same m_hosts object. Serving one of these calls from a second host family would leave its
// listeners on their old queries.
QCoro::Task<void> RivuFoundationGatewayImpl::refreshCurrentAccountHosts() {
  return m_hosts.refreshCurrentAccountHosts();
}

Stream<RivuHostReachabilityMap> RivuFoundationGatewayImpl::observeCurrentAccountHostReachability() {
  return m_hosts.observeCurrentAccountHostReachability();
}

Stream<RivuSurfaceActivityMap> RivuFoundationGatewayImpl::observeSurfacePresence() {
  return m_hosts.observeSurfacePresence();
}

Stream<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::observeOrganizationWorkPolicy(
    std::string organizationId) {
  return m_workPolicies.observeOrganizationWorkPolicy(std::move(organizationId));
}

QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::setOrganizationWorkPolicy(
    std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
    std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) {
  // Moving the two policies is a plain copy of enum values; the moves that save work are those of
  // the strings. The quick-fix policy stays optional all the way down, so the family can tell an
  // absent one from a chosen one.
  return m_workPolicies.setOrganizationWorkPolicy(
      std::move(idempotencyKey), std::move(organizationId), std::move(ticketMergePolicy),
      std::move(mainChatQuickFixMergePolicy));
}

// A resolution left at its defaults says accept, with review as both merge policies. A caller that
// passes on a refusal has to set the decision itself.
QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::resolveAutomaticMergeConsent(
    RivuAutomaticMergeConsentResolution resolution) {
  return m_workPolicies.resolveAutomaticMergeConsent(std::move(resolution));
}

Stream<std::vector<RivuFoundationProject>> RivuFoundationGatewayImpl::observeProjects(
    std::string organizationId) {
  return m_projects.observeProjects(std::move(organizationId));
}

Stream<std::vector<RivuRepository>> RivuFoundationGatewayImpl::observeRepositories(
    std::string organizationId) {
  return m_projects.observeRepositories(std::move(organizationId));
}

Stream<std::vector<RivuProjectDrawerRow>> RivuFoundationGatewayImpl::observeProjectDrawer() {
  return m_projects.observeProjectDrawer();
}

// Offered on the concrete type only: the interface has just the plain rows of
// observeProjectDrawer, without their origin.
Stream<RivuProjectDrawerListing> RivuFoundationGatewayImpl::observeProjectDrawerListing() {
  return m_projects.observeProjectDrawerListing();
}

QCoro::Task<RivuFoundationProject> RivuFoundationGatewayImpl::createProject(
    RivuProjectCreationRequest request) {
  return m_projects.createProject(std::move(request));
}

// Creating and attaching take the same request type, so the method called is what tells them
// apart. Creating reads the project name and ticket prefix, whereas attaching needs projectId, and
// an unused field simply stays an empty string.
QCoro::Task<RivuRepositoryProjectCreation> RivuFoundationGatewayImpl::createLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  return m_projects.createLocalRepositoryProject(std::move(request));
}

QCoro::Task<RivuRepositoryProjectCreation> RivuFoundationGatewayImpl::attachLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  return m_projects.attachLocalRepositoryProject(std::move(request));
}

QCoro::Task<void> RivuFoundationGatewayImpl::updateProjectSettings(std::string organizationId,
                                                                   RivuProject project) {
  return m_projects.updateProjectSettings(std::move(organizationId), std::move(project));
}

// This function returns as soon as it has the task, and its parameters die then, possibly before
// the work is done. That holds up because the project family takes its strings by value, so the
// moved text lives on in the task. Changing those parameters to references or views would leave a
// suspended task reading dead strings.
QCoro::Task<void> RivuFoundationGatewayImpl::updateProjectSourcePath(std::string organizationId,
                                                                     std::string projectId,
                                                                     std::string projectRootPath) {
  return m_projects.updateProjectSourcePath(std::move(organizationId), std::move(projectId),
                                            std::move(projectRootPath));
}

// Takes a project id but belongs to the ticket family, unlike the project commands around it.
QCoro::Task<void> RivuFoundationGatewayImpl::reconcileSurfaceProjections(std::string projectId) {
  return m_tickets.reconcileSurfaceProjections(std::move(projectId));
}

// Three strings in a row: swapping two of them still compiles, so the order of key, organization,
// project must match the family's by hand.
QCoro::Task<void> RivuFoundationGatewayImpl::archiveProject(std::string idempotencyKey,
                                                            std::string organizationId,
                                                            std::string projectId) {
  return m_projects.archiveProject(std::move(idempotencyKey), std::move(organizationId),
                                   std::move(projectId));
}

QCoro::Task<RivuGitHubInstallationToken> RivuFoundationGatewayImpl::mintGitHubInstallationToken(
    RivuGitHubInstallationTokenRequest request) {
  return m_repositoryTokens.mintGitHubInstallationToken(std::move(request));
}

QCoro::Task<RivuTicketDraft> RivuFoundationGatewayImpl::createTicketDraft(
    RivuTicketDraftRequest request) {
  return m_tickets.createTicketDraft(std::move(request));
}

QCoro::Task<RivuTicketDraft> RivuFoundationGatewayImpl::updateTicketDraft(RivuTicketDraft draft) {
  return m_tickets.updateTicketDraft(std::move(draft));
}

// An acceptance that sets no initial state asks for a planned ticket, and its edits start as an
// empty object.
QCoro::Task<RivuTicketAcceptance> RivuFoundationGatewayImpl::acceptTicketDraft(
    RivuTicketDraftAcceptance acceptance) {
  return m_tickets.acceptTicketDraft(std::move(acceptance));
}

// The draft id comes first here, ahead of organization and project, while readTicket puts its
// ticket id last.
QCoro::Task<RivuPlanProposalStatus> RivuFoundationGatewayImpl::discardTicketDraft(
    std::string draftId, std::string organizationId, std::string projectId) {
  return m_tickets.discardTicketDraft(std::move(draftId), std::move(organizationId),
                                      std::move(projectId));
}

QCoro::Task<RivuTicketRunTransition> RivuFoundationGatewayImpl::queueTicket(
    RivuTicketQueueRequest request) {
  return m_tickets.queueTicket(std::move(request));
}

QCoro::Task<void> RivuFoundationGatewayImpl::reorderTicket(RivuTicketReorder reorder) {
  return m_tickets.reorderTicket(std::move(reorder));
}

QCoro::Task<void> RivuFoundationGatewayImpl::archiveTicket(RivuTicketArchiveRequest request) {
  return m_tickets.archiveTicket(std::move(request));
}

QCoro::Task<RivuTicket> RivuFoundationGatewayImpl::updateTicketDetails(std::string idempotencyKey,
                                                                       std::string organizationId,
                                                                       RivuTicket ticket) {
  return m_tickets.updateTicketDetails(std::move(idempotencyKey), std::move(organizationId),
                                       std::move(ticket));
}

// The request's default action is pause, so a caller that wants another control has to name it.
QCoro::Task<RivuTicketRunControlTransition> RivuFoundationGatewayImpl::controlTicketRun(
    RivuTicketRunControl control) {
  return m_runControls.controlTicketRun(std::move(control));
}

QCoro::Task<RivuTicketMergeAuthorization> RivuFoundationGatewayImpl::authorizeTicketMerge(
    RivuTicketMergeRequest request) {
  return m_runControls.authorizeTicketMerge(std::move(request));
}

QCoro::Task<bool> RivuFoundationGatewayImpl::reconcileExternallyMergedTicketReview(
    RivuExternalMergeReconciliation reconciliation) {
  return m_runControls.reconcileExternallyMergedTicketReview(std::move(reconciliation));
}

QCoro::Task<void> RivuFoundationGatewayImpl::reconcileStaleHostRuns(
    std::string hostId, std::string sessionId, std::string observedLastSeenAtIso8601) {
  return m_runControls.reconcileStaleHostRuns(std::move(hostId), std::move(sessionId),
                                              std::move(observedLastSeenAtIso8601));
}

QCoro::Task<std::optional<RivuFoundationTicket>> RivuFoundationGatewayImpl::readTicket(
    std::string organizationId, std::string projectId, std::string ticketId) {
  return m_board.readTicket(std::move(organizationId), std::move(projectId), std::move(ticketId));
}

QCoro::Task<std::vector<RivuTicketBoardEntry>> RivuFoundationGatewayImpl::readTicketBoardEntries(
    std::string organizationId, std::string projectId, std::vector<std::string> ticketIds) {
  return m_board.readTicketBoardEntries(std::move(organizationId), std::move(projectId),
                                        std::move(ticketIds));
}

// The cursor leads the parameter list and may be absent, which is passed on as it is rather than
// turned into an empty string.
QCoro::Task<RivuTicketBoardWindow> RivuFoundationGatewayImpl::loadTicketBoardPage(
    std::optional<std::string> afterBoardOrder, std::string organizationId, std::string projectId,
    RivuTicketBoardSection section) {
  return m_board.loadTicketBoardPage(std::move(afterBoardOrder), std::move(organizationId),
                                     std::move(projectId), std::move(section));
}

Stream<RivuTicketBoardEvents> RivuFoundationGatewayImpl::observeTicketBoardEvents(
    std::string organizationId, std::string projectId) {
  return m_board.observeTicketBoardEvents(std::move(organizationId), std::move(projectId));
}

Stream<std::vector<RivuFoundationHostWork>> RivuFoundationGatewayImpl::observeHostWork(
    std::string organizationId, std::string projectId) {
  return m_board.observeHostWork(std::move(organizationId), std::move(projectId));
}

// Paging is left to the caller: nothing is remembered here between searches. The page's
// afterUpdatedAtIso8601 and afterTicketId go back together into the next request, with a limit of
// 20 unless it is set.
QCoro::Task<RivuTicketSearchPage> RivuFoundationGatewayImpl::searchTickets(
    RivuTicketSearchRequest request) {
  return m_board.searchTickets(std::move(request));
}

QCoro::Task<std::optional<RivuFoundationTicket>> RivuFoundationGatewayImpl::resolveTicket(
    std::string identifier, std::string organizationId, std::string projectId) {
  return m_board.resolveTicket(std::move(identifier), std::move(organizationId),
                               std::move(projectId));
}

// Run history comes from the run family, although the ticket reads on either side of it go to the
// board family.
QCoro::Task<RivuTicketRunPage> RivuFoundationGatewayImpl::readTicketRunHistory(
    RivuTicketRunHistoryRequest request) {
  return m_runs.readTicketRunHistory(std::move(request));
}

Stream<std::vector<RivuFoundationTicket>> RivuFoundationGatewayImpl::observeRecentTickets(
    std::string organizationId, std::string projectId) {
  return m_board.observeRecentTickets(std::move(organizationId), std::move(projectId));
}

QCoro::Task<std::optional<Value>> RivuFoundationGatewayImpl::readOrganizationDatabaseDocument(
    std::string organizationId, std::string relativePath) {
  return m_database.readOrganizationDatabaseDocument(std::move(organizationId),
                                                     std::move(relativePath));
}

// Without a cursor the listing starts at the first document; with one it goes on after that id.
// The limit of 1 to 100 is not checked here but left to the database family.
QCoro::Task<Value> RivuFoundationGatewayImpl::listOrganizationDatabaseCollection(
    std::optional<std::string> cursorDocumentId, std::string organizationId, int limit,
    std::string relativePath) {
  return m_database.listOrganizationDatabaseCollection(std::move(cursorDocumentId),
                                                       std::move(organizationId), std::move(limit),
                                                       std::move(relativePath));
}

Stream<std::optional<RivuRun>> RivuFoundationGatewayImpl::observeRun(std::string organizationId,
                                                                     std::string runId) {
  return m_runs.observeRun(std::move(organizationId), std::move(runId));
}

QCoro::Task<std::optional<RivuRun>> RivuFoundationGatewayImpl::readRun(std::string organizationId,
                                                                       std::string runId) {
  return m_runs.readRun(std::move(organizationId), std::move(runId));
}

Stream<RivuWorkspaceSettings> RivuFoundationGatewayImpl::observeAccountWorkspaceSettings() {
  return m_workspaceSettings.observeAccountWorkspaceSettings();
}

// The backend switches, the reserve permission and the notification preference have no absent
// state, so an update carries a value for them even when the caller meant to change something
// else. Start from the current settings, or the defaults (switches on, notifications per ticket)
// are what gets sent.
QCoro::Task<RivuWorkspaceSettings> RivuFoundationGatewayImpl::setAccountWorkspaceSettings(
    RivuAccountWorkspaceSettingsUpdate update) {
  return m_workspaceSettings.setAccountWorkspaceSettings(std::move(update));
}

QCoro::Task<RivuSketch> RivuFoundationGatewayImpl::reserveConversationSketch(
    RivuProjectConversationTurnLease lease, std::string name) {
  return m_sketches.reserveConversationSketch(std::move(lease), std::move(name));
}

// The lease comes last here but first in reserveConversationSketch. The expected revision is
// handed on unread, so deciding whether the canvas is stale falls to the sketch family.
QCoro::Task<RivuSketch> RivuFoundationGatewayImpl::updateConversationSketch(
    Value canvas, std::string expectedRevision, RivuProjectConversationTurnLease lease) {
  return m_sketches.updateConversationSketch(std::move(canvas), std::move(expectedRevision),
                                             std::move(lease));
}

}  // namespace trevix

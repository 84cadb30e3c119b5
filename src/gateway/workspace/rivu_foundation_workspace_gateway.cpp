/*
 * Offers the whole workspace as one object and passes most calls on to the family that does the
 * work: projects, tickets, runs, settings, host presence, sketches, conversations, proposals or
 * attachments. create() builds the object first and the families second, because they call back
 * into it through weak references. The gateway itself keeps the signed-in account, and a change of
 * account, noticed on the next reconciling call, runs the registered resets. It also works out
 * which project a conversation id belongs to, from the id and from what the project and ticket
 * families have recorded. After dispose() the resolvers built on liveWorkspace() throw
 * "cancelled".
 */
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"

#include "backend/api/backend.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_screen_conversation_ids.h"
#include "gateway/workspace/rivu_workspace_conversations.h"
#include "gateway/workspace/rivu_workspace_host_presence.h"
#include "gateway/workspace/rivu_workspace_projects.h"
#include "gateway/workspace/rivu_workspace_proposals.h"
#include "gateway/workspace/rivu_workspace_runs.h"
#include "gateway/workspace/rivu_workspace_settings.h"
#include "gateway/workspace/rivu_workspace_tickets.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

using WeakWorkspace = std::weak_ptr<RivuFoundationWorkspaceGateway>;

// The one error for a callback that comes too late, whether the gateway was destroyed or just
// disposed; callers can tell it by the code "cancelled".
Error workspaceClosed() {
  return Error("cancelled", "The workspace gateway was closed.");
}

// The gateway behind a resolver, while it is neither gone nor disposed.
std::shared_ptr<RivuFoundationWorkspaceGateway> liveWorkspace(const WeakWorkspace& weak) {
  // The strong reference returned keeps the gateway alive for the caller's expression. Being
  // disposed counts as being gone, even while somebody still holds the object.
  std::shared_ptr<RivuFoundationWorkspaceGateway> self = weak.lock();
  if (!self || self->isDisposed()) throw workspaceClosed();
  return self;
}

}  // namespace

// Construction takes two steps because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object. Families made in the constructor would receive callbacks that never find the
// gateway.
std::shared_ptr<RivuFoundationWorkspaceGateway> RivuFoundationWorkspaceGateway::create(
    RivuGatewayServices services, std::shared_ptr<RivuProjectConversationGatewayImpl> conversations,
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock) {
  auto gateway = std::shared_ptr<RivuFoundationWorkspaceGateway>(
      new RivuFoundationWorkspaceGateway(std::move(services), std::move(foundation), clock));
  gateway->createFamilies(std::move(conversations));
  return gateway;
}

RivuFoundationWorkspaceGateway::RivuFoundationWorkspaceGateway(
    RivuGatewayServices services, std::shared_ptr<RivuFoundationGatewayImpl> foundation,
    Clock& clock)
    : RivuGatewayImpl(std::move(services)), m_foundation(std::move(foundation)), m_clock(clock) {}

RivuFoundationWorkspaceGateway::~RivuFoundationWorkspaceGateway() = default;

// Builds the families and wires them to each other through the gateway: a family that needs
// another one's answer gets a callback, not a pointer to that family. No callback may be called
// before this function has finished, since the family it leads to may not exist yet.
void RivuFoundationWorkspaceGateway::createFamilies(
    std::shared_ptr<RivuProjectConversationGatewayImpl> conversations) {
  // Weak on purpose: the gateway owns the families and they own these callbacks, so a strong
  // pointer inside one would form a cycle and nothing would ever be freed.
  const WeakWorkspace weak = weak_from_this();
  m_projects = RivuWorkspaceProjects::create(m_foundation, m_clock, accountReconciler());
  m_tickets = RivuWorkspaceTickets::create(m_foundation, m_clock, projectOrganizationResolver(),
                                           accountReconciler());
  m_runs = RivuWorkspaceRuns::create(m_foundation, m_clock, projectOrganizationResolver(),
                                     accountReconciler());
  m_settings =
      RivuWorkspaceSettingsFamily::create(m_foundation, m_clock, primaryOrganizationResolver());
  m_hostPresence = std::make_shared<RivuWorkspaceHostPresence>(m_foundation, m_clock);
  // Takes a copy of the conversations pointer, so it must come before the conversation family
  // below, which moves that pointer away. In the opposite order the sketches would receive a null
  // pointer.
  m_sketches =
      RivuWorkspaceSketches::create({.backend = backend(),
                                     .auth = auth(),
                                     .conversations = conversations,
                                     .organizationIdForProject = projectOrganizationResolver(),
                                     .reconcileAccount = accountReconciler()});
  m_conversations = RivuWorkspaceConversations::create(
      {.backend = backend(),
       .telemetry = telemetry(),
       .conversations = std::move(conversations),
       .projectIdForConversation = conversationProjectResolver(),
       .organizationIdForProject = projectOrganizationResolver(),
       .pendingSketchSave = [weak](const std::string& projectId,
                                   const std::string& sketchId) -> std::optional<Future<void>> {
         // Lets the conversation family ask for a sketch write still under way. With the gateway
         // gone the answer is "none" instead of an error, unlike the resolvers that go through
         // liveWorkspace().
         std::shared_ptr<RivuFoundationWorkspaceGateway> self = weak.lock();
         if (!self) return std::nullopt;
         return self->m_sketches->pendingSketchWrite(projectId, sketchId);
       }},
      m_clock);
  m_proposals = RivuWorkspaceProposals::create(
      {.gateway = services(),
       .foundation = m_foundation,
       .projectIdForConversation = conversationProjectResolver(),
       .recordedOrganization = [weak](const std::string& projectId) -> std::optional<std::string> {
         // Asks for the organization already on record, with an immediate answer. The resolver
         // below returns a task instead and throws once the gateway is closed.
         std::shared_ptr<RivuFoundationWorkspaceGateway> self = weak.lock();
         if (!self) return std::nullopt;
         return self->m_projects->recordedOrganization(projectId);
       },
       .organizationIdForProject = projectOrganizationResolver(),
       .reconcileAccount = accountReconciler()},
      m_clock);
  // Gets the address of the clock, not a copy, so the clock must remain valid for as long as
  // uploads can run.
  m_attachments = std::make_shared<const RivuAttachmentUpload>(RivuAttachmentUpload::Services{
      .authentication = backend()->services().authentication,
      .storage = backend()->services().storage,
      .clock = &m_clock,
      .organizationIdForProject = projectOrganizationResolver(),
      .isSketchDeleted = [weak](std::string projectId, std::string sketchId) -> QCoro::Task<bool> {
        // Leads through the gateway to the sketch family, so the upload code needs no link of its
        // own to it. A closed gateway makes this throw "cancelled" and not answer false, which
        // would read as "the sketch still exists".
        return liveWorkspace(weak)->isSketchDeleted(std::move(projectId), std::move(sketchId));
      },
      .log =
          [log = services().log](const std::string& line) {
            // The callback holds its own copy of the log handle, which may be null; lines are then
            // dropped.
            if (log) log->write(line);
          }});
  // The resets live in the gateway, which owns the families for its whole life.
  addAccountStateReset([this] { m_projects->resetForAccount(); });
  // Resets run in the order they are added here, so the projects are cleared first and the
  // proposals last.
  addAccountStateReset([this] { m_tickets->resetForAccount(); });
  addAccountStateReset([this] { m_runs->resetForAccount(); });
  addAccountStateReset([this] { m_settings->resetForAccount(); });
  addAccountStateReset([this] { m_proposals->resetForAccount(); });
}

// Shuts the families down in the reverse of the order in which they were made, so those that ask
// others go first: proposals look up projects, and conversations look up sketch writes. The base
// class follows when the families are done.
void RivuFoundationWorkspaceGateway::dispose() {
  m_proposals->dispose();
  m_conversations->dispose();
  m_sketches->dispose();
  m_tickets->dispose();
  m_projects->dispose();
  RivuGatewayImpl::dispose();
}

// ---- The account

std::string RivuFoundationWorkspaceGateway::reconcileWorkspaceAccount() {
  // The account is compared on demand, so state of the previous account can remain until the next
  // call gets here. Code that reads per-account state must therefore call this first. Going from
  // a1 to a2, the first call runs the resets before it returns, and the second finds a2 recorded
  // and returns at once.
  std::string account = signedInAccount();
  if (account == m_account) return account;
  // Recorded before the resets run: a reset that leads back here then finds the account unchanged
  // and returns, where it would otherwise start the resets again without end.
  m_account = account;
  // A reset must not add another one, because growing the vector would invalidate this loop's
  // iterators. If a reset throws, the later ones are skipped, and the next call does not run them,
  // since the account is already recorded.
  for (const std::function<void()>& reset : m_accountStateResets) reset();
  return account;
}

// Adding does not run the reset; it first runs at the next change of account. There is no way to
// take one out again, so whatever it captures must live as long as the gateway can reconcile.
void RivuFoundationWorkspaceGateway::addAccountStateReset(std::function<void()> reset) {
  m_accountStateResets.push_back(std::move(reset));
}

// Unlike the resolvers below, this one does not throw when the gateway is gone but returns an
// empty string. It does not look at isDisposed() either, so a disposed gateway that is still held
// goes on reconciling.
RivuWorkspaceAccountReconciler RivuFoundationWorkspaceGateway::accountReconciler() {
  return [weak = weak_from_this()]() -> std::string {
    std::shared_ptr<RivuFoundationWorkspaceGateway> self = weak.lock();
    return self ? self->reconcileWorkspaceAccount() : std::string();
  };
}

RivuProjectOrganizationResolver RivuFoundationWorkspaceGateway::projectOrganizationResolver() {
  // The lambda is not a coroutine, so "cancelled" is thrown by the call itself and not when the
  // task is awaited. The strong reference lasts until the task has been handed back, not until it
  // finishes.
  return [weak = weak_from_this()](std::string projectId) -> QCoro::Task<std::string> {
    return liveWorkspace(weak)->organizationIdForProject(std::move(projectId));
  };
}

RivuPrimaryOrganizationResolver RivuFoundationWorkspaceGateway::primaryOrganizationResolver() {
  // Fails in the same way as the project resolver: a closed gateway throws at the call, before
  // there is a task to await.
  return [weak = weak_from_this()]() -> QCoro::Task<std::string> {
    return liveWorkspace(weak)->primaryOrganizationId();
  };
}

RivuConversationProjectResolver RivuFoundationWorkspaceGateway::conversationProjectResolver() {
  // Answers at once, without a task. Besides "cancelled" it passes on the PlatformStateError of
  // projectIdForConversation() when no project can be found for the id.
  return [weak = weak_from_this()](std::string conversationId) -> std::string {
    return liveWorkspace(weak)->projectIdForConversation(std::move(conversationId));
  };
}

void RivuFoundationWorkspaceGateway::targetProject(RivuFoundationProject project) {
  m_projects->targetProject(std::move(project));
}

void RivuFoundationWorkspaceGateway::acceptLinkedProject(RivuFoundationProject project) {
  m_projects->acceptLinkedProject(std::move(project));
}

// The end point of projectOrganizationResolver(): a ticket, run, sketch, conversation, proposal or
// upload that needs a project's organization arrives here and goes on to the project family. Like
// the other forwarding methods it is not a coroutine, but returns the family's own task.
QCoro::Task<std::string> RivuFoundationWorkspaceGateway::organizationIdForProject(
    std::string projectId) {
  return m_projects->organizationIdForProject(std::move(projectId));
}

QCoro::Task<std::string> RivuFoundationWorkspaceGateway::defaultOrganizationId() {
  return m_projects->defaultOrganizationId();
}

// The settings family arrives here through primaryOrganizationResolver().
QCoro::Task<std::string> RivuFoundationWorkspaceGateway::primaryOrganizationId() {
  return m_projects->primaryOrganizationId();
}

std::map<std::string, std::string> RivuFoundationWorkspaceGateway::projectIdByTicketId() {
  // Reconciled first, so that after a change of account the map is not the one recorded for the
  // previous account.
  reconcileWorkspaceAccount();
  return m_tickets->ticketProjects();
}

// ---- Screen conversation identifiers

std::string RivuFoundationWorkspaceGateway::projectIdForConversation(std::string conversationId) {
  // Tries the sources from the most to the least certain: the project named in the id, the project
  // on record for its ticket, the targeted project, the id itself as a project id, and last the
  // sole known project. The first hit wins. Trimming lets " p1 " match project p1.
  const std::string trimmed = text::trim(conversationId);
  // Must come before the lookups below, which read recorded tickets and projects; otherwise an id
  // could resolve to a project of the previous account.
  reconcileWorkspaceAccount();
  using Ids = RivuScreenConversationIds;
  // An id that carries its project needs no lookup, so it resolves even when no project is known
  // yet.
  if (std::optional<std::string> carried = Ids::projectIdIn(trimmed)) return *carried;
  if (const std::optional<std::string> ticketId = Ids::roleTicketIdOf(trimmed)) {
    // The recorded project goes before the targeted one: a ticket on record under p1 answers p1
    // even while p2 is targeted.
    if (std::optional<std::string> recorded = m_tickets->recordedProject(*ticketId)) {
      return *recorded;
    }
    // This fallback applies just to ids with a role ticket in them. For other ids the targeted
    // project is not consulted.
    if (const std::optional<std::string>& targeted = m_projects->targetedProjectId()) {
      return *targeted;
    }
  }
  // A conversation id may be a bare project id. It is accepted only if the project is known, so an
  // arbitrary string is not returned as a project.
  if (m_projects->isKnownProject(trimmed)) return trimmed;
  // With several projects known there is no sole one, and failing below is better than choosing
  // one of them for the caller.
  if (std::optional<std::string> sole = m_projects->soleKnownProjectId()) return *sole;
  // Quotes the id as it was passed in, before trimming.
  throw PlatformStateError("Conversation " + conversationId + " has no project identity.");
}

std::optional<std::string> RivuFoundationWorkspaceGateway::ticketIdForConversation(
    std::string conversationId) {
  // Worked out from the id alone, as are the three answers that follow. No recorded state is read,
  // so there is no account to reconcile.
  return RivuScreenConversationIds::ticketIdOf(conversationId);
}

std::optional<std::string> RivuFoundationWorkspaceGateway::sketchIdForConversation(
    std::string conversationId) {
  return RivuScreenConversationIds::sketchIdOf(conversationId);
}

std::string RivuFoundationWorkspaceGateway::transportConversationId(std::string conversationId) {
  return RivuScreenConversationIds::transportConversationIdOf(conversationId);
}

std::string RivuFoundationWorkspaceGateway::feedScopeForConversation(std::string conversationId) {
  return RivuScreenConversationIds::feedScopeOf(conversationId);
}

// ---- Local host hooks

void RivuFoundationWorkspaceGateway::connectLocalConversationIngress(
    RivuLocalConversationHooks hooks) {
  m_conversations->connectLocalConversationIngress(std::move(hooks));
}

void RivuFoundationWorkspaceGateway::notifyConversationCleared(std::string conversationId) {
  m_conversations->notifyConversationCleared(std::move(conversationId));
}

void RivuFoundationWorkspaceGateway::setLocalRepositoryAttachmentChanged(
    RivuRepositoryAttachmentChanged hook) {
  // Holds one hook at a time: a new one replaces the old, and an empty one switches the
  // notification off.
  m_repositoryAttachmentChanged = std::move(hook);
}

void RivuFoundationWorkspaceGateway::notifyLocalRepositoryAttachmentChanged(
    std::string organizationId, std::string repositoryId) {
  // Without a hook the notification is dropped, not kept for a hook set later.
  if (m_repositoryAttachmentChanged) {
    m_repositoryAttachmentChanged(std::move(organizationId), std::move(repositoryId));
  }
}

// ---- Projects

Stream<std::vector<RivuProject>> RivuFoundationWorkspaceGateway::observeProjects() {
  // No account check here: the project family was given accountReconciler() when it was made and
  // can reconcile for itself.
  return m_projects->observeProjects();
}

Stream<RivuProjectList> RivuFoundationWorkspaceGateway::observeProjectList() {
  return m_projects->observeProjectList();
}

Stream<std::optional<RivuProject>> RivuFoundationWorkspaceGateway::observeProject(
    std::string projectId) {
  return m_projects->observeProject(std::move(projectId));
}

Stream<std::vector<RivuProjectDrawerRow>> RivuFoundationWorkspaceGateway::observeProjectDrawer() {
  return m_projects->observeProjectDrawer();
}

Stream<RivuSurfaceActivityMap> RivuFoundationWorkspaceGateway::observeSurfacePresence() {
  return m_projects->observeSurfacePresence();
}

RivuProject RivuFoundationWorkspaceGateway::workspaceProject(
    const RivuFoundationProject& project, const std::optional<RivuRepository>& repository,
    const std::optional<std::string>& sourceLabel) {
  // Called on the class and not on m_projects, so the result depends on the three arguments and
  // not on this gateway's projects.
  return RivuWorkspaceProjects::workspaceProject(project, repository, sourceLabel);
}

std::optional<RivuFoundationProject> RivuFoundationWorkspaceGateway::foundationProjectFor(
    const RivuProject& project) {
  return m_projects->foundationProjectFor(project);
}

QCoro::Task<RivuProject> RivuFoundationWorkspaceGateway::updateProject(RivuProject project) {
  return m_projects->updateProject(std::move(project));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::deleteProject(RivuProject project) {
  return m_projects->deleteProject(std::move(project));
}

// ---- Tickets and the ticket board

QCoro::Task<std::optional<RivuTicket>> RivuFoundationWorkspaceGateway::readTicket(
    std::string projectId, std::string ticketId) {
  return m_tickets->readTicket(std::move(projectId), std::move(ticketId));
}

QCoro::Task<RivuTicket> RivuFoundationWorkspaceGateway::updateTicketDetails(RivuTicket ticket) {
  return m_tickets->updateTicketDetails(std::move(ticket));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::queueTicket(
    RivuTicket ticket, std::optional<std::string> /*initialManagerMessage*/,
    bool startImmediately) {
  // The initial manager message is not passed on, so the outcome is the same with or without one.
  return m_tickets->queueTicket(std::move(ticket), startImmediately);
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::deleteTicket(RivuTicket ticket) {
  return m_tickets->deleteTicket(std::move(ticket));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::reorderTicket(RivuWorkspaceTicketMove move) {
  return m_tickets->reorderTicket(std::move(move));
}

Stream<RivuTicketBoardEvents> RivuFoundationWorkspaceGateway::observeTicketBoardEvents(
    std::string projectId) {
  return m_tickets->observeTicketBoardEvents(std::move(projectId));
}

QCoro::Task<std::vector<RivuTicketBoardEntry>>
RivuFoundationWorkspaceGateway::readTicketBoardEntries(std::string projectId,
                                                       std::vector<std::string> ticketIds) {
  return m_tickets->readTicketBoardEntries(std::move(projectId), std::move(ticketIds));
}

QCoro::Task<RivuTicketBoardWindow> RivuFoundationWorkspaceGateway::loadTicketBoardSectionPage(
    std::optional<std::string> afterBoardOrder, int /*pageLimit*/, std::string projectId,
    RivuTicketBoardSection section) {
  // The page limit is not passed on; the size of a window is up to the ticket family.
  return m_tickets->loadTicketBoardSectionPage(std::move(afterBoardOrder), std::move(projectId),
                                               section);
}

// ---- Runs, settings and host presence

Stream<std::vector<RivuJob>> RivuFoundationWorkspaceGateway::observeJobs(std::string projectId) {
  // The run family holds the organization resolver and the reconciler, so the project id is all it
  // needs from here.
  return m_runs->observeJobs(std::move(projectId));
}

QCoro::Task<RivuJob> RivuFoundationWorkspaceGateway::readWorkspaceJob(RivuJob job) {
  return m_runs->readWorkspaceJob(std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::controlWorkspaceRun(RivuRunControlAction action,
                                                                      RivuJob job) {
  return m_runs->controlWorkspaceRun(action, std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::cancelJob(RivuJob job) {
  return m_runs->cancelJob(std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::removeQueuedTicket(RivuJob job) {
  return m_runs->removeQueuedTicket(std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::authorizeWorkspaceTicketMerge(RivuJob job,
                                                                                RivuTicket ticket) {
  return m_runs->authorizeWorkspaceTicketMerge(std::move(job), std::move(ticket));
}

Stream<RivuWorkspaceSettings> RivuFoundationWorkspaceGateway::observeWorkspaceSettings() {
  // Settings calls name no project, which is why this family was given the primary organization's
  // resolver instead of the per-project one.
  return m_settings->observeWorkspaceSettings();
}

QCoro::Task<RivuWorkspaceSettings> RivuFoundationWorkspaceGateway::updateWorkspaceSettings(
    RivuWorkspaceSettingsUpdate update) {
  return m_settings->updateWorkspaceSettings(std::move(update));
}

QCoro::Task<RivuWorkspaceSettings> RivuFoundationWorkspaceGateway::updateTicketWorkTier(
    std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) {
  return m_settings->updateTicketWorkTier(std::move(assignment), std::move(backend),
                                          std::move(tier));
}

Stream<std::vector<RivuModelOption>> RivuFoundationWorkspaceGateway::observeModelCatalog() {
  return m_settings->observeModelCatalog();
}

Stream<std::optional<RivuHostPresence>> RivuFoundationWorkspaceGateway::observeHostPresence() {
  // This family was made from the foundation and the clock alone, so it has no callback into the
  // gateway.
  return m_hostPresence->observeHostPresence();
}

// ---- Conversation views and commands

Stream<std::optional<RivuConversation>> RivuFoundationWorkspaceGateway::observeConversation(
    std::string conversationId) {
  // The conversation family can turn the id into a project through conversationProjectResolver(),
  // which leads back to projectIdForConversation() here.
  return m_conversations->observeConversation(std::move(conversationId));
}

QCoro::Task<std::optional<RivuConversation>> RivuFoundationWorkspaceGateway::readConversation(
    std::string conversationId) {
  return m_conversations->readConversation(std::move(conversationId));
}

Stream<RivuConversationFeedPage> RivuFoundationWorkspaceGateway::observeLatestFeedPage(
    std::string conversationId, int /*pageLimit*/) {
  // The page limit is dropped here and in the older page below, so callers must not count on a
  // page having the size they asked for.
  return m_conversations->observeLatestFeedPage(std::move(conversationId));
}

Stream<RivuConversationFeedPage> RivuFoundationWorkspaceGateway::observeOlderFeedPage(
    std::string conversationId, RivuConversationFeedCursor cursor, int /*pageLimit*/) {
  return m_conversations->observeOlderFeedPage(std::move(conversationId), std::move(cursor));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::sendUserMessage(
    std::string body, std::string conversationId, std::string projectId,
    RivuSendUserMessageOptions options) {
  // The project id comes from the caller here, so sending does not have to derive it from the
  // conversation id.
  return m_conversations->sendUserMessage(std::move(body), std::move(conversationId),
                                          std::move(projectId), std::move(options));
}

QCoro::Task<RivuConversationControl> RivuFoundationWorkspaceGateway::controlConversationExecution(
    RivuWorkspaceConversationControl control) {
  return m_conversations->controlConversationExecution(std::move(control));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::cancelConversationResponse(
    std::string conversationId, std::string projectId) {
  return m_conversations->cancelConversationResponse(std::move(conversationId),
                                                     std::move(projectId));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::clearConversation(std::string conversationId,
                                                                    std::string projectId) {
  return m_conversations->clearConversation(std::move(conversationId), std::move(projectId));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::updateConversationSettings(
    RivuWorkspaceConversationSettings settings) {
  return m_conversations->updateConversationSettings(std::move(settings));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::updateManagerConversationSettingsAcrossProjects(
    RivuManagerConversationSettings settings) {
  return m_conversations->updateManagerConversationSettingsAcrossProjects(std::move(settings));
}

// ---- Plan proposals

std::shared_ptr<RivuProposalActionOutbox> RivuFoundationWorkspaceGateway::proposalActions() {
  // Hands out shared ownership, so a caller can still hold the outbox after this gateway has been
  // disposed.
  return m_proposals->proposalActions();
}

std::optional<RivuProposalAction> RivuFoundationWorkspaceGateway::proposalActionFor(
    RivuPlanProposal proposal) {
  return m_proposals->proposalActionFor(std::move(proposal));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::submitProposalAction(
    RivuPlanProposal proposal, std::optional<RivuPlanProposalApprovalMode> approvalMode) {
  return m_proposals->submitProposalAction(std::move(proposal), approvalMode);
}

void RivuFoundationWorkspaceGateway::acknowledgeProposalAction(RivuPlanProposal proposal) {
  m_proposals->acknowledgeProposalAction(std::move(proposal));
}

QCoro::Task<RivuPlanProposal> RivuFoundationWorkspaceGateway::updatePlanProposal(
    RivuPlanProposal proposal) {
  return m_proposals->updatePlanProposal(std::move(proposal));
}

// ---- Sketches

Stream<std::vector<RivuSketch>> RivuFoundationWorkspaceGateway::observeSketches(
    std::string projectId) {
  return m_sketches->observeSketches(std::move(projectId));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::saveSketch(RivuSketch sketch) {
  return m_sketches->saveSketch(std::move(sketch));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::deleteSketch(RivuSketch sketch) {
  return m_sketches->deleteSketch(std::move(sketch));
}

QCoro::Task<RivuAttachment> RivuFoundationWorkspaceGateway::uploadAttachment(
    RivuAttachmentUploadRequest request) {
  // Before this gateway's part ends, the upload can come back through its callbacks: for the
  // project's organization, and to isSketchDeleted() for the sketch it belongs to.
  return m_attachments->uploadAttachment(std::move(request));
}

QCoro::Task<bool> RivuFoundationWorkspaceGateway::isSketchDeleted(std::string projectId,
                                                                  std::string sketchId) {
  // Also serves the upload callback made in createFamilies(), so a change in what counts as
  // deleted affects uploads as well.
  return m_sketches->isSketchDeleted(std::move(projectId), std::move(sketchId));
}

QCoro::Task<RivuWorkspaceSketches::SketchConversation>
RivuFoundationWorkspaceGateway::resolveSketchConversation(std::string projectId,
                                                          std::string sketchId) {
  // Both ids are needed, as a sketch is addressed within its project.
  return m_sketches->resolveSketchConversation(std::move(projectId), std::move(sketchId));
}

}  // namespace trevix

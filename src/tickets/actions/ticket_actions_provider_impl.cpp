/*
 * Forwards the calls on the ticket board to the core and to the helpers built over it for binding,
 * commands, edits and proposal predictions, and sets the order in which these start and end. Reads
 * are answered from the core's collection managers and section windows, while work that changes
 * the board goes to the helper concerned, whose task is handed straight back to the caller.
 * create() has to set the owner before the proposals start. dispose() ends the binding generation,
 * so that reads still under way drop their results.
 */
#include "tickets/actions/ticket_actions_provider_impl.h"

#include <utility>

namespace trevix {

std::shared_ptr<TicketActionsProviderImpl> TicketActionsProviderImpl::create(
    Dependencies dependencies) {
  // The constructor is private, so std::make_shared cannot reach it; the object is made with new
  // and given to its shared_ptr at once.
  std::shared_ptr<TicketActionsProviderImpl> provider(
      new TicketActionsProviderImpl(std::move(dependencies)));
  // This cannot move into the constructor, because no shared_ptr to the provider exists while that
  // runs. The proposals start afterwards, when weak references made through the core have an owner
  // to lock.
  provider->m_core.setOwner(provider);
  provider->m_proposals.start();
  return provider;
}

// Members are built in the order the class declares them, whatever the order of this list. The
// edits take the commands and the commands take the binding, so each must stay declared after what
// it uses.
TicketActionsProviderImpl::TicketActionsProviderImpl(Dependencies dependencies)
    : m_core(std::move(dependencies), *this),
      m_binding(m_core),
      m_commands(m_core, m_binding),
      m_edits(m_core, m_commands),
      m_proposals(m_core) {}

TicketActionsProviderImpl::~TicketActionsProviderImpl() {
  // By now the last shared_ptr is gone, so weak references to the provider no longer lock, and a
  // callback that arrives through one ends without reaching the members.
  dispose();
}

// Policy: the synchronizer stops first, then the outbox's predictions complete, the binding's
// generation ends, the subscriptions go, and the managers last.
void TicketActionsProviderImpl::dispose() {
  // Lets the destructor follow an explicit dispose() without taking the parts down twice.
  if (m_core.isDisposed()) return;
  m_binding.disposeSynchronizer();
  // From here a nested dispose() returns at the check above, and loadMoreSection() and
  // resumeLoading() return before they touch a window.
  m_core.markDisposed();
  m_proposals.stop();
  // A page read still waiting on the gateway compares the generation it stored with this new one,
  // and drops its page when they differ.
  m_core.nextGeneration();
  m_binding.cancelSubscriptions();
  m_core.disposeManagers();
  // The call is qualified because a plain dispose() would enter this override again, stop at the
  // check on top and leave the base undisposed.
  Listenable::dispose();
}

// ---- The shell's view of the board ----

QCoro::Task<void> TicketActionsProviderImpl::bindProject(std::string projectId) {
  // Not a coroutine itself: the arguments are moved into the binding's task and that task is
  // returned, so no second frame stands between the caller and the work. The other forwarding
  // methods do the same.
  return m_binding.bindProject(std::move(projectId));
}

void TicketActionsProviderImpl::warmFromCache(const Value& cache, std::string projectId) {
  hydrateCache(cache, projectId);
}

std::vector<RivuJob> TicketActionsProviderImpl::selectedProjectJobs() const {
  return state().selectedProjectJobs();
}

// A project without a manager gives an empty list, which the caller cannot tell from a project
// that has no jobs.
std::vector<RivuJob> TicketActionsProviderImpl::jobsFor(std::string projectId) const {
  const auto manager = m_core.existingManager(projectId);
  return manager ? manager->value().selectedProjectJobs() : std::vector<RivuJob>{};
}

std::vector<RivuTicket> TicketActionsProviderImpl::ticketsFor(std::string projectId) const {
  const auto manager = m_core.existingManager(projectId);
  return manager ? manager->value().tickets() : std::vector<RivuTicket>{};
}

bool TicketActionsProviderImpl::hasActiveWorkFor(std::string projectId) const {
  const auto manager = m_core.existingManager(projectId);
  return manager && manager->value().hasActiveWork();
}

std::vector<RivuTicket> TicketActionsProviderImpl::tickets() const {
  return state().tickets();
}

std::vector<RivuReviewItem> TicketActionsProviderImpl::reviewItems() const {
  return state().reviewItems();
}

std::optional<RivuTicket> TicketActionsProviderImpl::ticketById(std::string ticketId) const {
  return m_core.ticketById(ticketId);
}

bool TicketActionsProviderImpl::isChangingProvider(std::string ticketId) const {
  return m_edits.isChangingProvider(ticketId);
}

QCoro::Task<void> TicketActionsProviderImpl::cancelActiveJob() {
  return m_commands.cancelActiveJob();
}

QCoro::Task<void> TicketActionsProviderImpl::resumeActiveJob() {
  return m_commands.resumeActiveJob();
}

std::optional<TicketEdit> TicketActionsProviderImpl::ticketUnderEdit() const {
  return m_edits.ticketUnderEdit();
}

bool TicketActionsProviderImpl::isApplyingTicketEdits(std::string ticketId) const {
  return m_edits.isApplyingTicketEdits(ticketId);
}

QCoro::Task<void> TicketActionsProviderImpl::applyTicketEdits(RivuTicket ticket) {
  return m_edits.applyTicketEdits(std::move(ticket));
}

QCoro::Task<void> TicketActionsProviderImpl::retryTicketEdits() {
  return m_edits.retryTicketEdits();
}

// ---- Containers, binding and paging ----

TicketCollectionState TicketActionsProviderImpl::collectionFor(const std::string& projectId) const {
  // managerFor() is relied on to give a manager, where jobsFor() and ticketsFor() ask
  // existingManager() and fall back to an empty list.
  return m_core.managerFor(projectId)->value();
}

// The reference points into the project's windows and does not keep them alive. Code that suspends
// while using it should hold the shared_ptr from windowsFor() too, as loadSectionPages() does.
TicketBoardSectionWindow& TicketActionsProviderImpl::sectionWindow(
    const std::string& projectId, RivuTicketBoardSection section) const {
  return m_core.windowsFor(projectId)->windowFor(section);
}

TicketBoardSyncState TicketActionsProviderImpl::synchronizationFor(
    const std::string& projectId) const {
  return m_core.windowsFor(projectId)->synchronization();
}

QCoro::Task<std::optional<RivuTicket>> TicketActionsProviderImpl::readTicket(RivuTicket ticket) {
  // The coroutine's frame holds its own reference to the gateway and its own copy of the ticket,
  // so the read can finish even if the provider goes away meanwhile; no member is used after the
  // wait.
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  co_return co_await gateway->readTicket(ticket.projectId, ticket.id);
}

void TicketActionsProviderImpl::hydrateCache(const Value& cache, const std::string& projectId) {
  m_binding.hydrateCache(cache, projectId);
}

QCoro::Task<void> TicketActionsProviderImpl::resumeLoading() {
  return m_binding.resumeLoading();
}

QCoro::Task<void> TicketActionsProviderImpl::loadMoreSection(std::string projectId,
                                                             RivuTicketBoardSection section) {
  return m_binding.loadMoreSection(std::move(projectId), section);
}

// ---- Commands ----

QCoro::Task<void> TicketActionsProviderImpl::queueTicket(RivuTicket ticket,
                                                         BeforeCommit beforeCommit) {
  return m_commands.queueTicket(std::move(ticket), std::move(beforeCommit));
}

// Takes the same path as queueTicket(), so a change to that command changes both.
QCoro::Task<void> TicketActionsProviderImpl::addPlannedTicketToQueue(RivuTicket ticket,
                                                                     BeforeCommit beforeCommit) {
  return m_commands.queueTicket(std::move(ticket), std::move(beforeCommit));
}

QCoro::Task<void> TicketActionsProviderImpl::startPlannedTicket(RivuTicket ticket,
                                                                BeforeCommit beforeCommit) {
  return m_commands.startPlannedTicket(std::move(ticket), std::move(beforeCommit));
}

// Runs the same command as startPlannedTicket(), which therefore has to handle a ticket that is
// already queued as well as a planned one.
QCoro::Task<void> TicketActionsProviderImpl::startQueuedJobNow(RivuTicket ticket,
                                                               BeforeCommit beforeCommit) {
  return m_commands.startPlannedTicket(std::move(ticket), std::move(beforeCommit));
}

QCoro::Task<void> TicketActionsProviderImpl::queueAllPlannedTickets() {
  return m_commands.queueAllPlannedTickets();
}

QCoro::Task<void> TicketActionsProviderImpl::removeQueuedTicket(RivuJob job, RivuTicket ticket) {
  return m_commands.removeQueuedTicket(std::move(job), std::move(ticket));
}

QCoro::Task<void> TicketActionsProviderImpl::deleteTicket(RivuTicket ticket) {
  return m_commands.deleteTicket(std::move(ticket));
}

QCoro::Task<void> TicketActionsProviderImpl::deleteAllCompletedTickets() {
  return m_commands.deleteAllCompletedTickets();
}

QCoro::Task<void> TicketActionsProviderImpl::pauseJob(RivuJob job) {
  return m_commands.pauseJob(std::move(job));
}

QCoro::Task<void> TicketActionsProviderImpl::resumeJob(RivuJob job, BeforeCommit beforeCommit) {
  return m_commands.resumeJob(std::move(job), std::move(beforeCommit));
}

QCoro::Task<void> TicketActionsProviderImpl::authorizeTicketMerge(RivuJob job, RivuTicket ticket) {
  return m_commands.authorizeTicketMerge(std::move(job), std::move(ticket));
}

QCoro::Task<void> TicketActionsProviderImpl::selectTicketRole(RivuTicket ticket) {
  return m_commands.selectTicketRole(std::move(ticket));
}

QCoro::Task<void> TicketActionsProviderImpl::reorderTickets(std::vector<std::string> requested) {
  return m_commands.reorderTickets(std::move(requested));
}

// ---- Edits ----

QCoro::Task<RivuTicket> TicketActionsProviderImpl::updateTicketDetails(RivuTicket ticket) {
  return m_edits.updateTicketDetails(std::move(ticket));
}

}  // namespace trevix

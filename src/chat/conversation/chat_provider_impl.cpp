/*
 * Builds the provider, wires it to its state and context, tears it down, and routes each public
 * call to the family that does the work. Creation has two phases: the constructor links the
 * members, then start() registers listeners once a shared_ptr owns the object. A change in the
 * predicted state or in the context comes back through those listeners and is passed on to the
 * provider's own listeners. Plain getters read the predicted state, so they can show a change
 * before it is confirmed. Disposal runs once, whether it is asked for or reached through the
 * destructor.
 */
#include "chat/conversation/chat_provider_impl.h"

#include "base/value.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "shell/adapters/chat_context_adapter.h"

#include <utility>

namespace trevix {

std::shared_ptr<ChatProviderImpl> ChatProviderImpl::create(bool cacheEnabled,
                                                           std::shared_ptr<ChatContext> context,
                                                           std::shared_ptr<RivuGateway> gateway,
                                                           Services services, Hooks hooks) {
  // The constructor is private, so std::make_shared could not reach it; the pointer is built with
  // new inside this member instead.
  std::shared_ptr<ChatProviderImpl> provider(new ChatProviderImpl(
      cacheEnabled, std::move(context), std::move(gateway), std::move(services), std::move(hooks)));
  // Must follow the shared_ptr construction: weak_from_this() is still empty while the constructor
  // runs, and start() hands that weak pointer to the core and the proposals.
  provider->start();
  return provider;
}

// Members are built in declaration order, so m_feed, m_sending and m_clearing receive siblings
// that do not exist yet. Their constructors may keep references to those siblings but must not
// call them. The proposals read the gateway and context back from m_core because the parameters
// are moved from by then. services.log must not be null, since m_core.log() dereferences it here.
ChatProviderImpl::ChatProviderImpl(bool cacheEnabled, std::shared_ptr<ChatContext> context,
                                   std::shared_ptr<RivuGateway> gateway, Services services,
                                   Hooks hooks)
    : m_core(cacheEnabled, std::move(context), std::move(gateway), std::move(services),
             std::move(hooks), *this),
      m_caches(m_core),
      m_feed(m_core, m_caches, m_sending, m_clearing, m_liveTurn, m_sketches),
      m_sending(m_core, m_caches, m_clearing, m_sketches),
      m_liveTurn(m_core),
      m_clearing(m_core, m_feed, m_sketches),
      m_sketches(m_core, m_feed),
      m_proposals(PlanProposalActions::Services{.gateway = m_core.gateway(),
                                                .context = m_core.context(),
                                                .log = &m_core.log(),
                                                .states = &m_core.states(),
                                                .listeners = this}) {}

ChatProviderImpl::~ChatProviderImpl() {
  // Covers an owner that never called dispose(); after an explicit call this returns at the first
  // check. By now the weak owner has expired, so no guard can lock the provider during the
  // teardown.
  dispose();
}

void ChatProviderImpl::start() {
  const std::weak_ptr<void> owner = weak_from_this();
  // The owner has to be set before any family asks the core for a guard, which throws without one.
  m_core.setOwner(owner);
  const auto guard = weakGuard(this);
  // The callback holds a guard, not a shared_ptr. The provider owns the core, the core owns the
  // states and the states own this callback, so a strong pointer would form a cycle and the
  // provider would never be destroyed.
  m_core.states().addListener([guard] {
    if (auto self = guard.lock()) {
      self->notifyListeners();
      self->m_caches.scheduleWarmCacheWrite();
    }
  });
  // The context is shared and can outlive the provider, so the listener id is kept for dispose()
  // to remove it.
  m_contextListener = m_core.context()->changes().addListener([guard] {
    auto self = guard.lock();
    if (!self) return;
    // Runs before the notification, so that listeners reading the sketch state back see the result
    // of this step.
    self->m_sketches.closeMessagesWithEditor();
    self->notifyListeners();
  });
  m_proposals.start(owner);
}

void ChatProviderImpl::dispose() {
  if (m_core.isDisposed()) return;
  // Marked before anything is taken down: whatever the steps below set off already finds the
  // provider disposed, and updateConfirmed ignores it.
  m_core.markDisposed();
  m_core.context()->changes().removeListener(m_contextListener);
  m_proposals.stop();
  m_caches.cancel();
  m_feed.detach();
  // The states go after the families that use them have been stopped, and the provider's own
  // listeners go last.
  m_core.states().dispose();
  // The qualified name selects the base version; a plain dispose() would re-enter this override
  // and return at the disposed check.
  Listenable::dispose();
}

// ---- ChatProvider

QCoro::Task<void> ChatProviderImpl::bindProject(std::string projectId) {
  // Like the other plain forwards, this is not a coroutine: it returns the family's task directly,
  // so no frame here holds the provider across an await. Strings are moved along by value, so the
  // caller's own need not outlive the call.
  return m_feed.bindProject(std::move(projectId));
}
// Same operation as hydrateCache, offered under the name the ChatProvider interface uses.
void ChatProviderImpl::warmFromCache(const Value& cache, std::string projectId) {
  hydrateCache(cache, std::move(projectId));
}
QCoro::Task<void> ChatProviderImpl::selectConversation(std::string conversationId, bool force) {
  return m_feed.selectConversation(std::move(conversationId), force);
}
QCoro::Task<void> ChatProviderImpl::selectSketchGalleryConversation() {
  return m_sketches.selectSketchGalleryConversation();
}
QCoro::Task<void> ChatProviderImpl::selectSketchConversation(RivuSketch sketch) {
  return m_sketches.selectSketchConversation(std::move(sketch));
}
bool ChatProviderImpl::isSketchConversation(std::string conversationId) const {
  return m_sketches.isSketchConversation(std::move(conversationId));
}
// Derived from the given id alone without reading the state, so the project need not be the
// selected one.
std::string ChatProviderImpl::projectConversationId(std::string projectId) const {
  return projectConversationIdFor(projectId);
}
std::string ChatProviderImpl::selectedProjectId() const {
  return state()->selectedProjectId();
}
std::string ChatProviderImpl::selectedConversationId() const {
  return state()->selectedConversationId();
}
std::optional<RivuConversation> ChatProviderImpl::selectedConversation() const {
  return state()->selectedConversation();
}
// Returns a copy, made while the temporary state pointer is still alive; later state changes do
// not show up in it.
std::vector<RivuMessage> ChatProviderImpl::messages() const {
  return state()->messages();
}
bool ChatProviderImpl::isSynchronizing() const {
  return state()->isSynchronizing();
}
// Null when the state holds no error, so test it before rethrowing. Each call wraps the text in a
// new Error with the code "unavailable", so pointers from two calls do not compare equal even for
// the same failure.
std::exception_ptr ChatProviderImpl::conversationLoadError() const {
  // Held: a state folded from predictions lives only as long as this pointer.
  const StatePtr current = state();
  const auto& error = current->conversationLoadError();
  return error ? std::make_exception_ptr(Error("unavailable", *error)) : nullptr;
}

// Looked up in the context's tickets, not in the conversation state, so predictions on the
// conversation play no part.
std::optional<RivuTicket> ChatProviderImpl::ticketById(std::string ticketId) const {
  return m_core.context()->tickets().ticketForId(std::move(ticketId));
}

// An id that matches no project completes without doing anything.
QCoro::Task<void> ChatProviderImpl::dismissProjectFailure(std::string projectId) {
  for (RivuProject& project : m_core.context()->projects().projects()) {
    if (project.id == projectId) {
      co_await m_core.context()->projects().dismissProjectFailure(std::move(project));
      // Leaves right after the await, so the loop never steps on through the list once an entry
      // was moved out and time has passed.
      co_return;
    }
  }
}

// ---- The live feed, pages and caches

QCoro::Task<void> ChatProviderImpl::loadOlderMessages() {
  return m_feed.loadOlderMessages();
}
void ChatProviderImpl::hydrateCache(const Value& cache, std::string selectedProjectId) {
  m_caches.hydrateCache(cache, std::move(selectedProjectId));
}
Value ChatProviderImpl::exportCache() const {
  return m_caches.exportCache();
}

// ---- Sending

QCoro::Task<RivuMessageDeliveryState> ChatProviderImpl::sendMessage(std::string text,
                                                                    ChatSendOptions options) {
  return m_sending.sendMessage(std::move(text), std::move(options));
}
QCoro::Task<RivuMessageDeliveryState> ChatProviderImpl::retryMessage(RivuMessage row) {
  return m_sending.retryMessage(std::move(row));
}

// ---- The live turn and Stop

std::optional<RivuProjectConversationLiveTurn>
ChatProviderImpl::effectiveSelectedConversationLiveTurn() const {
  return m_liveTurn.effectiveSelectedConversationLiveTurn();
}
// This and attachLocalTicketLiveTurns take the same source type, so the compiler will not notice
// if the two are swapped.
void ChatProviderImpl::attachLocalConversationLiveTurns(ChatLiveTurn::LocalLiveTurnSource source) {
  m_liveTurn.attachLocalConversationLiveTurns(std::move(source));
}
void ChatProviderImpl::attachLocalTicketLiveTurns(ChatLiveTurn::LocalLiveTurnSource source) {
  m_liveTurn.attachLocalTicketLiveTurns(std::move(source));
}
bool ChatProviderImpl::selectedConversationIsPaused() const {
  return m_liveTurn.selectedConversationIsPaused();
}
bool ChatProviderImpl::selectedConversationIsStopping() const {
  return m_liveTurn.selectedConversationIsStopping();
}
bool ChatProviderImpl::selectedConversationHasLiveResponse() const {
  return m_liveTurn.selectedConversationHasLiveResponse();
}
std::vector<RivuMessage> ChatProviderImpl::selectedPendingMessages() const {
  return m_liveTurn.selectedPendingMessages();
}
bool ChatProviderImpl::canCancelSelectedResponse() const {
  return m_liveTurn.canCancelSelectedResponse();
}
QCoro::Task<void> ChatProviderImpl::cancelSelectedResponse() {
  return m_liveTurn.cancelSelectedResponse();
}

// ---- Clearing, settings, agent backends and the active job

QCoro::Task<void> ChatProviderImpl::clearSelectedConversation() {
  return m_clearing.clearSelectedConversation();
}
bool ChatProviderImpl::messageSurvivesConversationClear(const RivuMessage& message) const {
  return m_clearing.messageSurvivesConversationClear(message);
}
// All three settings have the same type; keep the order of model, reasoning effort and service
// tier when changing the signature or a call.
QCoro::Task<void> ChatProviderImpl::updateConversationSettings(
    std::optional<std::string> model, std::optional<std::string> reasoningEffort,
    std::optional<std::string> serviceTier) {
  return m_clearing.updateConversationSettings(std::move(model), std::move(reasoningEffort),
                                               std::move(serviceTier));
}
QCoro::Task<void> ChatProviderImpl::updateWorkspaceAgentBackend(std::string backend) {
  return m_clearing.updateWorkspaceAgentBackend(std::move(backend));
}
QCoro::Task<void> ChatProviderImpl::retrySelectedConversation() {
  return m_clearing.retrySelectedConversation();
}
bool ChatProviderImpl::showsAgentBackendChoice() const {
  return m_clearing.showsAgentBackendChoice();
}
bool ChatProviderImpl::agentBackendUsesUsageReserve(std::string backend) const {
  return m_clearing.agentBackendUsesUsageReserve(std::move(backend));
}
bool ChatProviderImpl::managerChatMayUseUsageReserve() const {
  return m_clearing.managerChatMayUseUsageReserve();
}
std::string ChatProviderImpl::currentAgentBackendForConversation(
    const std::optional<RivuConversation>& conversation) const {
  return m_clearing.currentAgentBackendForConversation(conversation);
}
// Unlike the conversation version, which returns a plain string, this can answer that there is no
// backend; callers have to handle the empty optional.
std::optional<std::string> ChatProviderImpl::currentAgentBackendForTicket(
    const RivuTicket& ticket) const {
  return m_clearing.currentAgentBackendForTicket(ticket);
}
std::vector<std::string> ChatProviderImpl::unavailableAgentBackends() const {
  return m_clearing.unavailableAgentBackends();
}
QCoro::Task<void> ChatProviderImpl::cancelActiveJob() {
  return m_clearing.cancelActiveJob();
}
QCoro::Task<void> ChatProviderImpl::resumeActiveJob() {
  return m_clearing.resumeActiveJob();
}
bool ChatProviderImpl::isChangingTicketProvider(std::string ticketId) const {
  return m_clearing.isChangingTicketProvider(std::move(ticketId));
}
// The result is an exception_ptr that has to be tested before use, since rethrowing a null one is
// undefined behaviour.
std::exception_ptr ChatProviderImpl::ticketProviderChangeError(std::string ticketId) const {
  return m_clearing.ticketProviderChangeError(std::move(ticketId));
}
QCoro::Task<void> ChatProviderImpl::retryTicketProviderChange(std::string ticketId) {
  return m_clearing.retryTicketProviderChange(std::move(ticketId));
}

// ---- Sketch conversations

bool ChatProviderImpl::isResolvedSketchConversation(const std::string& conversationId) const {
  return m_sketches.isResolvedSketchConversation(conversationId);
}
// Takes the bare ids, project first and sketch second, where selectSketchConversation needs the
// whole sketch.
QCoro::Task<void> ChatProviderImpl::selectSketchConversationIdentity(std::string projectId,
                                                                     std::string sketchId) {
  return m_sketches.selectSketchConversationIdentity(std::move(projectId), std::move(sketchId));
}
QCoro::Task<void> ChatProviderImpl::prepareSelectedConversationForSend() {
  return m_sketches.prepareSelectedConversationForSend();
}
// The editor is tracked in the same family that the context listener in start() calls, so a
// context change can affect what is set here.
void ChatProviderImpl::setVisibleSketchEditor(RivuSketch sketch) {
  m_sketches.setVisibleSketchEditor(std::move(sketch));
}
void ChatProviderImpl::clearVisibleSketchEditor() {
  m_sketches.clearVisibleSketchEditor();
}
void ChatProviderImpl::openSketchMessages() {
  m_sketches.openSketchMessages();
}
void ChatProviderImpl::closeSketchMessages() {
  m_sketches.closeSketchMessages();
}
bool ChatProviderImpl::sketchMessagesVisible() const {
  return m_sketches.sketchMessagesVisible();
}
std::optional<RivuSketchContext> ChatProviderImpl::visibleSketchContext() const {
  return m_sketches.visibleSketchContext();
}
std::optional<std::string> ChatProviderImpl::selectedSketchId() const {
  return m_sketches.selectedSketchId();
}
std::optional<std::string> ChatProviderImpl::resolvedSketchConversationFor(
    const RivuSketchContext& sketch) const {
  return m_sketches.resolvedSketchConversationFor(sketch);
}

// ---- Plan proposals

QCoro::Task<void> ChatProviderImpl::applyPlanProposal(
    RivuPlanProposal proposal, std::optional<RivuPlanProposalApprovalMode> approvalMode,
    bool queueCreatedTickets) {
  return m_proposals.applyPlanProposal(std::move(proposal), approvalMode, queueCreatedTickets);
}
QCoro::Task<void> ChatProviderImpl::rejectPlanProposal(RivuPlanProposal proposal) {
  return m_proposals.rejectPlanProposal(std::move(proposal));
}
QCoro::Task<void> ChatProviderImpl::saveEditedPlanProposal(RivuPlanProposal proposal) {
  return m_proposals.saveEditedPlanProposal(std::move(proposal));
}

}  // namespace trevix

/*
 * Joins the parts of the conversation client into one object and hands calls on to them. The
 * constructor builds one RivuConversationCalls and gives it to eight families, so they share one
 * backend and one set of registries. Apart from the constructor and destructor, each method is a
 * single forward: to a family, to the shared calls object, or to a static function that needs no
 * gateway state. None of them awaits, checks or catches anything, so a family's task or stream
 * reaches the caller as it is.
 */
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"

#include <utility>

namespace trevix {

// The families' initialisers read m_calls, and members are initialised in the order the class
// declares them, so m_calls has to be declared before the families. Both arguments are moved from
// and must not be used afterwards; later code reaches them through m_calls. Gateways built with
// the same registries pointer share those registries.
RivuProjectConversationGatewayImpl::RivuProjectConversationGatewayImpl(
    std::shared_ptr<Backend> backend, std::shared_ptr<RivuProjectConversationRegistries> registries)
    : m_calls(
          std::make_shared<const RivuConversationCalls>(std::move(backend), std::move(registries))),
      m_conversations(std::make_shared<RivuConversations>(m_calls)),
      m_ingress(std::make_shared<RivuConversationIngress>(m_calls)),
      m_messages(std::make_shared<RivuConversationMessages>(m_calls)),
      m_turns(std::make_shared<RivuConversationTurns>(m_calls)),
      m_turnControls(std::make_shared<RivuConversationTurnControls>(m_calls)),
      m_runtime(std::make_shared<RivuConversationRuntime>(m_calls)),
      m_mainChatLeases(std::make_shared<RivuMainChatLeases>(m_calls)),
      m_mainChatDeliveries(std::make_shared<RivuMainChatDeliveries>(m_calls)) {}

// Drops only this object's references. A family that a call in flight still holds lives on, with
// the RivuConversationCalls it shares, until that call lets go of it.
RivuProjectConversationGatewayImpl::~RivuProjectConversationGatewayImpl() = default;

// ---- shared ----

std::string RivuProjectConversationGatewayImpl::currentAccountId() const {
  // Asked anew at each call and not stored here, so a caller that needs one account across several
  // steps has to hold on to the value.
  return m_calls->currentAccountId();
}

std::string RivuProjectConversationGatewayImpl::documentStreamKey(
    const DocumentReference& document) const {
  return m_calls->documentStreamKey(document);
}

DocumentReference RivuProjectConversationGatewayImpl::conversationReference(
    std::string_view conversationId, std::string_view organizationId,
    std::string_view projectId) const {
  // Built by a static function from the three ids, without the gateway's own m_calls.
  return RivuConversationCalls::conversationReference(conversationId, organizationId, projectId);
}

CollectionReference RivuProjectConversationGatewayImpl::messagesReference(
    std::string_view conversationId, std::string_view organizationId,
    std::string_view projectId) const {
  return RivuConversationCalls::messagesReference(conversationId, organizationId, projectId);
}

const std::shared_ptr<Backend>& RivuProjectConversationGatewayImpl::backend() const {
  // A reference obtained through m_calls, not a new owner: code that may outlive the gateway has
  // to copy the shared_ptr.
  return m_calls->backend();
}

const std::shared_ptr<RivuProjectConversationRegistries>&
RivuProjectConversationGatewayImpl::registries() const {
  return m_calls->registries();
}

std::string_view RivuProjectConversationGatewayImpl::defaultMessageFor(std::string_view code) {
  return RivuConversationCalls::defaultMessageFor(code);
}

// Returns the error instead of throwing it, so the caller chooses between std::rethrow_exception
// and keeping it for later. Code and operation are both strings, so swapping them would compile.
std::exception_ptr RivuProjectConversationGatewayImpl::projectConversationError(
    std::string code, std::string operation, std::optional<std::string> message,
    std::exception_ptr cause) {
  return RivuConversationCalls::projectConversationError(std::move(code), std::move(operation),
                                                         std::move(message), std::move(cause));
}

std::string RivuProjectConversationGatewayImpl::requiredValue(std::string_view value,
                                                              std::string_view name) {
  return RivuConversationCalls::requiredValue(value, name);
}

// The data comes in by value: a caller that passes a copy keeps its own data as it was, and one
// that moves it in has to go on with the returned data.
DocumentData RivuProjectConversationGatewayImpl::normalizeTimestamps(DocumentData data) {
  return RivuConversationCalls::normalizeTimestamps(std::move(data));
}

std::optional<std::string> RivuProjectConversationGatewayImpl::normalizedOptional(
    const std::optional<std::string>& value) {
  return RivuConversationCalls::normalizedOptional(value);
}

// ---- conversations ----

Stream<std::optional<RivuProjectConversation>>
RivuProjectConversationGatewayImpl::observeProjectConversation(std::string_view conversationId,
                                                               std::string_view organizationId,
                                                               std::string_view projectId) const {
  return m_conversations->observeProjectConversation(conversationId, organizationId, projectId);
}

// The ids come in the order organization, project, conversation, while clearProjectConversation
// takes the conversation first. They are all strings, so a call in the wrong order compiles and
// addresses the wrong documents. This method is not in the RivuProjectConversationGateway
// interface, so a caller needs this class.
QCoro::Task<RivuProjectConversation> RivuProjectConversationGatewayImpl::openProjectConversation(
    std::string organizationId, std::string projectId, std::string conversationId,
    std::optional<std::string> sketchId) const {
  return m_conversations->openProjectConversation(std::move(organizationId), std::move(projectId),
                                                  std::move(conversationId), std::move(sketchId));
}

QCoro::Task<RivuProjectConversation>
RivuProjectConversationGatewayImpl::updateConversationSettingsDocument(
    RivuConversationSettingsUpdate update) const {
  return m_conversations->updateConversationSettingsDocument(std::move(update));
}

QCoro::Task<RivuConversationControl> RivuProjectConversationGatewayImpl::controlConversation(
    RivuConversationControlRequest request) const {
  return m_conversations->controlConversation(std::move(request));
}

// The conversation comes back as a value of its own; a RivuProjectConversation the caller already
// holds is not changed by the clearing.
QCoro::Task<RivuProjectConversation> RivuProjectConversationGatewayImpl::clearProjectConversation(
    std::string conversationId, std::string organizationId, std::string projectId) const {
  return m_conversations->clearProjectConversation(std::move(conversationId),
                                                   std::move(organizationId), std::move(projectId));
}

// The identity is passed on by reference, where the turn and lease calls take it by value. No copy
// is made here, so this method does not extend its life.
QCoro::Task<RivuProjectConversationMessage>
RivuProjectConversationGatewayImpl::recordPreviewLaunchIssue(
    RivuPreviewLaunchIssue issue, const RivuHostLaunchIdentity& identity) const {
  return m_conversations->recordPreviewLaunchIssue(std::move(issue), identity);
}

// ---- sending a message ----

RivuProjectConversationSendMutation RivuProjectConversationGatewayImpl::sendMessage(
    RivuProjectConversationSendRequest request) {
  // Not a task, unlike the two steps below: the caller has the mutation object in hand as soon as
  // the call returns.
  return m_ingress->sendMessage(std::move(request));
}

// The account id is an argument and is not taken from currentAccountId() here, so a change of
// account between composing the entry and this call does not change the id passed on.
QCoro::Task<RivuProjectConversationMessage>
RivuProjectConversationGatewayImpl::persistConversationIngress(
    std::string accountId, Value entry, std::string messageId, bool onlyIfMissing,
    RivuProjectConversationMessage prediction) const {
  return m_ingress->persistConversationIngress(std::move(accountId), std::move(entry),
                                               std::move(messageId), onlyIfMissing,
                                               std::move(prediction));
}

// The prediction is taken by value, since the wait can outlast the caller's own copy.
QCoro::Task<RivuProjectConversationMessage>
RivuProjectConversationGatewayImpl::waitForDurableConversationMessage(
    std::string messageId, RivuProjectConversationMessage prediction) const {
  return m_ingress->waitForDurableConversationMessage(std::move(messageId), std::move(prediction));
}

// Compares the raw document with the typed prediction. conversationMessageContentMatchesPrediction
// has the same parameters and result type, so the compiler will not notice if one is called in
// place of the other.
bool RivuProjectConversationGatewayImpl::existingConversationMessageMatchesPrediction(
    const Value& document, std::string_view messageId,
    const RivuProjectConversationMessage& prediction) {
  return RivuConversationIngress::existingConversationMessageMatchesPrediction(document, messageId,
                                                                               prediction);
}

bool RivuProjectConversationGatewayImpl::conversationMessageContentMatchesPrediction(
    const Value& document, std::string_view messageId,
    const RivuProjectConversationMessage& prediction) {
  return RivuConversationIngress::conversationMessageContentMatchesPrediction(document, messageId,
                                                                              prediction);
}

bool RivuProjectConversationGatewayImpl::attachmentObjectsMatch(
    const Value& stored, const std::vector<RivuAttachment>& predicted) {
  return RivuConversationIngress::attachmentObjectsMatch(stored, predicted);
}

// ---- message reads and a turn's context ----

Stream<std::vector<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::observeLatestMessages(std::string_view conversationId,
                                                          int limit,
                                                          std::string_view organizationId,
                                                          std::string_view projectId) const {
  // The limit is handed on as it is; the interface's range of 1 to 100 is not applied at this
  // level.
  return m_messages->observeLatestMessages(conversationId, limit, organizationId, projectId);
}

// Pages run oldest first, so to go further back, take cursorFor of the first message of the page
// in hand. With messages 41 to 60 shown and a limit of 20, the cursor of 41 gives 21 to 40. The
// cursor of 60 would give 40 to 59, nearly all of them already shown.
QCoro::Task<RivuProjectConversationMessagePage>
RivuProjectConversationGatewayImpl::loadOlderMessages(std::string conversationId,
                                                      RivuProjectConversationCursor cursor,
                                                      int limit, std::string organizationId,
                                                      std::string projectId) const {
  return m_messages->loadOlderMessages(std::move(conversationId), std::move(cursor), limit,
                                       std::move(organizationId), std::move(projectId));
}

RivuProjectConversationCursor RivuProjectConversationGatewayImpl::cursorFor(
    const RivuProjectConversationMessage& message) {
  return RivuConversationMessages::cursorFor(message);
}

// C++ takes a default argument from the type the call is made through. The interface gives false
// for waitForPersistence, so this class's own declaration has to agree, or the same call would
// wait through one type and not through the other.
QCoro::Task<std::optional<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::readMessage(RivuConversationMessageAddress message,
                                                bool waitForPersistence) const {
  return m_messages->readMessage(std::move(message), waitForPersistence);
}

std::vector<RivuProjectConversationMessage>
RivuProjectConversationGatewayImpl::messagesFromDocuments(
    std::string_view conversationId, const std::vector<DocumentSnapshot>& documents,
    std::string_view organizationId, std::string_view projectId) {
  return RivuConversationMessages::messagesFromDocuments(conversationId, documents, organizationId,
                                                         projectId);
}

// Two bounds act together. For a leased message at sequence 50, with afterSequence 30 and limit
// 10, the newest ten are 40 to 49. With limit 40 only 31 to 49 remain, since 30 and 50 themselves
// are left out.
QCoro::Task<std::vector<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::loadContextMessages(std::optional<std::int64_t> afterSequence,
                                                        RivuProjectConversationTurnLease lease,
                                                        int limit) const {
  return m_messages->loadContextMessages(afterSequence, std::move(lease), limit);
}

// Works from a run lease, where loadContextMessages needs a turn lease, and has no limit argument,
// so the caller cannot bound the result from here.
QCoro::Task<std::vector<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::loadRunSourceInstructions(RivuRunLease runLease) const {
  return m_messages->loadRunSourceInstructions(std::move(runLease));
}

// ---- the host's turns ----

Stream<std::string> RivuProjectConversationGatewayImpl::observeConversationWorkSignal() const {
  // The signal travels as text: claimNextTurn takes such a text as its optional workSignal, and
  // decodeWorkSignal reads it.
  return m_turns->observeConversationWorkSignal();
}

// Accepts an absent signal and may return none, so a claim made without a signal needs no case of
// its own before decoding.
std::optional<Value> RivuProjectConversationGatewayImpl::decodeWorkSignal(
    const std::optional<std::string>& workSignal) {
  return RivuConversationTurns::decodeWorkSignal(workSignal);
}

// An absent lease is a normal answer, and the caller has to test for it before reading the lease.
// The gateway keeps none of the arguments, so a later claim has to pass the exclusions and the
// signal again.
QCoro::Task<std::optional<RivuProjectConversationTurnLease>>
RivuProjectConversationGatewayImpl::claimNextTurn(
    std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
    std::optional<std::string> workSignal) const {
  return m_turns->claimNextTurn(std::move(excludedConversationScopes), std::move(identity),
                                std::move(workSignal));
}

std::optional<RivuProjectConversationTurnLease>
RivuProjectConversationGatewayImpl::decodeOptionalLease(const Value& answer) {
  return RivuConversationTurns::decodeOptionalLease(answer);
}

// One of five ways to end a leased turn, with completeQueuedTicketTurn, completeProposalTurn,
// failTurn and releaseTurn. Nothing at this level records that a turn was ended, so the caller has
// to keep to one of them per lease. Only this one gives back a message; the others finish without
// a value.
QCoro::Task<RivuProjectConversationMessage> RivuProjectConversationGatewayImpl::completeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnCompletion completion) const {
  return m_turns->completeTurn(std::move(identity), std::move(lease), std::move(completion));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::completeQueuedTicketTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationQueuedTicketCompletion completion) const {
  return m_turns->completeQueuedTicketTurn(std::move(identity), std::move(lease),
                                           std::move(completion));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::completeProposalTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationProposalCompletion completion) const {
  return m_turns->completeProposalTurn(std::move(identity), std::move(lease),
                                       std::move(completion));
}

// The task carries no value, so the caller learns that the failure was reported only from the task
// finishing without an exception.
QCoro::Task<void> RivuProjectConversationGatewayImpl::failTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnFailure failure) const {
  return m_turns->failTurn(std::move(identity), std::move(lease), std::move(failure));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::releaseTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnRelease release) const {
  return m_turns->releaseTurn(std::move(identity), std::move(lease), std::move(release));
}

// Both leases are optional, and this level neither demands one nor picks between them. The caller
// says whether the messages belong to a conversation turn or to a run by the lease it fills in.
QCoro::Task<void> RivuProjectConversationGatewayImpl::publishAssistantMessages(
    std::string executionId, RivuHostLaunchIdentity identity,
    std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
    std::optional<RivuProjectConversationTurnLease> conversationLease,
    std::optional<RivuRunLease> runLease) const {
  return m_turns->publishAssistantMessages(std::move(executionId), std::move(identity),
                                           std::move(messages), std::move(provider),
                                           std::move(conversationLease), std::move(runLease));
}

// ---- routing, steering, ticket control and receipts ----

QCoro::Task<RivuProjectConversationTurnRoute> RivuProjectConversationGatewayImpl::routeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnRouteRequest request) const {
  // The route comes back as a value and is not applied here; acting on it is the caller's step.
  return m_turnControls->routeTurn(std::move(identity), std::move(lease), std::move(request));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::steerTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationSteeringRequest request) const {
  return m_turnControls->steerTurn(std::move(identity), std::move(lease), std::move(request));
}

// The answer is handed back as an untyped Value, so the caller has to read its fields itself.
QCoro::Task<Value> RivuProjectConversationGatewayImpl::controlTicket(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTicketControlRequest request) const {
  return m_turnControls->controlTicket(std::move(identity), std::move(lease), std::move(request));
}

// The counterpart of controlTicket for work held under a run lease. Lease and request both have
// types of their own, so the compiler keeps the two calls apart. It is not in the interface, so
// code that knows only the interface cannot reach it.
QCoro::Task<Value> RivuProjectConversationGatewayImpl::controlTicketFromRun(
    RivuHostLaunchIdentity identity, RivuRunLease runLease,
    RivuRunTicketControlRequest request) const {
  return m_turnControls->controlTicketFromRun(std::move(identity), std::move(runLease),
                                              std::move(request));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::recordActionOutcome(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationActionOutcome outcome) const {
  return m_turnControls->recordActionOutcome(std::move(identity), std::move(lease),
                                             std::move(outcome));
}

// Unlike the other calls of this group, it asks for no lease: the identity and the receipt are all
// it passes on.
QCoro::Task<std::vector<RivuAttachment>>
RivuProjectConversationGatewayImpl::acknowledgeMessageAttachments(
    RivuHostLaunchIdentity identity, RivuAttachmentReceipt receipt) const {
  return m_turnControls->acknowledgeMessageAttachments(std::move(identity), std::move(receipt));
}

// ---- live runtime ----

QCoro::Task<void> RivuProjectConversationGatewayImpl::writeRuntime(
    std::int64_t executionEpoch, std::int64_t leaseFence, std::string sessionId,
    std::string streamKind, RivuProjectConversationLiveTurn turn) const {
  // Epoch and fence are both 64-bit integers, and session id and stream kind are both strings, so
  // a swap within either pair compiles. runtimeEntryValue takes the strings before the numbers, so
  // an argument list cannot be carried over from one call to the other unchanged.
  return m_runtime->writeRuntime(executionEpoch, leaseFence, std::move(sessionId),
                                 std::move(streamKind), std::move(turn));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::streamTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnPublication publication) const {
  return m_runtime->streamTurn(std::move(identity), std::move(lease), std::move(publication));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::streamTicketRun(
    RivuHostLaunchIdentity identity, RivuTicketRunPublication publication) const {
  return m_runtime->streamTicketRun(std::move(identity), std::move(publication));
}

// No lease is passed to hold the numbers together, as in streamTurn. The caller has to give an
// epoch and a fence that belong to the same execution, and nothing here can tell when they do not.
QCoro::Task<void> RivuProjectConversationGatewayImpl::streamSourceTurn(
    std::int64_t executionEpoch, std::int64_t fence, RivuHostLaunchIdentity identity,
    RivuProjectConversationLiveTurn turn) const {
  return m_runtime->streamSourceTurn(executionEpoch, fence, std::move(identity), std::move(turn));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::finishRuntime(
    RivuRuntimeFinish finish) const {
  return m_runtime->finishRuntime(std::move(finish));
}

// Works from the lease alone, without the launch identity that streamTurn takes, so the lease the
// turn was streamed under is the one to pass.
QCoro::Task<void> RivuProjectConversationGatewayImpl::clearTurn(
    RivuProjectConversationTurnLease lease) const {
  return m_runtime->clearTurn(std::move(lease));
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::clearTicketRun(
    RivuTicketRunRuntime run) const {
  return m_runtime->clearTicketRun(std::move(run));
}

Value RivuProjectConversationGatewayImpl::runtimeEntryValue(
    const std::string& accountId, const std::string& sessionId, const std::string& streamKind,
    std::int64_t executionEpoch, std::int64_t leaseFence,
    const RivuProjectConversationLiveTurn& turn) {
  return RivuConversationRuntime::runtimeEntryValue(accountId, sessionId, streamKind,
                                                    executionEpoch, leaseFence, turn);
}

// The messages are only read and the bounded form is a new Value, so the caller keeps its full
// list.
Value RivuProjectConversationGatewayImpl::boundedAssistantMessages(
    const std::vector<RivuAssistantMessage>& messages) {
  return RivuConversationRuntime::boundedAssistantMessages(messages);
}

// No earlier patch is passed along, so the patch itself has to hold what is needed to tell a
// repeat.
bool RivuProjectConversationGatewayImpl::runtimePatchIsRepeat(
    const RivuConversationRuntimePatch& patch) {
  return RivuConversationRuntime::runtimePatchIsRepeat(patch);
}

// ---- the Main Chat lane's lease ----

Stream<std::optional<RivuMainChatLane>> RivuProjectConversationGatewayImpl::observeMainChatLane(
    std::string_view organizationId, std::string_view projectId) const {
  // Absent is a value in this stream, not its end: a listener has to go on listening, since the
  // lane document can be created later.
  return m_mainChatLeases->observeMainChatLane(organizationId, projectId);
}

Stream<std::optional<RivuMainChatGeneration>>
RivuProjectConversationGatewayImpl::observeMainChatGeneration(std::string_view generationId,
                                                              std::string_view organizationId,
                                                              std::string_view projectId) const {
  return m_mainChatLeases->observeMainChatGeneration(generationId, organizationId, projectId);
}

// The two stop-cleanup arguments belong together: a stopped generation and the sequence it stopped
// at. If "g7" stopped at 12 and the caller passes 11, the result is absent and nothing is sent.
// With both left out, the claim is for the lane's current generation.
QCoro::Task<std::optional<RivuMainChatLaneLease>>
RivuProjectConversationGatewayImpl::claimMainChatChange(
    RivuHostLaunchIdentity identity, std::string organizationId, std::string projectId,
    std::optional<std::string> stopCleanupGenerationId,
    std::optional<std::int64_t> stopCleanupSequence) const {
  return m_mainChatLeases->claimMainChatChange(
      std::move(identity), std::move(organizationId), std::move(projectId),
      std::move(stopCleanupGenerationId), stopCleanupSequence);
}

// The answer alone is not enough: the identity and the two ids go in beside it, so that the lease
// is bound to the launch and the lane that asked. They have to be the values the claim was made
// with.
std::optional<RivuMainChatLaneLease>
RivuProjectConversationGatewayImpl::decodeOptionalMainChatLease(
    const Value& answer, const RivuHostLaunchIdentity& identity, const std::string& organizationId,
    const std::string& projectId) {
  return RivuMainChatLeases::decodeOptionalMainChatLease(answer, identity, organizationId,
                                                         projectId);
}

// The lease goes in by value and the renewed one comes back as the result, so the caller's old
// copy is not updated. The caller has to put the result in its place before the next call under
// the lease.
QCoro::Task<RivuMainChatLaneLease> RivuProjectConversationGatewayImpl::renewMainChatChange(
    RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease) const {
  return m_mainChatLeases->renewMainChatChange(std::move(identity), std::move(lease));
}

// The identity has to be that of the launch which claimed the lease; otherwise the call ends in
// "lease-session-mismatch" with nothing sent. The same holds for renewing and failing.
QCoro::Task<void> RivuProjectConversationGatewayImpl::releaseMainChatChange(
    RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease, std::string reason) const {
  return m_mainChatLeases->releaseMainChatChange(std::move(identity), std::move(lease),
                                                 std::move(reason));
}

// Code and message come ahead of the identity and the lease, whereas releaseMainChatChange takes
// its reason last. Both are strings, so a swap compiles and would report the message as the code.
QCoro::Task<RivuMainChatGeneration> RivuProjectConversationGatewayImpl::failMainChatChange(
    std::string failureCode, std::string failureMessage, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  return m_mainChatLeases->failMainChatChange(std::move(failureCode), std::move(failureMessage),
                                              std::move(identity), std::move(lease));
}

// The lease has to be the one the answered call was made with; with the lease of another
// generation, the result would mix the two.
RivuMainChatGeneration RivuProjectConversationGatewayImpl::mainChatGenerationFromResult(
    const Value& answer, const RivuMainChatLaneLease& lease) {
  return RivuMainChatLeases::mainChatGenerationFromResult(answer, lease);
}

// ---- the Main Chat lane's deliveries ----

QCoro::Task<RivuMainChatGeneration> RivuProjectConversationGatewayImpl::recordMainChatCheckpoint(
    RivuMainChatCheckpoint checkpoint, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  // The updated generation is the return value. The lease was taken by value, so the generation in
  // the caller's own lease stays as it was.
  return m_mainChatDeliveries->recordMainChatCheckpoint(std::move(checkpoint), std::move(identity),
                                                        std::move(lease));
}

// The checkpoint is named only by its id, so it has to be recorded before this call, through
// recordMainChatCheckpoint.
QCoro::Task<RivuMainChatGeneration> RivuProjectConversationGatewayImpl::recordMainChatPullRequest(
    std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    RivuMainChatPullRequest pullRequest) const {
  return m_mainChatDeliveries->recordMainChatPullRequest(
      std::move(checkpointId), std::move(identity), std::move(lease), std::move(pullRequest));
}

// The integration comes before completeMainChatMerge. Its result holds the merge record id and the
// integrated revision, and the gateway keeps neither, so the caller has to hold on to them between
// the two calls.
QCoro::Task<RivuMainChatMergeIntegrationResult>
RivuProjectConversationGatewayImpl::integrateMainChatMerge(
    RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  return m_mainChatDeliveries->integrateMainChatMerge(std::move(request), std::move(identity),
                                                      std::move(lease));
}

// The answer brings the next generation whole, so the caller can go on with it without another
// read. The lease passed in still describes the generation that was merged.
QCoro::Task<RivuMainChatMergeCompletion> RivuProjectConversationGatewayImpl::completeMainChatMerge(
    RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  return m_mainChatDeliveries->completeMainChatMerge(std::move(request), std::move(identity),
                                                     std::move(lease));
}

// The idempotency key is made by the caller, not here, so a retry carries the same key only if the
// caller kept it. The result has no fields: a task that finishes without an exception is the whole
// confirmation.
QCoro::Task<RivuMainChatLocalIntegrationRollback>
RivuProjectConversationGatewayImpl::rollbackMainChatLocalIntegration(
    std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const {
  return m_mainChatDeliveries->rollbackMainChatLocalIntegration(
      std::move(idempotencyKey), std::move(identity), std::move(lease),
      std::move(localIntegrationAuthorizationId), std::move(restoredDefaultBranchRevision));
}

// The preparation is returned and not remembered here, so completeMainChatDiscard knows of it only
// through the request the caller builds.
QCoro::Task<RivuMainChatDiscardPreparation>
RivuProjectConversationGatewayImpl::prepareMainChatDiscard(std::string discardAuthorizationId,
                                                           RivuHostLaunchIdentity identity,
                                                           RivuMainChatLaneLease lease) const {
  return m_mainChatDeliveries->prepareMainChatDiscard(std::move(discardAuthorizationId),
                                                      std::move(identity), std::move(lease));
}

// The result names the next generation only by its id, unlike a merge completion. A caller that
// needs the document can pass that id to observeMainChatGeneration.
QCoro::Task<RivuMainChatDiscardCompletion>
RivuProjectConversationGatewayImpl::completeMainChatDiscard(
    RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  return m_mainChatDeliveries->completeMainChatDiscard(std::move(request), std::move(identity),
                                                       std::move(lease));
}

}  // namespace trevix

/*
 * Turns screen conversation ids into backend conversations, for watching as well as for commands.
 * Views start lazily: a deferred source resolves the project and organization, then observes the
 * document or the feed while an open or backfill runs beside it. Commands resolve the organization
 * the same way, work on the transport id and finish on the conversation gateway they copied at the
 * start. Since the workspace gateway may go during a wait, code after one reaches it through a
 * weak guard again. Sketch saves still running are kept per account, so that opening a sketch's
 * conversation waits for them.
 */
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_feed_gateway.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/workspace/deferred_stream_p.h"
#include "gateway/workspace/live_while_preparing_p.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace trevix {

namespace {

using Gateway = RivuFoundationWorkspaceGateway;
using ConversationView = std::optional<RivuConversation>;
using FeedPages = Stream<RivuConversationFeedPage>;

// The ticket whose execution control a conversation follows: "ticket::<project>::<ticket>".
std::optional<std::string> controlTicketOf(const std::string& conversationId) {
  const std::vector<std::string> parts = text::split(conversationId, "::");
  // "ticket::p1::t9" splits into three parts and gives "t9"; an id such as "project-p1" stays one
  // part and gives nothing, so the control request then names no ticket.
  if (parts.size() != 3 || parts[0] != "ticket") return std::nullopt;
  return parts[2];
}

// The key of the backend's execution controls that a screen conversation shows.
std::string executionControlKeyOf(const std::string& conversationId) {
  // "ticket::p1::t9" looks up the control kept under "t9". Other conversations, sketches included,
  // share the entry "project".
  if (conversationId.starts_with("ticket::")) {
    return text::split(conversationId, "::").back();
  }
  return "project";
}

Error gatewayClosed() {
  return Error("cancelled", "The workspace gateway was closed.");
}

// Called again after a wait instead of keeping an earlier pointer. The result is a strong
// reference, so callers hold it for one expression or a short block; holding it across a co_await
// would keep a closed gateway alive for as long as the wait lasts.
std::shared_ptr<Gateway> requireGateway(const WeakGuard<Gateway>& guard) {
  std::shared_ptr<Gateway> self = guard.lock();
  if (!self) throw gatewayClosed();
  return self;
}

// What a screen conversation resolves to before anything is read for it.
struct ConversationTarget {
  std::string projectId;
  std::string organizationId;
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
};

// Takes what it needs from the gateway in one go and then waits on the resolver alone. The
// parameters are by value because the coroutine frame must own them past the caller's expression.
QCoro::Task<ConversationTarget> resolveTarget(WeakGuard<Gateway> guard,
                                              std::string conversationId) {
  ConversationTarget target;
  RivuProjectOrganizationResolver resolve;
  {
    // The strong reference ends with this block, before the organization lookup is awaited. The
    // resolver and the conversation gateway are copied out so that the rest works without it.
    std::shared_ptr<Gateway> self = requireGateway(guard);
    target.projectId = self->projectIdForConversation(conversationId);
    target.conversations = self->conversations();
    resolve = self->projectOrganizationResolver();
  }
  QCoro::Task<std::string> resolving = resolve(target.projectId);
  target.organizationId = co_await std::move(resolving);
  co_return target;
}

// Adapts the open to a preparation without a result: the opened document is dropped because the
// view gets its data from the observed stream, while a failure still leaves through the task. The
// gateway is held only until the open reaches its first wait.
QCoro::Task<void> openForView(WeakGuard<Gateway> guard, std::string conversationId,
                              std::string organizationId, std::string projectId) {
  QCoro::Task<RivuProjectConversation> opening = requireGateway(guard)->openWorkspaceConversation(
      std::move(conversationId), std::move(organizationId), std::move(projectId));
  co_await std::move(opening);
}

// Builds the stream behind observeConversation: resolve the target, observe the backend document,
// map each document to a view, and add the open where this kind of conversation needs one.
QCoro::Task<std::optional<Stream<ConversationView>>> openConversationView(
    WeakGuard<Gateway> guard, std::string conversationId) {
  QCoro::Task<ConversationTarget> resolving = resolveTarget(guard, conversationId);
  const ConversationTarget target = co_await std::move(resolving);
  // Two ids travel on from here: the backend is asked with the transport id, while the views keep
  // the screen id they were requested with.
  const std::string backendId = Gateway::transportConversationIdOf(conversationId);
  const Stream<std::optional<RivuProjectConversation>> documents =
      target.conversations->observeProjectConversation(backendId, target.organizationId,
                                                       target.projectId);
  internal::StreamRelayHandlers<std::optional<RivuProjectConversation>, ConversationView> handlers;
  handlers.open = [documents] { return documents; };
  handlers.data = [conversationId](const std::optional<RivuProjectConversation>& document,
                                   StreamController<ConversationView>& controller) {
    // A missing document is passed on as an empty view rather than skipped, so a listener, and
    // readConversation with it, can tell that the conversation does not exist yet.
    controller.add(document
                       ? ConversationView(Gateway::workspaceConversation(conversationId, *document))
                       : std::nullopt);
  };
  Stream<ConversationView> live = internal::relayStream(std::move(handlers));
  // A sketch's conversation is opened by the sketch itself; the gallery is never opened here.
  if (Gateway::sketchIdOf(conversationId) || Gateway::isGalleryConversation(conversationId)) {
    co_return live;
  }
  // Copies of the ids and the weak guard are captured, since the preparation can run after this
  // coroutine and its locals have ended. If the gateway has gone by then, the open fails as
  // "cancelled".
  internal::Preparation open = [guard, backendId, organizationId = target.organizationId,
                                projectId = target.projectId] {
    return openForView(guard, backendId, organizationId, projectId);
  };
  co_return internal::liveWhilePreparing(std::move(live), std::move(open));
}

// Serves both feed calls: a cursor selects the page older than it, no cursor selects the newest
// page. Only the newest page is paired with a backfill.
QCoro::Task<std::optional<FeedPages>> openFeedPages(
    WeakGuard<Gateway> guard, std::string conversationId,
    std::optional<RivuConversationFeedCursor> olderThan) {
  QCoro::Task<ConversationTarget> resolving = resolveTarget(guard, conversationId);
  const ConversationTarget target = co_await std::move(resolving);
  // Shared ownership lets the backfill below keep using the feed gateway without holding the
  // workspace gateway.
  const std::shared_ptr<RivuConversationFeedGateway> feed =
      requireGateway(guard)->conversationFeedGateway();
  const std::string scope = Gateway::feedScopeOf(conversationId);
  if (olderThan) {
    co_return feed->observeOlderPage(scope, *olderThan, target.organizationId, target.projectId);
  }
  FeedPages latest = feed->observeLatestPage(scope, target.organizationId, target.projectId);
  // The newest page shows what is there while the backend backfills the rest of the feed.
  internal::Preparation backfill = [feed, scope, organizationId = target.organizationId,
                                    projectId = target.projectId] {
    return feed->prepare(scope, organizationId, projectId);
  };
  co_return internal::liveWhilePreparing(std::move(latest), std::move(backfill));
}

// Records the first failure of two jobs that run side by side.
template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<std::exception_ptr> firstFailure) {
  // The failure is stored instead of thrown so that the caller can wait for both jobs before
  // reporting it. "First" means first in time: if the second job awaited fails before the one
  // awaited ahead of it, its exception is the one kept.
  try {
    co_await std::move(task);
  } catch (...) {
    if (!*firstFailure) *firstFailure = std::current_exception();
  }
}

// Being a coroutine, this keeps its own copy of the hook until the cancellation ends, even if the
// hooks are replaced meanwhile. An exception thrown by the hook call itself also ends up in the
// task, where settle records it.
QCoro::Task<bool> cancelLocalTurn(std::function<QCoro::Task<bool>(std::string)> cancel,
                                  std::string conversationId) {
  QCoro::Task<bool> cancelling = cancel(std::move(conversationId));
  co_return co_await std::move(cancelling);
}

}  // namespace

// ---- Views

RivuConversation Gateway::workspaceConversation(const std::string& conversationId,
                                                const RivuProjectConversation& conversation) {
  // Pure mapping from the backend document to the screen's view; it reads no gateway state. The id
  // is the caller's screen id, and the project comes from the document.
  const std::optional<std::string> sketchId = sketchIdOf(conversationId);
  const bool sketchScope = sketchId || isGalleryConversation(conversationId);
  const std::int64_t generation = conversation.conversationGeneration.value_or(0);
  std::shared_ptr<const RivuConversationControl> control;
  // The control stays null when the document has no controls or none under this conversation's
  // key. Otherwise the view gets its own copy, independent of the document's lifetime.
  if (conversation.executionControls) {
    const auto it = conversation.executionControls->find(executionControlKeyOf(conversationId));
    if (it != conversation.executionControls->end()) {
      control = std::make_shared<const RivuConversationControl>(it->second);
    }
  }
  RivuConversation view;
  view.id = conversationId;
  view.projectId = conversation.projectId;
  view.scope = sketchScope ? RivuConversationScope::sketch : RivuConversationScope::project;
  // The gallery has sketch scope but no sketch id, so like a project conversation it falls back to
  // the project id here.
  view.scopeId = sketchId.value_or(conversation.projectId);
  view.role = RivuAgentRole::manager;
  view.title = conversation.title;
  view.latestMessageAtIso8601 = conversation.latestMessageAtIso8601;
  view.updatedAtIso8601 = conversation.updatedAtIso8601;
  view.activeTurnId = conversation.activeTurnId;
  view.clearedAtIso8601 = conversation.clearedAtIso8601;
  view.syncGeneration = 0;
  view.conversationGeneration = generation;
  // The generation that was cleared is the one before the current: a cleared document at
  // generation 3 reports 2. At generation 0, also used when the document gives none, the field is
  // left alone, as it would otherwise become -1.
  if (conversation.clearedAtIso8601 && generation >= 1) {
    view.clearedConversationGeneration = generation - 1;
  }
  view.model = conversation.workTier;
  view.reasoningEffort = conversation.reasoningLevel;
  view.serviceTier = conversation.serviceTier;
  view.historyExhausted = false;
  view.isResponding = conversation.isActive();
  view.activity =
      conversation.isActive() ? RivuConversationActivity::thinking : RivuConversationActivity::idle;
  view.executionControl = std::move(control);
  view.transportVersion = 1;
  view.messagesSinceContextSummary = 0;
  view.agentBackend = conversation.lastProvider;
  view.agentBackendPreference = conversation.preferredAgentBackend;
  return view;
}

Stream<std::optional<RivuConversation>> Gateway::observeConversation(std::string conversationId) {
  // The stream's source holds a weak guard and a copy of the id, so an unfinished subscription
  // does not keep the gateway alive. Resolving happens inside the source, which means its failures
  // belong to the stream and are not thrown from this call.
  internal::DeferredSource<ConversationView> open = [guard = weakGuard(this), conversationId] {
    return openConversationView(guard, conversationId);
  };
  return internal::deferredStream<ConversationView>(std::move(open));
}

QCoro::Task<std::optional<RivuConversation>> Gateway::readConversation(std::string conversationId) {
  // Reading takes the first view of a normal observation, so for a conversation that is neither a
  // sketch's nor the gallery's it goes through the same open as watching it. The result is empty
  // if that first view is.
  const Stream<ConversationView> views = observeConversation(std::move(conversationId));
  QCoro::Task<ConversationView> first = views.first();
  co_return co_await std::move(first);
}

Stream<RivuConversationFeedPage> Gateway::observeLatestFeedPage(std::string conversationId,
                                                                int /*pageLimit*/) {
  internal::DeferredSource<RivuConversationFeedPage> open = [guard = weakGuard(this),
                                                             conversationId] {
    // The empty cursor asks for the newest page and so brings the backfill with it.
    return openFeedPages(guard, conversationId, std::nullopt);
  };
  return internal::deferredStream<RivuConversationFeedPage>(std::move(open));
}

Stream<RivuConversationFeedPage> Gateway::observeOlderFeedPage(std::string conversationId,
                                                               RivuConversationFeedCursor cursor,
                                                               int /*pageLimit*/) {
  internal::DeferredSource<RivuConversationFeedPage> open = [guard = weakGuard(this),
                                                             conversationId, cursor] {
    return openFeedPages(guard, conversationId, cursor);
  };
  return internal::deferredStream<RivuConversationFeedPage>(std::move(open));
}

// Waits for a running save of the sketch, opens the conversation and checks that the backend
// answered with the one asked for. Callers may therefore use the returned id without checking it
// again. Without a sketch id there is no save to wait for.
QCoro::Task<RivuProjectConversation> Gateway::openWorkspaceConversation(
    std::string conversationId, std::string organizationId, std::string projectId,
    std::optional<std::string> sketchId) {
  // Everything is taken before the first wait: the gateway may go while this runs.
  const std::optional<Future<void>> pendingSave =
      sketchId ? pendingSketchWrite(projectId, *sketchId) : std::nullopt;
  // The copied pointer keeps the conversation gateway alive through both waits; reading the member
  // after the first one could touch a destroyed object.
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = m_conversations;
  if (pendingSave) co_await *pendingSave;
  // For sketch "s4" the document must be called "sketch-s4", whatever conversation id was passed;
  // without a sketch the passed id must come back unchanged.
  const std::string expectedId = sketchId ? "sketch-" + *sketchId : conversationId;
  QCoro::Task<RivuProjectConversation> opening =
      conversations->openProjectConversation(organizationId, projectId, conversationId, sketchId);
  RivuProjectConversation opened = co_await std::move(opening);
  // A different id, project or organization is an error, as going on would send messages or
  // settings to another conversation.
  if (opened.id != expectedId || opened.projectId != projectId ||
      opened.organizationId != organizationId) {
    throw PlatformStateError(std::string(kConversationIdentityMessage));
  }
  co_return opened;
}

std::shared_ptr<RivuConversationFeedGateway> Gateway::conversationFeedGateway() {
  // Made on first use and then shared, so later feed streams work through the same instance.
  if (!m_conversationFeed) {
    m_conversationFeed = std::make_shared<RivuConversationFeedGateway>(backend(), telemetry());
  }
  return m_conversationFeed;
}

// ---- Pending sketch saves

std::shared_ptr<Gateway::PendingSketchWrites> Gateway::currentPendingSketchWrites() {
  // Reconciling comes first because the account decides which registry is valid. On a change of
  // account the map is replaced, not emptied: callbacks of older saves point weakly at the old map
  // and cannot remove an entry with the same key from the new one.
  const std::string account = reconcileWorkspaceAccount();
  if (!m_pendingSketchWrites || account != m_pendingSketchWritesAccount) {
    m_pendingSketchWrites = std::make_shared<PendingSketchWrites>();
    m_pendingSketchWritesAccount = account;
  }
  return m_pendingSketchWrites;
}

// Makes a running save visible to pendingSketchWrite until it is done. The key joins both ids, as
// in "p1/s4", and a newer save of the same sketch takes over the entry, so an open waits for the
// latest one.
void Gateway::registerPendingSketchWrite(const std::string& projectId, const std::string& sketchId,
                                         Future<void> write) {
  const std::shared_ptr<PendingSketchWrites> writes = currentPendingSketchWrites();
  const std::string key = projectId + "/" + sketchId;
  (*writes)[key] = write;
  // A later save of the same sketch that is still running keeps its entry.
  write.whenDone([weak = std::weak_ptr<PendingSketchWrites>(writes), key] {
    // The registry may be gone by now, with the gateway or after a change of account; then there
    // is nothing to tidy up.
    const std::shared_ptr<PendingSketchWrites> registry = weak.lock();
    if (!registry) return;
    const auto it = registry->find(key);
    if (it != registry->end() && it->second.isDone()) registry->erase(it);
  });
}

// An empty result means that nothing needs waiting for: no save is registered for this sketch
// under the current account. Saves begun under a previous account are not found.
std::optional<Future<void>> Gateway::pendingSketchWrite(const std::string& projectId,
                                                        const std::string& sketchId) {
  const std::shared_ptr<PendingSketchWrites> writes = currentPendingSketchWrites();
  const auto it = writes->find(projectId + "/" + sketchId);
  if (it == writes->end()) return std::nullopt;
  return it->second;
}

// ---- Commands

QCoro::Task<void> Gateway::sendUserMessage(std::string body, std::string conversationId,
                                           std::string projectId,
                                           RivuSendUserMessageOptions options) {
  // The guard and the conversation gateway are taken before the first wait. From then on each use
  // of the gateway locks the guard again, while the send itself needs only the copied pointer.
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = m_conversations;
  QCoro::Task<std::string> resolving = organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  std::optional<std::string> sketchId;
  // A blank sketch id counts as no sketch, so the conversation passed in is opened. The context's
  // presence alone still rules out the early local start below.
  if (options.sketchContext && !text::isBlank(options.sketchContext->sketchId)) {
    sketchId = options.sketchContext->sketchId;
  }
  // The pending save of the sketch is awaited by the open.
  QCoro::Task<RivuProjectConversation> opening = requireGateway(guard)->openWorkspaceConversation(
      transportConversationIdOf(conversationId), organizationId, projectId, sketchId);
  const RivuProjectConversation opened = co_await std::move(opening);

  std::optional<std::string> requestedProvider = options.requestedProvider;
  std::function<void(RivuProjectConversationMessage)> localDispatch;
  {
    const std::shared_ptr<Gateway> self = requireGateway(guard);
    // A provider named in the options wins; the hook is asked only when there is none. Both hooks
    // are read after the waits, so that those installed now apply.
    if (!requestedProvider && self->m_localHooks.requestedProvider) {
      requestedProvider = self->m_localHooks.requestedProvider(projectId);
    }
    localDispatch = self->m_localHooks.localDispatch;
  }
  // Must be worked out before the request is filled, because the attachments and the failure
  // revision are moved out of the options there. A single attachment, a ticket, a sketch context
  // or a condition on the send is enough to make the message wait for the backend's answer.
  const bool early = !options.expectedFailureRevision && !options.onlyIfMissing &&
                     !options.ticketId && !options.sketchContext && options.attachments.empty();

  RivuProjectConversationSendRequest request;
  request.organizationId = organizationId;
  request.projectId = projectId;
  // The id comes from the opened document, which for a sketch differs from the transport id of the
  // screen conversation.
  request.conversationId = opened.id;
  request.body = std::move(body);
  request.attachments = std::move(options.attachments);
  request.createdAtIso8601 = std::move(options.createdAtIso8601);
  request.expectedConversationGeneration = options.expectedConversationGeneration;
  request.expectedFailureRevision = std::move(options.expectedFailureRevision);
  request.messageId = std::move(options.messageId);
  request.onlyIfMissing = options.onlyIfMissing;
  request.requestedProvider = std::move(requestedProvider);
  request.targetSketchId = sketchId;
  request.targetTicketId = std::move(options.ticketId);
  const RivuProjectConversationSendMutation mutation =
      conversations->sendMessage(std::move(request));
  // This device may start on a plain message before the backend confirms it.
  if (early && localDispatch) localDispatch(mutation.message);

  // The mutation carries the message for immediate use and a future for its stored form; the task
  // finishes only after the stored form has arrived.
  const Future<RivuProjectConversationMessage> persisted = mutation.persisted;
  const RivuProjectConversationMessage stored = co_await persisted;
  // A message can be stored and still carry a dispatch error, so success of the wait is not
  // enough. Missing or blank details are replaced, giving at least the code "unavailable" and a
  // readable text.
  if (stored.hasDispatchError()) {
    const std::string code = stored.failureCode && !text::isBlank(*stored.failureCode)
                                 ? *stored.failureCode
                                 : "unavailable";
    const std::string message = stored.failureMessage && !text::isBlank(*stored.failureMessage)
                                    ? *stored.failureMessage
                                    : "The message could not be sent.";
    throw RivuFoundationException(code, std::string(kSendOperation), message);
  }
  // Messages dispatched early are excluded here so that this device does not start on them twice.
  // If the gateway has gone, the dispatch is skipped without an error, as the message is already
  // stored.
  if (!early && stored.isWaitingForHost()) {
    // The hooks installed now, which may have been replaced while the message was stored.
    if (const std::shared_ptr<Gateway> self = guard.lock();
        self && self->m_localHooks.localDispatch) {
      self->m_localHooks.localDispatch(stored);
    }
  }
}

QCoro::Task<RivuConversationControl> Gateway::controlConversationExecution(
    std::string action, std::string conversationId, std::int64_t expectedControlSequence,
    std::string idempotencyKey, std::string projectId) {
  // After the lookup only this copy and static helpers are used, so no guard is needed and the
  // command still completes if the gateway goes meanwhile.
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = m_conversations;
  QCoro::Task<std::string> resolving = organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  RivuConversationControlRequest request;
  request.action = std::move(action);
  request.conversationId = transportConversationIdOf(conversationId);
  request.idempotencyKey = std::move(idempotencyKey);
  request.organizationId = organizationId;
  request.projectId = std::move(projectId);
  // Read from the screen id, which holds the ticket part. For other conversations it is empty and
  // the control applies without a target ticket.
  request.targetTicketId = controlTicketOf(conversationId);
  request.expectedSequence = expectedControlSequence;
  QCoro::Task<RivuConversationControl> controlling =
      conversations->controlConversation(std::move(request));
  co_return co_await std::move(controlling);
}

QCoro::Task<void> Gateway::cancelConversationResponse(std::string conversationId,
                                                      std::string projectId) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = m_conversations;
  QCoro::Task<std::string> resolving = organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  std::function<QCoro::Task<bool>(std::string)> cancelLocal;
  std::int64_t now = 0;
  {
    // The hook and the time are copied out in a short block, so that the gateway is not held while
    // the two cancellations run.
    const std::shared_ptr<Gateway> self = requireGateway(guard);
    cancelLocal = self->m_localHooks.cancelLocalTurn;
    now = self->m_clock.now().microsecondsSinceEpoch();
  }
  RivuConversationControlRequest request;
  request.action = "stop";
  request.conversationId = transportConversationIdOf(conversationId);
  // The time in microseconds separates one stop from the next: "stop:project-p1:1000" and
  // "stop:project-p1:2000" are two requests. Unlike controlConversationExecution, this sets no
  // expected sequence, so the caller needs to know none.
  request.idempotencyKey = "stop:" + conversationId + ":" + std::to_string(now);
  request.organizationId = organizationId;
  request.projectId = projectId;
  request.targetTicketId = controlTicketOf(conversationId);

  // The backend stop and the local cancellation run side by side.
  const auto firstFailure = std::make_shared<std::exception_ptr>();
  QCoro::Task<void> stopping =
      settle(conversations->controlConversation(std::move(request)), firstFailure);
  std::optional<QCoro::Task<void>> cancelling;
  if (cancelLocal)
    cancelling.emplace(settle(cancelLocalTurn(cancelLocal, conversationId), firstFailure));
  // Both jobs are awaited before anything is rethrown. A failed backend stop therefore does not
  // cut short the local cancellation, nor the other way round.
  co_await std::move(stopping);
  if (cancelling) co_await std::move(*cancelling);
  if (*firstFailure) std::rethrow_exception(*firstFailure);
}

QCoro::Task<void> Gateway::clearConversation(std::string conversationId, std::string projectId) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = m_conversations;
  // A blank project id is replaced by the one the conversation belongs to, any other is trimmed.
  // This runs before the first wait because the lookup needs the gateway itself.
  const std::string project =
      text::isBlank(projectId) ? projectIdForConversation(conversationId) : text::trim(projectId);
  QCoro::Task<std::string> resolving = organizationIdForProject(project);
  const std::string organizationId = co_await std::move(resolving);
  const Stream<std::optional<RivuProjectConversation>> documents =
      conversations->observeProjectConversation(transportConversationIdOf(conversationId),
                                                organizationId, project);
  // The first value tells whether the document exists. It is only observed, not opened, so
  // clearing does not create a conversation just to empty it.
  QCoro::Task<std::optional<RivuProjectConversation>> reading = documents.first();
  const std::optional<RivuProjectConversation> existing = co_await std::move(reading);
  // A conversation that was never opened has nothing to clear.
  if (!existing) co_return;
  QCoro::Task<RivuProjectConversation> clearing =
      conversations->clearProjectConversation(existing->id, organizationId, project);
  co_await std::move(clearing);
  // Reached only when the backend has cleared the conversation, since a failure throws above. With
  // the gateway gone there is nobody to notify, and the clear still counts as done.
  if (const std::shared_ptr<Gateway> self = guard.lock()) {
    self->notifyConversationCleared(conversationId);
  }
}

QCoro::Task<void> Gateway::updateConversationSettings(
    std::string conversationId, std::string workTier, std::string reasoningLevel,
    std::optional<std::string> serviceTier, RivuConversationBackendPreference preference) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = m_conversations;
  // Project and sketch are settled before the first wait, while the gateway is certain to exist.
  const std::string projectId = projectIdForConversation(conversationId);
  const std::optional<std::string> sketchId = sketchIdOf(conversationId);
  QCoro::Task<std::string> resolving = organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  // Opening first yields a document to update and its checked id; for a sketch it also waits for a
  // save still running.
  QCoro::Task<RivuProjectConversation> opening = requireGateway(guard)->openWorkspaceConversation(
      transportConversationIdOf(conversationId), organizationId, projectId, sketchId);
  const RivuProjectConversation opened = co_await std::move(opening);
  RivuConversationSettingsUpdate update;
  update.organizationId = organizationId;
  update.projectId = projectId;
  update.conversationId = opened.id;
  update.preferredAgentBackend = std::move(preference.agentBackendPreference);
  update.clearPreferredAgentBackend = preference.clearAgentBackendPreference;
  // No service tier means removing the stored one, not leaving it as it is, so callers must pass
  // the current tier to keep it.
  update.clearServiceTier = !serviceTier;
  update.serviceTier = std::move(serviceTier);
  update.workTier = std::move(workTier);
  update.reasoningLevel = std::move(reasoningLevel);
  QCoro::Task<RivuProjectConversation> updating =
      conversations->updateConversationSettingsDocument(std::move(update));
  co_await std::move(updating);
}

QCoro::Task<void> Gateway::updateManagerConversationSettingsAcrossProjects(
    std::string model, std::vector<std::string> projectIds, std::string reasoningLevel,
    std::string projectId, std::optional<std::string> serviceTier) {
  const auto guard = weakGuard(this);
  // The given project goes first and duplicates are dropped in order: project "a" with the list
  // "b", "a", "b" updates "a" and then "b", each once.
  std::vector<std::string> ordered{projectId};
  for (std::string& id : projectIds) {
    if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) {
      ordered.push_back(std::move(id));
    }
  }
  // One project after another; the first failure leaves the rest untouched.
  for (const std::string& id : ordered) {
    // The guard is locked anew for each project. If the gateway closes halfway, the next round
    // fails as "cancelled" and the projects already updated keep their new settings.
    QCoro::Task<void> updating = requireGateway(guard)->updateConversationSettings(
        "project-" + id, model, reasoningLevel, serviceTier, RivuConversationBackendPreference{});
    co_await std::move(updating);
  }
}

}  // namespace trevix

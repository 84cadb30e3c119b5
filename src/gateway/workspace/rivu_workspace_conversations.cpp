/*
 * Serves the conversations shown on screen, whose ids differ from the backend's, as views, feed
 * pages and commands. Each call finds the project and its organization first, translates the id,
 * and then works through the project conversation gateway or the feed gateway. Sending and
 * changing settings open the conversation beforehand and use the id that the opening returns. The
 * family can be destroyed during any wait, so coroutines copy the services they need up front and
 * reach the rest through a weak guard. The host's local hooks are shared by sending, stopping and
 * clearing.
 */
#include "gateway/workspace/rivu_workspace_conversations.h"

#include "base/clock.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_feed_gateway.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/workspace/deferred_stream_p.h"
#include "gateway/workspace/live_while_preparing_p.h"
#include "gateway/workspace/rivu_screen_conversation_ids.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using Ids = RivuScreenConversationIds;
using ConversationView = std::optional<RivuConversation>;
using FeedPages = Stream<RivuConversationFeedPage>;

// The ticket whose execution control a conversation follows: "ticket::<project>::<ticket>".
std::optional<std::string> controlTicketOf(const std::string& conversationId) {
  const std::vector<std::string> parts = text::split(conversationId, "::");
  // An id of another shape, such as "project-p1", gives no ticket, and the control request then
  // goes out without a target ticket.
  if (parts.size() != 3 || parts[0] != "ticket") return std::nullopt;
  return parts[2];
}

// The key of the backend's execution controls that a screen conversation shows.
std::string executionControlKeyOf(const std::string& conversationId) {
  // "ticket::p1::t7" shows the control stored under "t7". All other ids, those of sketches
  // included, show the one stored under "project".
  if (conversationId.starts_with("ticket::")) {
    return text::split(conversationId, "::").back();
  }
  return "project";
}

// For steps after a wait that cannot go on without the family. The returned pointer keeps it alive
// as long as the caller holds it, so callers keep it for a short block or a single call and not
// across a wait.
std::shared_ptr<RivuWorkspaceConversations> requireFamily(
    const WeakGuard<RivuWorkspaceConversations>& guard) {
  std::shared_ptr<RivuWorkspaceConversations> self = guard.lock();
  if (!self) throw Error("cancelled", "The workspace gateway was closed.");
  return self;
}

// What a screen conversation resolves to before anything is read for it.
struct ConversationTarget {
  std::string projectId;
  std::string organizationId;
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
};

// Takes the services by value, so the coroutine has its own copy and does not depend on the family
// while the organization is looked up.
QCoro::Task<ConversationTarget> resolveTarget(RivuWorkspaceConversations::Services services,
                                              std::string conversationId) {
  ConversationTarget target;
  target.projectId = services.projectIdForConversation(conversationId);
  target.conversations = services.conversations;
  QCoro::Task<std::string> resolving = services.organizationIdForProject(target.projectId);
  target.organizationId = co_await std::move(resolving);
  co_return target;
}

QCoro::Task<void> openForView(WeakGuard<RivuWorkspaceConversations> guard,
                              RivuWorkspaceConversationOpening opening) {
  // The family is held just while the call starts, not while the backend answers. The opened
  // conversation itself is dropped, since the view gets its data from the live documents.
  QCoro::Task<RivuProjectConversation> opened =
      requireFamily(guard)->openWorkspaceConversation(std::move(opening));
  co_await std::move(opened);
}

QCoro::Task<std::optional<Stream<ConversationView>>> openConversationView(
    WeakGuard<RivuWorkspaceConversations> guard, RivuWorkspaceConversations::Services services,
    std::string conversationId) {
  QCoro::Task<ConversationTarget> resolving = resolveTarget(services, conversationId);
  const ConversationTarget target = co_await std::move(resolving);
  // The backend is asked with the translated id, while the view built below keeps the screen's id,
  // by which the consumer knows the conversation.
  const std::string backendId = Ids::transportConversationIdOf(conversationId);
  const Stream<std::optional<RivuProjectConversation>> documents =
      target.conversations->observeProjectConversation(backendId, target.organizationId,
                                                       target.projectId);
  internal::StreamRelayHandlers<std::optional<RivuProjectConversation>, ConversationView> handlers;
  handlers.open = [documents] { return documents; };
  handlers.data = [conversationId](const std::optional<RivuProjectConversation>& document,
                                   StreamController<ConversationView>& controller) {
    // A missing document is passed on as an absent view instead of being skipped, so the consumer
    // learns that the conversation does not exist yet.
    controller.add(document ? ConversationView(RivuWorkspaceConversations::workspaceConversation(
                                  conversationId, *document))
                            : std::nullopt);
  };
  Stream<ConversationView> live = internal::relayStream(std::move(handlers));
  // A sketch's conversation is opened by the sketch itself; the gallery is never opened here.
  if (Ids::sketchIdOf(conversationId) ||
      RivuSketchConversationIdentity::isGallery(conversationId)) {
    // These two get the live documents alone, with no opening attached.
    co_return live;
  }
  // Opening is handed over as a preparation next to the live view, so the documents need not wait
  // for it. It holds the guard and not the family, and fails with "cancelled" if the family has
  // gone by then.
  internal::Preparation open =
      [guard, opening = RivuWorkspaceConversationOpening{.conversationId = backendId,
                                                         .organizationId = target.organizationId,
                                                         .projectId = target.projectId}] {
        return openForView(guard, opening);
      };
  co_return internal::liveWhilePreparing(std::move(live), std::move(open));
}

QCoro::Task<std::optional<FeedPages>> openFeedPages(
    WeakGuard<RivuWorkspaceConversations> guard, RivuWorkspaceConversations::Services services,
    std::string conversationId, std::optional<RivuConversationFeedCursor> olderThan) {
  QCoro::Task<ConversationTarget> resolving = resolveTarget(services, conversationId);
  const ConversationTarget target = co_await std::move(resolving);
  // The feed gateway is fetched after the wait and held by its own pointer, so the backfill below
  // can run without the family.
  const std::shared_ptr<RivuConversationFeedGateway> feed =
      requireFamily(guard)->conversationFeedGateway();
  const std::string scope = Ids::feedScopeOf(conversationId);
  // Older pages are observed as they are. The backfill belongs to the newest page, so paging back
  // does not start it again.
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
  // Never lets a failure out, so that the caller can wait for both jobs before it reports
  // anything. The failure that happens first is kept, and a second one is dropped.
  try {
    co_await std::move(task);
  } catch (...) {
    if (!*firstFailure) *firstFailure = std::current_exception();
  }
}

// Owns a copy of the hook, so replacing the hooks meanwhile does not destroy the function that is
// running. Since the hook is called inside this coroutine, an exception thrown by the call itself
// also ends up in the task, where settle records it.
QCoro::Task<bool> cancelLocalTurn(std::function<QCoro::Task<bool>(std::string)> cancel,
                                  std::string conversationId) {
  QCoro::Task<bool> cancelling = cancel(std::move(conversationId));
  co_return co_await std::move(cancelling);
}

}  // namespace

std::shared_ptr<RivuWorkspaceConversations> RivuWorkspaceConversations::create(Services services,
                                                                               Clock& clock) {
  return std::shared_ptr<RivuWorkspaceConversations>(
      new RivuWorkspaceConversations(std::move(services), clock));
}

RivuWorkspaceConversations::RivuWorkspaceConversations(Services services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock) {}

// ---- Views

RivuConversation RivuWorkspaceConversations::workspaceConversation(
    const std::string& conversationId, const RivuProjectConversation& conversation) {
  const std::optional<std::string> sketchId = Ids::sketchIdOf(conversationId);
  // The gallery belongs to the sketch scope but has no sketch id, so its scopeId below falls back
  // to the project id.
  const bool sketchScope = sketchId || RivuSketchConversationIdentity::isGallery(conversationId);
  // A document without a generation counts as generation 0.
  const std::int64_t generation = conversation.conversationGeneration.value_or(0);
  std::shared_ptr<const RivuConversationControl> control;
  if (conversation.executionControls) {
    // The control is copied out of the document, so the view can outlive it. If the document has
    // no entry for this conversation, the view's control stays null.
    const auto it = conversation.executionControls->find(executionControlKeyOf(conversationId));
    if (it != conversation.executionControls->end()) {
      control = std::make_shared<const RivuConversationControl>(it->second);
    }
  }
  RivuConversation view;
  view.id = conversationId;
  view.projectId = conversation.projectId;
  view.scope = sketchScope ? RivuConversationScope::sketch : RivuConversationScope::project;
  view.scopeId = sketchId.value_or(conversation.projectId);
  view.role = RivuAgentRole::manager;
  view.title = conversation.title;
  view.latestMessageAtIso8601 = conversation.latestMessageAtIso8601;
  view.updatedAtIso8601 = conversation.updatedAtIso8601;
  view.activeTurnId = conversation.activeTurnId;
  view.clearedAtIso8601 = conversation.clearedAtIso8601;
  // This value, historyExhausted, transportVersion and messagesSinceContextSummary are fixed here
  // and say nothing about the document.
  view.syncGeneration = 0;
  view.conversationGeneration = generation;
  // Clearing begins a new generation, so the cleared one is the one before: generation 3 gives 2.
  // At generation 0 there is none before it, and the field stays unset instead of becoming -1.
  if (conversation.clearedAtIso8601 && generation >= 1) {
    view.clearedConversationGeneration = generation - 1;
  }
  // The screen's model is the document's workTier. The settings commands map it the same way, so
  // the two must change together.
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

Stream<std::optional<RivuConversation>> RivuWorkspaceConversations::observeConversation(
    std::string conversationId) {
  // Captures a copy of the services and a weak guard, so an open stream does not keep the family
  // alive.
  internal::DeferredSource<ConversationView> open = [guard = weakGuard(this), services = m_services,
                                                     conversationId] {
    return openConversationView(guard, services, conversationId);
  };
  return internal::deferredStream<ConversationView>(std::move(open));
}

QCoro::Task<std::optional<RivuConversation>> RivuWorkspaceConversations::readConversation(
    std::string conversationId) {
  // Takes the first value of the same stream that the screen observes. For a project or ticket
  // conversation that stream comes with an opening, so reading is not free of side effects.
  const Stream<ConversationView> views = observeConversation(std::move(conversationId));
  QCoro::Task<ConversationView> first = views.first();
  co_return co_await std::move(first);
}

Stream<RivuConversationFeedPage> RivuWorkspaceConversations::observeLatestFeedPage(
    std::string conversationId) {
  internal::DeferredSource<RivuConversationFeedPage> open =
      [guard = weakGuard(this), services = m_services, conversationId] {
        // Without a cursor the newest page is opened, along with its backfill.
        return openFeedPages(guard, services, conversationId, std::nullopt);
      };
  return internal::deferredStream<RivuConversationFeedPage>(std::move(open));
}

Stream<RivuConversationFeedPage> RivuWorkspaceConversations::observeOlderFeedPage(
    std::string conversationId, RivuConversationFeedCursor cursor) {
  internal::DeferredSource<RivuConversationFeedPage> open =
      [guard = weakGuard(this), services = m_services, conversationId, cursor] {
        // The cursor selects the branch for older pages, which start from it.
        return openFeedPages(guard, services, conversationId, cursor);
      };
  return internal::deferredStream<RivuConversationFeedPage>(std::move(open));
}

QCoro::Task<RivuProjectConversation> RivuWorkspaceConversations::openWorkspaceConversation(
    RivuWorkspaceConversationOpening opening) {
  // Everything is taken before the first wait: the family may go while this runs.
  const std::optional<Future<void>> pendingSave =
      opening.sketchId && m_services.pendingSketchSave
          ? m_services.pendingSketchSave(opening.projectId, *opening.sketchId)
          : std::nullopt;
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  // A sketch's unsaved changes go first, so that the conversation is not opened for a sketch the
  // backend does not have in its latest state.
  if (pendingSave) co_await *pendingSave;
  // A sketch conversation has an id derived from the sketch: "s1" must come back as "sketch-s1".
  // Without a sketch the requested id must come back unchanged.
  const std::string expectedId =
      opening.sketchId ? "sketch-" + *opening.sketchId : opening.conversationId;
  QCoro::Task<RivuProjectConversation> opened = conversations->openProjectConversation(
      opening.organizationId, opening.projectId, opening.conversationId, opening.sketchId);
  RivuProjectConversation conversation = co_await std::move(opened);
  // Callers send messages and settings to the id returned here. An answer for another
  // conversation, project or organization therefore ends in an exception before anything is
  // written to it.
  if (conversation.id != expectedId || conversation.projectId != opening.projectId ||
      conversation.organizationId != opening.organizationId) {
    throw PlatformStateError(std::string(kConversationIdentityMessage));
  }
  co_return conversation;
}

std::shared_ptr<RivuConversationFeedGateway> RivuWorkspaceConversations::conversationFeedGateway() {
  // Created on first use and then shared, so all feed pages of this family go through the same
  // gateway.
  if (!m_conversationFeed) {
    m_conversationFeed =
        std::make_shared<RivuConversationFeedGateway>(m_services.backend, m_services.telemetry);
  }
  return m_conversationFeed;
}

// ---- Host hooks

void RivuWorkspaceConversations::connectLocalConversationIngress(RivuLocalConversationHooks hooks) {
  // Replaces the whole set: a hook left empty in the new set is off, even if the former set had
  // it. Commands that are already running may still hold copies of the former ones.
  m_localHooks = std::move(hooks);
}

void RivuWorkspaceConversations::notifyConversationCleared(std::string conversationId) {
  // The hook is optional; with no host connected the call does nothing.
  if (m_localHooks.conversationCleared) m_localHooks.conversationCleared(std::move(conversationId));
}

// ---- Commands

QCoro::Task<void> RivuWorkspaceConversations::sendUserMessage(std::string body,
                                                              std::string conversationId,
                                                              std::string projectId,
                                                              RivuSendUserMessageOptions options) {
  // The work runs in a fixed order: find the organization, open the conversation, choose the
  // provider, send, and wait until the message is stored. The guard and the gateway are taken
  // before the first wait because members may not be touched directly after it.
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  std::optional<std::string> sketchId;
  // A blank sketch id counts as none, and the message then goes to the conversation without a
  // target sketch.
  if (options.sketchContext && !text::isBlank(options.sketchContext->sketchId)) {
    sketchId = options.sketchContext->sketchId;
  }
  // The pending save of the sketch is awaited by the open.
  QCoro::Task<RivuProjectConversation> opening = requireFamily(guard)->openWorkspaceConversation(
      {.conversationId = Ids::transportConversationIdOf(conversationId),
       .organizationId = organizationId,
       .projectId = projectId,
       .sketchId = sketchId});
  const RivuProjectConversation opened = co_await std::move(opening);

  std::optional<std::string> requestedProvider = options.requestedProvider;
  std::function<void(RivuProjectConversationMessage)> localDispatch;
  {
    // The family is locked for this block alone, to copy what is needed from the hooks. If it has
    // gone, the call ends here with "cancelled" and nothing is sent.
    const std::shared_ptr<RivuWorkspaceConversations> self = requireFamily(guard);
    // A provider named in the options wins. The host is asked only when there is none, and if it
    // has no hook either, the request leaves the provider open.
    if (!requestedProvider && self->m_localHooks.requestedProvider) {
      requestedProvider = self->m_localHooks.requestedProvider(projectId);
    }
    localDispatch = self->m_localHooks.localDispatch;
  }
  // Plain means without a condition, ticket, sketch or attachments. This must be worked out before
  // the options are moved into the request below: a moved-from attachment list is normally empty,
  // and a message with files would then pass as plain.
  const bool early = !options.expectedFailureRevision && !options.onlyIfMissing &&
                     !options.ticketId && !options.sketchContext && options.attachments.empty();

  RivuProjectConversationSendRequest request;
  request.organizationId = organizationId;
  request.projectId = projectId;
  // The id returned by the opening is used, which for a sketch is the one derived from the sketch
  // id.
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
  // The mutation offers the message at once and a future for its stored form, which makes the
  // early local start possible.
  const RivuProjectConversationSendMutation mutation =
      conversations->sendMessage(std::move(request));
  // This device may start on a plain message before the backend confirms it.
  if (early && localDispatch) localDispatch(mutation.message);

  const Future<RivuProjectConversationMessage> persisted = mutation.persisted;
  const RivuProjectConversationMessage stored = co_await persisted;
  // A message can be stored and still carry a dispatch error, so reaching the store is not
  // success. The caller gets it as an exception, with "unavailable" and a general text in place of
  // a missing or blank code and message.
  if (stored.hasDispatchError()) {
    const std::string code = stored.failureCode && !text::isBlank(*stored.failureCode)
                                 ? *stored.failureCode
                                 : "unavailable";
    const std::string message = stored.failureMessage && !text::isBlank(*stored.failureMessage)
                                    ? *stored.failureMessage
                                    : "The message could not be sent.";
    throw RivuFoundationException(code, std::string(kSendOperation), message);
  }
  // A message that qualified for the early start is left out here, or this device could run it
  // twice. The others start now that they are stored, and only if they still wait for a host.
  if (!early && stored.isWaitingForHost()) {
    // The hooks installed now, which may have been replaced while the message was stored.
    if (const std::shared_ptr<RivuWorkspaceConversations> self = guard.lock();
        self && self->m_localHooks.localDispatch) {
      self->m_localHooks.localDispatch(stored);
    }
  }
}

QCoro::Task<RivuConversationControl> RivuWorkspaceConversations::controlConversationExecution(
    RivuWorkspaceConversationControl control) {
  // Taken before the wait; from there on the method uses its own locals and parameters and can
  // finish without the family.
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(control.projectId);
  const std::string organizationId = co_await std::move(resolving);
  RivuConversationControlRequest request;
  request.action = std::move(control.action);
  request.conversationId = Ids::transportConversationIdOf(control.conversationId);
  request.idempotencyKey = std::move(control.idempotencyKey);
  request.organizationId = organizationId;
  request.projectId = std::move(control.projectId);
  request.targetTicketId = controlTicketOf(control.conversationId);
  // Carries the caller's view of the control's sequence along. The stop request of
  // cancelConversationResponse sets none.
  request.expectedSequence = control.expectedControlSequence;
  QCoro::Task<RivuConversationControl> controlling =
      conversations->controlConversation(std::move(request));
  co_return co_await std::move(controlling);
}

QCoro::Task<void> RivuWorkspaceConversations::cancelConversationResponse(std::string conversationId,
                                                                         std::string projectId) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  std::function<QCoro::Task<bool>(std::string)> cancelLocal;
  std::int64_t now = 0;
  {
    // Locked once for both values. If the family has gone, the call fails here, before the backend
    // or the local turn has been asked to stop.
    const std::shared_ptr<RivuWorkspaceConversations> self = requireFamily(guard);
    cancelLocal = self->m_localHooks.cancelLocalTurn;
    now = self->m_clock.now().microsecondsSinceEpoch();
  }
  RivuConversationControlRequest request;
  request.action = "stop";
  request.conversationId = Ids::transportConversationIdOf(conversationId);
  // The time in microseconds makes each stop a request of its own, as in "stop:project-p1:1000".
  // With a fixed key, a later stop of the same conversation would look like a repetition of the
  // first.
  request.idempotencyKey = "stop:" + conversationId + ":" + std::to_string(now);
  request.organizationId = organizationId;
  request.projectId = projectId;
  request.targetTicketId = controlTicketOf(conversationId);

  const auto firstFailure = std::make_shared<std::exception_ptr>();
  // The task starts here and is awaited further down, so the backend's stop and the local one run
  // side by side and a slow backend does not delay the local turn's end.
  QCoro::Task<void> stopping =
      settle(conversations->controlConversation(std::move(request)), firstFailure);
  std::optional<QCoro::Task<void>> cancelling;
  // Without a host hook there is no local turn to stop, and the backend's answer alone decides the
  // result.
  if (cancelLocal) {
    cancelling.emplace(settle(cancelLocalTurn(cancelLocal, conversationId), firstFailure));
  }
  // Both jobs are awaited before a failure is rethrown. Leaving after the first would report an
  // end while the other was still running.
  co_await std::move(stopping);
  if (cancelling) co_await std::move(*cancelling);
  if (*firstFailure) std::rethrow_exception(*firstFailure);
}

QCoro::Task<void> RivuWorkspaceConversations::clearConversation(std::string conversationId,
                                                                std::string projectId) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  // A blank project id is derived from the conversation id; a given one is trimmed, as the lookup
  // and the backend calls below use it literally.
  const std::string project = text::isBlank(projectId)
                                  ? m_services.projectIdForConversation(conversationId)
                                  : text::trim(projectId);
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(project);
  const std::string organizationId = co_await std::move(resolving);
  const Stream<std::optional<RivuProjectConversation>> documents =
      conversations->observeProjectConversation(Ids::transportConversationIdOf(conversationId),
                                                organizationId, project);
  // The current document is read instead of opening the conversation, because opening could create
  // the very conversation that is to be cleared.
  QCoro::Task<std::optional<RivuProjectConversation>> reading = documents.first();
  const std::optional<RivuProjectConversation> existing = co_await std::move(reading);
  // A conversation that was never opened has nothing to clear.
  if (!existing) co_return;
  QCoro::Task<RivuProjectConversation> clearing =
      conversations->clearProjectConversation(existing->id, organizationId, project);
  co_await std::move(clearing);
  // The host is told only after the backend has cleared the conversation. If the family has gone
  // by then, the clearing still counts, so this is no error, unlike in the commands that use
  // requireFamily.
  if (const std::shared_ptr<RivuWorkspaceConversations> self = guard.lock()) {
    self->notifyConversationCleared(conversationId);
  }
}

QCoro::Task<void> RivuWorkspaceConversations::updateConversationSettings(
    RivuWorkspaceConversationSettings settings) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  const std::string projectId = m_services.projectIdForConversation(settings.conversationId);
  // Passing the sketch on makes the opening wait for its pending save and expect the sketch's
  // conversation id.
  const std::optional<std::string> sketchId = Ids::sketchIdOf(settings.conversationId);
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  // Settings are written to an existing conversation, so it is opened first, and its returned id
  // is the one that gets updated.
  QCoro::Task<RivuProjectConversation> opening = requireFamily(guard)->openWorkspaceConversation(
      {.conversationId = Ids::transportConversationIdOf(settings.conversationId),
       .organizationId = organizationId,
       .projectId = projectId,
       .sketchId = sketchId});
  const RivuProjectConversation opened = co_await std::move(opening);
  RivuConversationSettingsUpdate update;
  update.organizationId = organizationId;
  update.projectId = projectId;
  update.conversationId = opened.id;
  update.preferredAgentBackend = std::move(settings.agentBackendPreference);
  update.clearPreferredAgentBackend = settings.clearAgentBackendPreference;
  // An absent service tier means removing the stored one, not leaving it alone. The preferred
  // agent backend differs: it has a separate flag for removal.
  update.clearServiceTier = !settings.serviceTier;
  update.serviceTier = std::move(settings.serviceTier);
  update.workTier = std::move(settings.workTier);
  update.reasoningLevel = std::move(settings.reasoningLevel);
  QCoro::Task<RivuProjectConversation> updating =
      conversations->updateConversationSettingsDocument(std::move(update));
  co_await std::move(updating);
}

QCoro::Task<void> RivuWorkspaceConversations::updateManagerConversationSettingsAcrossProjects(
    RivuManagerConversationSettings settings) {
  const auto guard = weakGuard(this);
  // The current project comes first and each project is kept once: with p1 as the current one and
  // p2, p1, p2 in the list, the order is p1, p2. A repeated id would otherwise write the same
  // settings twice.
  std::vector<std::string> ordered{settings.projectId};
  for (std::string& id : settings.projectIds) {
    if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) {
      ordered.push_back(std::move(id));
    }
  }
  // One project after another; the first failure leaves the rest untouched.
  for (const std::string& id : ordered) {
    // The family is looked up anew for each project, so closing it stops the run between two
    // projects. Projects that are already done keep their new settings. An absent service tier is
    // passed on as well and removes the stored one in each project reached.
    QCoro::Task<void> updating =
        requireFamily(guard)->updateConversationSettings({.conversationId = "project-" + id,
                                                          .workTier = settings.model,
                                                          .reasoningLevel = settings.reasoningLevel,
                                                          .serviceTier = settings.serviceTier});
    co_await std::move(updating);
  }
}

}  // namespace trevix

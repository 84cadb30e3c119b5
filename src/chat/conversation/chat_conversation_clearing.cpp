/*
 * Carries out what the chat does to the selected conversation as a whole: clearing it, changing
 * its settings and loading it again, and passes agent and ticket requests on to the chat context.
 * Clears and settings changes go through the core's predictions: an `apply` function computes the
 * state shown at once, and a `commit` coroutine makes the gateway call. Both kinds of write are
 * chained, a clear behind the one held in the conversation's slot and a settings write behind
 * m_pendingSettingsWrite. The slot also holds the clear's cut-off and generations, which
 * messageSurvivesConversationClear compares with a message to tell whether it is older than the
 * clear.
 */
#include "chat/conversation/chat_conversation_clearing.h"

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_conversation_feed.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/chat_sketch_conversations.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

namespace {

Error clearStateError(std::string message) {
  return Error("invalid_state", std::move(message));
}

// Waits for an earlier step of a chain whose failure its own caller already has.
QCoro::Task<void> awaitIgnoringFailure(Future<void> previous) {
  // Without the catch, the failure of an earlier settings write would be thrown into the next one,
  // which would then end before sending anything.
  try {
    co_await previous;
  } catch (...) {
  }
}

// Takes the highest marker in the feed, so several marker rows in any order give one answer: 2 and
// 3 give 3. Rows without a usable number are passed over, and -1 means no marker, which is below
// the smallest generation a clear expects from a record at 0.
std::int64_t clearedGenerationMarkerOf(const ConversationState& state) {
  std::int64_t highest = -1;
  for (const RivuConversationFeedEntry& entry : state.feedEntries()) {
    if (entry.id != "feed-generation" || !entry.presentation) continue;
    const Value& presentation = *entry.presentation;
    if (!presentation.is_object()) continue;
    const auto it = presentation.find("clearedGeneration");
    if (it != presentation.end() && it->is_number()) {
      highest = std::max(highest, it->get<std::int64_t>());
    }
  }
  return highest;
}

bool sketchOnScreenIs(const std::optional<RivuSketchContext>& visible,
                      const std::string& conversationId) {
  return visible && RivuSketchConversationIdentity::matches(conversationId, visible->sketchId);
}

}  // namespace

ChatConversationClearing::ChatConversationClearing(ChatProviderCore& core,
                                                   ChatConversationFeed& feed,
                                                   ChatSketchConversations& sketches)
    : m_core(core), m_feed(feed), m_sketches(sketches) {}

bool ChatConversationClearing::isDisposed() const {
  return m_core.isDisposed();
}

// ---- Clearing

QCoro::Task<void> ChatConversationClearing::clearSelectedConversation() {
  if (m_core.isDisposed()) co_return;
  // The conversation, project and generation are all read from this one snapshot, so they belong
  // together even if the state is replaced later.
  const ChatProviderCore::StatePtr current = m_core.state();
  const std::string conversationId = current->selectedConversationId();
  const std::string projectId = current->selectedProjectId();
  if (conversationId.empty() || projectId.empty()) co_return;
  // A clear of a conversation that is still resolving would land on the provisional one.
  if (!m_sketches.isResolvedSketchConversation(conversationId))
    throw ChatSketchConversations::sketchStillResolvingError();
  // The generation this clear starts is one past the held record's, or 1 when no record is loaded.
  // With a held generation of 4 it is 5: a marker of 4, left by an earlier clear, does not confirm
  // the prediction, and one of 5 or more does.
  const std::int64_t expected =
      (current->selectedConversation() ? current->selectedConversation()->conversationGeneration
                                       : 0) +
      1;

  auto apply =
      [conversationId](const ChatProviderCore::StatePtr& state) -> ChatProviderCore::StatePtr {
    // The user may have moved to another conversation while the prediction is still held, and that
    // one's entries must stay.
    if (state->selectedConversationId() != conversationId) return state;
    ConversationState::Changes changes;
    changes.feedEntries = std::vector<RivuConversationFeedEntry>{};
    if (const auto& held = state->selectedConversation()) {
      RivuConversation cleared = *held;
      // The thread and the turn belong to the cleared generation, so the shown record must not
      // point to them or look busy. Its conversationGeneration is left as it was.
      cleared.codexThreadId.reset();
      cleared.isResponding = false;
      cleared.activity = RivuConversationActivity::idle;
      cleared.activeTurnId.reset();
      changes.selectedConversation = std::move(cleared);
    }
    return std::make_shared<const ConversationState>(state->copyWith(std::move(changes)));
  };
  // Leaving the conversation counts as confirmed too, because the state then holds another
  // conversation's feed, where this clear's marker cannot be looked for.
  auto isConfirmed = [conversationId, expected](const ChatProviderCore::StatePtr& state) {
    return state->selectedConversationId() != conversationId ||
           clearedGenerationMarkerOf(*state) >= expected;
  };
  const auto guard = m_core.guard(this);
  // Captures the guard and plain values instead of `this`, since it can start when the provider
  // has already gone.
  auto commit = [guard, conversationId, projectId, expected]() -> QCoro::Task<void> {
    auto self = guard.lock();
    if (!self) throw clearStateError("The chat is no longer shown.");
    const Future<void> clearing =
        self->clearConversationAndCodexTask(conversationId, projectId, expected);
    // Lets go of the provider before the wait, so a slow clear does not hold it; the future alone
    // carries the result.
    self.reset();
    co_await clearing;
  };
  QCoro::Task<void> predicting = m_core.states().predict(
      std::move(commit), std::move(apply),
      PredictionOptions<ChatProviderCore::StatePtr, void>{.isConfirmed = std::move(isConfirmed)});
  co_await std::move(predicting);
}

// Appends a clear to the conversation's chain. It takes the slot's current operation, starts a run
// that waits for it, and stores the new run as the tail, so a third clear waits for the second and
// not for the first. The stored future is also what the caller awaits.
Future<void> ChatConversationClearing::clearConversationAndCodexTask(std::string conversationId,
                                                                     std::string projectId,
                                                                     std::int64_t generation) {
  Future<void> previous = m_core.slot(conversationId).clearOperation;
  const Future<void> operation = toFuture<void>(runClearAfter(
      m_core.guard(this), std::move(previous), conversationId, std::move(projectId), generation));
  m_core.slot(conversationId).clearOperation = operation;
  const auto guard = m_core.guard(this);
  // Empties the slot only while this operation is still the tail. If clear B was queued behind
  // clear A, the end of A leaves B in place, so that a clear C can still wait for B.
  operation.whenDone([guard, conversationId, operation] {
    auto self = guard.lock();
    if (!self) return;
    Future<void>& held = self->m_core.slot(conversationId).clearOperation;
    if (held.isValid() && held == operation) held = Future<void>();
  });
  return operation;
}

// Static and given everything by value, so nothing it uses across a wait depends on the provider.
// Each use of the core locks the guard anew: a provider that went before the request ends the
// clear with an error, while one that went after it only skips the bookkeeping.
QCoro::Task<void> ChatConversationClearing::runClearAfter(WeakGuard<ChatConversationClearing> guard,
                                                          Future<void> previous,
                                                          std::string conversationId,
                                                          std::string projectId,
                                                          std::int64_t generation) {
  // Policy: a failed earlier clear is logged and this one runs all the same.
  if (previous.isValid()) {
    std::exception_ptr failure;
    try {
      co_await previous;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (auto self = guard.lock()) {
        self->m_core.log().failure(
            "Trevix Rivu is retrying a conversation clear after the prior clear failed", failure);
      }
    }
  }
  // The gateway is held on its own, so the request can finish without the provider. The block ends
  // the guard's hold before that wait begins.
  std::shared_ptr<RivuGateway> gateway;
  {
    auto self = guard.lock();
    if (!self) throw clearStateError("The chat is no longer shown.");
    // As it reads back from its text, so a stored time compares equal to it.
    const Instant now = self->m_core.clock().now();
    // Set before the request goes out, so messages created up to now are already measured against
    // this clear while it runs.
    self->m_core.slot(conversationId).clearCutoff = parseIso8601(now.toIso8601()).value_or(now);
    gateway = self->m_core.gateway();
  }
  // A failure leaves the coroutine here, so clearedIntoGeneration below records only clears whose
  // gateway call returned normally.
  co_await gateway->clearConversation(conversationId, projectId);
  // A read right after the clear may still give the cached conversation of the old generation.
  if (auto self = guard.lock()) {
    std::optional<std::int64_t>& known = self->m_core.slot(conversationId).clearedIntoGeneration;
    // The value only rises: with 5 known, the end of a clear into 4 leaves 5.
    known = std::max(known.value_or(0), generation);
  }
}

// Takes over the clear marks that a received record carries. Generation and time are handled apart
// and each only moves forward, so an older record delivered late cannot lower either. A record
// whose time is missing or unreadable still has its generation kept.
void ChatConversationClearing::rememberConversationClearCutoff(
    const std::optional<RivuConversation>& conversation) {
  if (!conversation) return;
  const std::string& id = conversation->id;
  ConversationSlot& slot = m_core.slot(id);
  if (const auto generation = conversation->clearedConversationGeneration) {
    if (!slot.clearGeneration || *slot.clearGeneration < *generation) {
      slot.clearGeneration = *generation;
    }
  }
  if (!conversation->clearedAtIso8601) return;
  const std::optional<Instant> clearedAt = parseIso8601(*conversation->clearedAtIso8601);
  if (!clearedAt) return;
  // Stops a repeated or older time, so the gateway is told only when the cut-off moves on and not
  // at each delivery of the same record.
  if (slot.clearCutoff && !(*clearedAt > *slot.clearCutoff)) return;
  slot.clearCutoff = *clearedAt;
  m_core.gateway()->notifyConversationCleared(id);
}

// Generations decide when both sides have one, whatever the times say: after a cleared generation
// of 3, a message of 3 is dropped and one of 4 stays. Otherwise the creation time must lie after
// the cut-off; an equal or unreadable time counts as old. With no cut-off the message stays.
bool ChatConversationClearing::messageSurvivesConversationClear(const RivuMessage& message) const {
  const ConversationSlot* held = m_core.findSlot(message.conversationId);
  if (held && held->clearGeneration && message.conversationGeneration) {
    return *message.conversationGeneration > *held->clearGeneration;
  }
  if (!held || !held->clearCutoff) return true;
  const std::optional<Instant> created = parseIso8601(message.createdAtIso8601);
  return created && *created > *held->clearCutoff;
}

// ---- Settings

QCoro::Task<void> ChatConversationClearing::updateConversationSettings(
    std::optional<std::string> model, std::optional<std::string> reasoningEffort,
    std::optional<std::string> serviceTier) {
  if (m_core.isDisposed()) co_return;
  const ChatProviderCore::StatePtr current = m_core.state();
  const std::string conversationId = current->selectedConversationId();
  if (!m_sketches.isResolvedSketchConversation(conversationId))
    throw ChatSketchConversations::sketchStillResolvingError();
  const std::string projectId = current->selectedProjectId();
  const std::optional<RivuConversation>& held = current->selectedConversation();
  // A record that is not loaded counts as different, so the Main Chat's settings are still spread
  // to the projects when there is nothing to compare with.
  const bool differs = !held || held->model != model || held->reasoningEffort != reasoningEffort ||
                       held->serviceTier != serviceTier;
  // Saving the Main Chat with unchanged values is not spread; it takes the single-conversation
  // call in commitConversationSettings.
  const bool acrossProjects =
      conversationId == projectConversationIdFor(projectId) && !projectId.empty() && differs;
  std::vector<std::string> projectIds;
  for (const RivuProject& project : current->projects()) projectIds.push_back(project.id);
  // Read once, outside `apply`, so that the predicted record has the same time however often it is
  // computed.
  const std::string updatedAt = m_core.clock().now().toIso8601();
  // Must be read before the field is replaced below, or the write would wait for itself.
  const Future<void> previous = m_pendingSettingsWrite;

  auto apply = [conversationId, model, reasoningEffort, serviceTier,
                updatedAt](const ChatProviderCore::StatePtr& state) -> ChatProviderCore::StatePtr {
    // Without a loaded record there is nothing to show the change on, but the commit still sends
    // it.
    if (state->selectedConversationId() != conversationId || !state->selectedConversation()) {
      return state;
    }
    RivuConversation changed = *state->selectedConversation();
    changed.model = model;
    changed.reasoningEffort = reasoningEffort;
    changed.serviceTier = serviceTier;
    changed.updatedAtIso8601 = updatedAt;
    return std::make_shared<const ConversationState>(
        state->copyWith({.selectedConversation = std::move(changed)}));
  };
  auto commit = [gateway = m_core.gateway(), context = m_core.context(), previous,
                 settings = SettingsWrite{.acrossProjects = acrossProjects,
                                          .conversationId = conversationId,
                                          .projectId = projectId,
                                          .projectIds = std::move(projectIds),
                                          .model = model,
                                          .reasoningEffort = reasoningEffort,
                                          .serviceTier = serviceTier}]() -> QCoro::Task<void> {
    // Returns the coroutine instead of awaiting it. Its parameters are taken by value, so the
    // running write has its own copies and does not depend on this lambda's captures.
    return commitConversationSettings(gateway, context, previous, settings);
  };
  // As a future the write can be awaited by this caller, by the next settings write and by whoever
  // reads pendingSettingsWrite.
  const Future<void> write =
      toFuture<void>(m_core.states().predict(std::move(commit), std::move(apply)));
  m_pendingSettingsWrite = write;
  const auto guard = m_core.guard(this);
  write.whenDone([guard, write] {
    auto self = guard.lock();
    // Only the latest write empties the field: with A and then B started, the end of A leaves B
    // there for others to wait on.
    if (self && self->m_pendingSettingsWrite.isValid() && self->m_pendingSettingsWrite == write) {
      self->m_pendingSettingsWrite = Future<void>();
    }
  });
  co_await write;
}

QCoro::Task<void> ChatConversationClearing::commitConversationSettings(
    std::shared_ptr<RivuGateway> gateway, std::shared_ptr<ChatContext> context,
    Future<void> previous, SettingsWrite write) {
  // For the sketch on screen its save is awaited first, and if that fails the settings are not
  // sent.
  if (sketchOnScreenIs(context->sketches().visibleSketchContext(), write.conversationId)) {
    co_await context->sketches().ensureVisibleSketchSaved();
  }
  // Keeps the writes in the order of the calls, so the user's last choice is also the last to be
  // sent.
  if (previous.isValid()) co_await awaitIgnoringFailure(previous);
  if (write.acrossProjects) {
    // The selected project's Main Chat first, then the others in catalog order.
    std::vector<std::string> ordered{write.projectId};
    // The selected project is already at the front and is skipped here, so it is not sent twice:
    // with b selected and a catalog of a, b, c, the order is b, a, c.
    for (const std::string& id : write.projectIds) {
      if (id != write.projectId) ordered.push_back(id);
    }
    // An unset model or reasoning effort travels as an empty string, while an unset service tier
    // stays unset.
    co_await gateway->updateManagerConversationSettingsAcrossProjects(
        RivuManagerConversationSettings{
            .model = write.model.value_or(std::string()),
            .projectIds = std::move(ordered),
            .reasoningLevel = write.reasoningEffort.value_or(std::string()),
            .projectId = write.projectId,
            .serviceTier = write.serviceTier});
  } else {
    co_await gateway->updateConversationSettings(RivuWorkspaceConversationSettings{
        .conversationId = write.conversationId,
        .workTier = write.model.value_or(std::string()),
        .reasoningLevel = write.reasoningEffort.value_or(std::string()),
        .serviceTier = write.serviceTier});
  }
}

// Loads the selected conversation again. If it belongs to the visible sketch, it goes back through
// the sketch selection, with the earlier resolution forgotten first; any other conversation goes
// through the feed. Without a selection it does nothing.
QCoro::Task<void> ChatConversationClearing::retrySelectedConversation() {
  const std::string selected = m_core.confirmed().selectedConversationId();
  if (selected.empty()) co_return;
  const auto visible = m_core.context()->sketches().visibleSketchContext();
  if (visible && RivuSketchConversationIdentity::matches(selected, visible->sketchId)) {
    m_sketches.forgetResolution(visible->projectId, visible->sketchId);
    for (RivuSketch& sketch : m_core.context()->sketches().sketchesFor(visible->projectId)) {
      if (sketch.projectId == visible->projectId && sketch.id == visible->sketchId) {
        co_await m_sketches.selectSketchConversation(std::move(sketch));
        co_return;
      }
    }
    // The project's list does not hold the visible sketch, so it is selected by its ids alone.
    co_await m_sketches.selectSketchConversationIdentity(visible->projectId, visible->sketchId);
    co_return;
  }
  // Forced, because an unforced selection returns early when the conversation is already selected
  // and its feed subscription is active.
  co_await m_feed.selectConversation(selected, true);
}

QCoro::Task<void> ChatConversationClearing::updateWorkspaceAgentBackend(std::string backend) {
  // Capitals and outer spaces are accepted; any other spelling throws before the context is asked
  // to change anything.
  const std::string chosen = text::toLower(text::trim(backend));
  if (chosen != "codex" && chosen != "claude") {
    throw Error("invalid_argument", "Choose Codex or Claude.");
  }
  co_await m_core.context()->agents().selectBackend(chosen);
}

// ---- Agent backends

bool ChatConversationClearing::showsAgentBackendChoice() const {
  return m_core.context()->agents().showsAgentBackendChoice();
}

bool ChatConversationClearing::agentBackendUsesUsageReserve(std::string backend) const {
  return m_core.context()->agents().agentBackendUsesUsageReserve(std::move(backend));
}

bool ChatConversationClearing::managerChatMayUseUsageReserve() const {
  return m_core.context()->agents().managerChatMayUseUsageReserve();
}

std::string ChatConversationClearing::currentAgentBackendForConversation(
    const std::optional<RivuConversation>& conversation) const {
  return m_core.context()->agents().currentAgentBackendForConversation(conversation);
}

// Prefers what the open ticket conversation shows over the general answer. The feed is walked from
// its end, and the first activity entry found that is not deleted and is marked active decides. If
// the ticket's conversation is not selected, or that entry names no backend, the context's agents
// answer.
std::optional<std::string> ChatConversationClearing::currentAgentBackendForTicket(
    const RivuTicket& ticket) const {
  const ChatProviderCore::StatePtr current = m_core.state();
  if (current->selectedConversationId() ==
      ticketConversationIdFor(current->selectedProjectId(), ticket.id)) {
    const auto& feed = current->feedEntries();
    for (auto it = feed.rbegin(); it != feed.rend(); ++it) {
      if (it->kind != "activity" || it->deleted) continue;
      const Value* presentation = it->presentation.get();
      if (!presentation || !presentation->is_object()) continue;
      const auto active = presentation->find("isActive");
      // A missing or non-boolean flag counts as inactive, so the search goes on to the entry
      // before it.
      if (active == presentation->end() || !active->is_boolean() || !active->get<bool>()) continue;
      const auto backend = presentation->find("agentBackend");
      if (backend != presentation->end() && backend->is_string() &&
          !backend->get<std::string>().empty()) {
        return backend->get<std::string>();
      }
      // Ends the search even though this active entry names no backend, so that an earlier entry
      // cannot answer for the current one.
      break;
    }
  }
  return m_core.context()->agents().currentAgentBackendForTicket(ticket);
}

std::vector<std::string> ChatConversationClearing::unavailableAgentBackends() const {
  return m_core.context()->agents().unavailableAgentBackends();
}

// ---- The active job and ticket provider changes

QCoro::Task<void> ChatConversationClearing::cancelActiveJob() {
  // Awaiting the context's call lets its failure reach the caller here, as it does in the other
  // job and ticket actions below.
  co_await m_core.context()->tickets().cancelActiveJob();
}

QCoro::Task<void> ChatConversationClearing::resumeActiveJob() {
  co_await m_core.context()->tickets().resumeActiveJob();
}

bool ChatConversationClearing::isChangingTicketProvider(std::string ticketId) const {
  return m_core.context()->tickets().isChangingProvider(std::move(ticketId));
}

std::exception_ptr ChatConversationClearing::ticketProviderChangeError(std::string ticketId) const {
  return m_core.context()->tickets().providerChangeErrorFor(std::move(ticketId));
}

QCoro::Task<void> ChatConversationClearing::retryTicketProviderChange(std::string ticketId) {
  co_await m_core.context()->tickets().retryProviderChange(std::move(ticketId));
}

}  // namespace trevix

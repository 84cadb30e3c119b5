// Clearing a conversation (the timeline empties at once and stays empty until the backend's
// generation marker confirms the clear), the clear cut-offs that keep older rows from coming
// back, the conversation's model settings (the Main Chat's across every project), and the
// provider's agent-backend queries and job actions.

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_impl.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

namespace {

// Applies clears and settings changes to the screen first and sends them to the gateway
// afterwards. Both go through m_manager.predict, with an apply step that rewrites the shown state
// and a commit step that does the network work. Clears queue per conversation in
// m_clearOperations, and settings writes queue in one line through m_pendingSettingsWrite. The
// maps of clear cut-offs and generations, filled by local clears and by conversations read from
// the backend, decide in messageSurvivesConversationClear which rows may still appear. The agent
// and job methods mostly pass the call on to the context's adapters.
Error clearStateError(std::string message) {
  return Error("invalid_state", std::move(message));
}

// Waits for an earlier step of a chain whose failure its own caller already has.
QCoro::Task<void> awaitIgnoringFailure(Future<void> previous) {
  try {
    co_await previous;
  } catch (...) {
  }
}

// Returns the highest cleared generation among the marker entries, or -1 if there is none, which
// stays below the expected value of a first clear (1). Markers of 3 and 5 give 5. Entries with a
// missing or malformed presentation are skipped.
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

Error ChatProviderImpl::sketchStillResolvingError() {
  return clearStateError("The sketch conversation is still resolving. Retry after it loads.");
}

// ---- Clearing

QCoro::Task<void> ChatProviderImpl::clearSelectedConversation() {
  // A disposed provider or an empty selection ends the clear quietly, whereas a sketch
  // conversation that is still resolving throws, so the caller can tell the user to retry.
  if (m_disposed) co_return;
  const StatePtr current = state();
  const std::string conversationId = current->selectedConversationId();
  const std::string projectId = current->selectedProjectId();
  if (conversationId.empty() || projectId.empty()) co_return;
  // A clear of a conversation that is still resolving would land on the provisional one.
  if (!isResolvedSketchConversation(conversationId)) throw sketchStillResolvingError();
  // A clear moves the conversation to the next generation: from 4 the marker must reach 5. Without
  // a loaded conversation the count starts at 0, so 1 is expected.
  const std::int64_t expected =
      (current->selectedConversation() ? current->selectedConversation()->conversationGeneration
                                       : 0) +
      1;

  // Captures the conversation id because the selection can change while the prediction is alive;
  // for another conversation it hands back the same state untouched. The thread, the active turn
  // and the responding flag are reset along with the feed, so the emptied timeline does not look
  // busy.
  auto apply = [conversationId](const StatePtr& state) -> StatePtr {
    if (state->selectedConversationId() != conversationId) return state;
    ConversationState::Changes changes;
    changes.feedEntries = std::vector<RivuConversationFeedEntry>{};
    if (const auto& held = state->selectedConversation()) {
      RivuConversation cleared = *held;
      cleared.codexThreadId.reset();
      cleared.isResponding = false;
      cleared.activity = RivuConversationActivity::idle;
      cleared.activeTurnId.reset();
      changes.selectedConversation = std::move(cleared);
    }
    return std::make_shared<const ConversationState>(state->copyWith(std::move(changes)));
  };
  // The prediction holds until the feed's marker catches up: with 5 expected, a marker of 4 keeps
  // the timeline empty and 5 or 6 releases it. Selecting another conversation also counts as
  // confirmed, since there is nothing left to hide.
  auto isConfirmed = [conversationId, expected](const StatePtr& state) {
    return state->selectedConversationId() != conversationId ||
           clearedGenerationMarkerOf(*state) >= expected;
  };
  const auto guard = weakGuard(this);
  auto commit = [guard, conversationId, projectId, expected]() -> QCoro::Task<void> {
    auto self = guard.lock();
    if (!self) throw clearStateError("The chat is no longer shown.");
    const Future<void> clearing =
        self->clearConversationAndCodexTask(conversationId, projectId, expected);
    // Only the future is needed from here on, so the provider is let go and the wait does not keep
    // it alive.
    self.reset();
    co_await clearing;
  };
  QCoro::Task<void> predicting = m_manager.predict(
      std::move(commit), std::move(apply),
      PredictionOptions<StatePtr, void>{.isConfirmed = std::move(isConfirmed)});
  co_await std::move(predicting);
}

// Chains clears of one conversation so that they reach the gateway one after another. Each new
// operation takes the stored one as its predecessor and then replaces it in the map: with clears
// A, B and C, C waits for B, which waited for A. Other conversations are not held up.
Future<void> ChatProviderImpl::clearConversationAndCodexTask(std::string conversationId,
                                                             std::string projectId,
                                                             std::int64_t generation) {
  Future<void> previous;
  if (const auto it = m_clearOperations.find(conversationId); it != m_clearOperations.end()) {
    previous = it->second;
  }
  const Future<void> operation = toFuture<void>(
      runClearAfter(weakGuard(this), std::move(previous), conversationId, std::move(projectId),
                    generation));
  m_clearOperations.insert_or_assign(conversationId, operation);
  const auto guard = weakGuard(this);
  operation.whenDone([guard, conversationId, operation] {
    auto self = guard.lock();
    if (!self) return;
    const auto it = self->m_clearOperations.find(conversationId);
    // When A finishes while B is already stored, the entry is B's and must stay, or the next clear
    // would not wait for B.
    if (it != self->m_clearOperations.end() && it->second == operation) {
      self->m_clearOperations.erase(it);
    }
  });
  return operation;
}

QCoro::Task<void> ChatProviderImpl::runClearAfter(WeakGuard<ChatProviderImpl> guard,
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
        self->m_services.log->failure(
            "Trevix Rivu is retrying a conversation clear after the prior clear failed", failure);
      }
    }
  }
  // The gateway is taken as a shared pointer inside a short scope, so the network call below runs
  // without holding the provider.
  std::shared_ptr<RivuGateway> gateway;
  {
    auto self = guard.lock();
    if (!self) throw clearStateError("The chat is no longer shown.");
    // As it reads back from its text, so a stored time compares equal to it.
    const Instant now = self->m_services.clock->now();
    // The cut-off is set before the request goes out, so older rows that arrive while the clear is
    // running are already filtered.
    self->m_clearCutoffs.insert_or_assign(conversationId,
                                          parseIso8601(now.toIso8601()).value_or(now));
    gateway = self->m_gateway;
  }
  co_await gateway->clearConversation(conversationId, projectId);
  // A read right after the clear may still give the cached conversation of the old generation.
  if (auto self = guard.lock()) {
    // A new entry starts at 0, and max keeps the value from going back: if 6 is known, a clear
    // that finishes with 5 leaves 6.
    std::int64_t& known = self->m_clearedIntoGenerations[conversationId];
    known = std::max(known, generation);
  }
}

void ChatProviderImpl::rememberConversationClearCutoff(
    const std::optional<RivuConversation>& conversation) {
  // Takes over what the backend reports about a clear, which may have been made elsewhere. The
  // generation and the time are handled separately, since a conversation may carry just one of
  // them, and here both only move forward.
  if (!conversation) return;
  const std::string& id = conversation->id;
  if (const auto generation = conversation->clearedConversationGeneration) {
    const auto held = m_clearGenerations.find(id);
    if (held == m_clearGenerations.end() || held->second < *generation) {
      m_clearGenerations.insert_or_assign(id, *generation);
    }
  }
  if (!conversation->clearedAtIso8601) return;
  const std::optional<Instant> clearedAt = parseIso8601(*conversation->clearedAtIso8601);
  // A time that cannot be parsed leaves the held cut-off as it is.
  if (!clearedAt) return;
  const auto held = m_clearCutoffs.find(id);
  // An equal or older time is no news, so reading the same conversation twice notifies the gateway
  // once. The cut-off a local clear has set counts here as well: held at 12:00:05, a reported
  // 12:00:04 changes nothing.
  if (held != m_clearCutoffs.end() && !(*clearedAt > held->second)) return;
  m_clearCutoffs.insert_or_assign(id, *clearedAt);
  m_gateway->notifyConversationCleared(id);
}

// The generation decides when both the message and the conversation have one, because it does not
// depend on clocks; the creation time is the fallback.
bool ChatProviderImpl::messageSurvivesConversationClear(const RivuMessage& message) const {
  const auto generation = m_clearGenerations.find(message.conversationId);
  if (generation != m_clearGenerations.end() && message.conversationGeneration) {
    // The cleared generation itself is gone: after clearing generation 4, a message of 4 is
    // dropped and one of 5 stays, whatever its creation time.
    return *message.conversationGeneration > generation->second;
  }
  const auto cutoff = m_clearCutoffs.find(message.conversationId);
  if (cutoff == m_clearCutoffs.end()) return true;
  const std::optional<Instant> created = parseIso8601(message.createdAtIso8601);
  // With a cut-off in place, a message created at exactly that time, or with an unreadable time,
  // does not survive.
  return created && *created > cutoff->second;
}

// ---- Settings

QCoro::Task<void> ChatProviderImpl::updateConversationSettings(
    std::optional<std::string> model, std::optional<std::string> reasoningEffort,
    std::optional<std::string> serviceTier) {
  if (m_disposed) co_return;
  const StatePtr current = state();
  const std::string conversationId = current->selectedConversationId();
  if (!isResolvedSketchConversation(conversationId)) throw sketchStillResolvingError();
  const std::string projectId = current->selectedProjectId();
  const std::optional<RivuConversation>& held = current->selectedConversation();
  const bool differs = !held || held->model != model || held->reasoningEffort != reasoningEffort ||
                       held->serviceTier != serviceTier;
  // The Main Chat's settings go to all projects only when something differs from the held
  // conversation. An unchanged choice takes the single-conversation write instead.
  const bool acrossProjects =
      conversationId == projectConversationIdFor(projectId) && !projectId.empty() && differs;
  std::vector<std::string> projectIds;
  for (const RivuProject& project : current->projects()) projectIds.push_back(project.id);
  // Fixed once, outside apply, so that applying the change again to a newer state gives the same
  // time.
  const std::string updatedAt = m_services.clock->now().toIso8601();
  // Read before this write replaces it below; otherwise the write would have no earlier one to
  // wait for.
  const Future<void> previous = m_pendingSettingsWrite;

  auto apply = [conversationId, model, reasoningEffort, serviceTier,
                updatedAt](const StatePtr& state) -> StatePtr {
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
  std::shared_ptr<RivuGateway> gateway = m_gateway;
  std::shared_ptr<ChatContext> context = m_context;
  // Holds the gateway and the context but not the provider, so a write that has started can finish
  // without it. The lambda is no coroutine itself: it copies its captures into the parameters of
  // the task it returns, which therefore does not depend on the closure.
  auto commit = [gateway, context, previous, acrossProjects, conversationId, projectId,
                 projectIds, model, reasoningEffort, serviceTier]() -> QCoro::Task<void> {
    return commitConversationSettings(gateway, context, previous, acrossProjects, conversationId,
                                      projectId, projectIds, model, reasoningEffort, serviceTier);
  };
  const Future<void> write = toFuture<void>(m_manager.predict(std::move(commit), std::move(apply)));
  m_pendingSettingsWrite = write;
  const auto guard = weakGuard(this);
  write.whenDone([guard, write] {
    auto self = guard.lock();
    // Clears the pending write only if no later call has stored its own in the meantime, so the
    // queue keeps its tail.
    if (self && self->m_pendingSettingsWrite.isValid() && self->m_pendingSettingsWrite == write) {
      self->m_pendingSettingsWrite = Future<void>();
    }
  });
  co_await write;
}

QCoro::Task<void> ChatProviderImpl::commitConversationSettings(
    std::shared_ptr<RivuGateway> gateway, std::shared_ptr<ChatContext> context,
    Future<void> previous, bool acrossProjects, std::string conversationId, std::string projectId,
    std::vector<std::string> projectIds, std::optional<std::string> model,
    std::optional<std::string> reasoningEffort, std::optional<std::string> serviceTier) {
  // If the conversation belongs to the sketch on screen, the sketch is saved first, and a failed
  // save stops the settings write.
  if (sketchOnScreenIs(context->sketches().visibleSketchContext(), conversationId)) {
    co_await context->sketches().ensureVisibleSketchSaved();
  }
  // Waiting for the earlier write keeps quick changes in order, so the last choice lands last. Its
  // failure is ignored because this write sends the full settings anyway.
  if (previous.isValid()) co_await awaitIgnoringFailure(previous);
  if (acrossProjects) {
    // The selected project's Main Chat first, then the others in catalog order.
    std::vector<std::string> ordered{projectId};
    // The selected project is already in front and is skipped here to avoid sending it twice: with
    // a, b, c and b selected, the order is b, a, c.
    for (const std::string& id : projectIds) {
      if (id != projectId) ordered.push_back(id);
    }
    co_await gateway->updateManagerConversationSettingsAcrossProjects(
        RivuManagerConversationSettings{.model = model.value_or(std::string()),
                                        .projectIds = std::move(ordered),
                                        .reasoningLevel = reasoningEffort.value_or(std::string()),
                                        .projectId = projectId,
                                        .serviceTier = serviceTier});
  } else {
    // The model travels in the workTier field here. An unset model or effort is sent as an empty
    // string, while the service tier stays optional.
    co_await gateway->updateConversationSettings(
        RivuWorkspaceConversationSettings{.conversationId = conversationId,
                                          .workTier = model.value_or(std::string()),
                                          .reasoningLevel = reasoningEffort.value_or(std::string()),
                                          .serviceTier = serviceTier});
  }
}

QCoro::Task<void> ChatProviderImpl::updateWorkspaceAgentBackend(std::string backend) {
  // Case and outer spaces do not matter: " Claude " becomes "claude". Any other name throws before
  // the agents adapter is called.
  const std::string chosen = text::toLower(text::trim(backend));
  if (chosen != "codex" && chosen != "claude") {
    throw Error("invalid_argument", "Choose Codex or Claude.");
  }
  co_await m_context->agents().selectBackend(chosen);
}

// ---- Agent backends

bool ChatProviderImpl::showsAgentBackendChoice() const {
  return m_context->agents().showsAgentBackendChoice();
}

bool ChatProviderImpl::agentBackendUsesUsageReserve(std::string backend) const {
  return m_context->agents().agentBackendUsesUsageReserve(std::move(backend));
}

bool ChatProviderImpl::managerChatMayUseUsageReserve() const {
  return m_context->agents().managerChatMayUseUsageReserve();
}

std::string ChatProviderImpl::currentAgentBackendForConversation(
    const std::optional<RivuConversation>& conversation) const {
  return m_context->agents().currentAgentBackendForConversation(conversation);
}

// If the ticket's conversation is open, its live feed is asked first, since it shows which backend
// is working now; otherwise the agents adapter answers.
std::optional<std::string> ChatProviderImpl::currentAgentBackendForTicket(
    const RivuTicket& ticket) const {
  const StatePtr current = state();
  if (current->selectedConversationId() ==
      ticketConversationIdFor(current->selectedProjectId(), ticket.id)) {
    const auto& feed = current->feedEntries();
    // Goes from the end of the feed, so the last active activity entry is the one that counts.
    for (auto it = feed.rbegin(); it != feed.rend(); ++it) {
      if (it->kind != "activity" || it->deleted) continue;
      const Value* presentation = it->presentation.get();
      if (!presentation || !presentation->is_object()) continue;
      const auto active = presentation->find("isActive");
      // A missing or non-boolean isActive counts as inactive, and the search moves on to earlier
      // entries.
      if (active == presentation->end() || !active->is_boolean() || !active->get<bool>()) continue;
      const auto backend = presentation->find("agentBackend");
      if (backend != presentation->end() && backend->is_string() &&
          !backend->get<std::string>().empty()) {
        return backend->get<std::string>();
      }
      // The last active entry settles the search even if it names no backend; an earlier one could
      // name a backend no longer in use, so the adapter is asked instead.
      break;
    }
  }
  return m_context->agents().currentAgentBackendForTicket(ticket);
}

std::vector<std::string> ChatProviderImpl::unavailableAgentBackends() const {
  return m_context->agents().unavailableAgentBackends();
}

// ---- The active job and ticket provider changes

QCoro::Task<void> ChatProviderImpl::cancelActiveJob() {
  // No job id is passed: the tickets adapter determines which job is active, and an exception from
  // it reaches the awaiting caller.
  co_await m_context->tickets().cancelActiveJob();
}

QCoro::Task<void> ChatProviderImpl::resumeActiveJob() {
  co_await m_context->tickets().resumeActiveJob();
}

// Answers about provider changes come from the tickets adapter and not from the conversation
// state, so they do not depend on which conversation is selected here.
bool ChatProviderImpl::isChangingTicketProvider(std::string ticketId) const {
  return m_context->tickets().isChangingProvider(std::move(ticketId));
}

std::exception_ptr ChatProviderImpl::ticketProviderChangeError(std::string ticketId) const {
  return m_context->tickets().providerChangeErrorFor(std::move(ticketId));
}

QCoro::Task<void> ChatProviderImpl::retryTicketProviderChange(std::string ticketId) {
  co_await m_context->tickets().retryProviderChange(std::move(ticketId));
}

}  // namespace trevix

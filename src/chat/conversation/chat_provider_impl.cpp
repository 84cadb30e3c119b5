#include "chat/conversation/chat_provider_impl.h"

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/conversation_cache.h"
#include "chat/conversation/conversation_delivery.h"
#include "chat/conversation/conversation_page_merge.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "shell/adapters/chat_context_adapter.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

std::string trimmedConversationId(const std::string& id) {
  return std::string(text::trim(id));
}

// The conversation record to keep when the stream delivers `received` while `held` is shown.
RivuConversation reconciledConversation(const std::optional<RivuConversation>& held,
                                        const RivuConversation& received) {
  if (!held || held->id != received.id) return received;
  if (held->conversationGeneration != received.conversationGeneration) {
    return held->conversationGeneration > received.conversationGeneration ? *held : received;
  }
  return ConversationDelivery::isIsoTimestampNewerOrSame(received.updatedAtIso8601,
                                                         held->updatedAtIso8601)
             ? received
             : *held;
}

}  // namespace

std::shared_ptr<ChatProviderImpl> ChatProviderImpl::create(bool cacheEnabled,
                                                           std::shared_ptr<ChatContext> context,
                                                           std::shared_ptr<RivuGateway> gateway,
                                                           Services services, Hooks hooks) {
  std::shared_ptr<ChatProviderImpl> provider(new ChatProviderImpl(
      cacheEnabled, std::move(context), std::move(gateway), std::move(services), std::move(hooks)));
  provider->start();
  return provider;
}

ChatProviderImpl::ChatProviderImpl(bool cacheEnabled, std::shared_ptr<ChatContext> context,
                                   std::shared_ptr<RivuGateway> gateway, Services services,
                                   Hooks hooks)
    : m_cacheEnabled(cacheEnabled),
      m_context(std::move(context)),
      m_gateway(std::move(gateway)),
      m_services(std::move(services)),
      m_hooks(std::move(hooks)),
      m_outbox(m_services.clientCache, *m_services.log),
      m_manager(std::make_shared<const ConversationState>(m_context)),
      m_warmCacheTimer(*m_services.clock, kWarmCacheDelay) {}

ChatProviderImpl::~ChatProviderImpl() {
  dispose();
}

void ChatProviderImpl::start() {
  const auto guard = weakGuard(this);
  m_manager.addListener([guard] {
    if (auto self = guard.lock()) {
      self->notifyListeners();
      self->scheduleWarmCacheWrite();
    }
  });
  m_contextListener = m_context->changes().addListener([guard] {
    auto self = guard.lock();
    if (!self) return;
    // The sketch message pane closes with the editor, unless the gallery is shown.
    if (!self->m_context->sketches().visibleSketchContext() &&
        !RivuSketchConversationIdentity::isGallery(self->confirmed().selectedConversationId())) {
      self->m_sketchMessagesConversationId.reset();
    }
    self->notifyListeners();
  });
  startProposalActions();
}

ChatProviderImpl::StatePtr ChatProviderImpl::state() const {
  return m_manager.value();
}

void ChatProviderImpl::updateConfirmed(
    const std::function<ConversationState(const ConversationState&)>& change) {
  if (m_disposed) return;
  m_manager.reconcile(std::make_shared<const ConversationState>(change(confirmed())));
}

void ChatProviderImpl::setConfirmed(ConversationState::Changes changes) {
  updateConfirmed([&changes](const ConversationState& state) { return state.copyWith(changes); });
}

// ---- ChatProvider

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
std::vector<RivuMessage> ChatProviderImpl::messages() const {
  return state()->messages();
}
bool ChatProviderImpl::isSynchronizing() const {
  return state()->isSynchronizing();
}
std::exception_ptr ChatProviderImpl::conversationLoadError() const {
  // Held: a state folded from predictions lives only as long as this pointer.
  const StatePtr current = state();
  const auto& error = current->conversationLoadError();
  return error ? std::make_exception_ptr(Error("unavailable", *error)) : nullptr;
}

std::optional<RivuTicket> ChatProviderImpl::ticketById(std::string ticketId) const {
  return m_context->tickets().ticketForId(std::move(ticketId));
}

QCoro::Task<void> ChatProviderImpl::dismissProjectFailure(std::string projectId) {
  for (RivuProject& project : m_context->projects().projects()) {
    if (project.id == projectId) {
      co_await m_context->projects().dismissProjectFailure(std::move(project));
      co_return;
    }
  }
}

void ChatProviderImpl::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  m_binding.next();
  m_selection.next();
  m_context->changes().removeListener(m_contextListener);
  stopProposalActions();
  m_warmCacheTimer.cancel();
  m_retryTimer.reset();
  detachSubscriptions();
  m_manager.dispose();
  Listenable::dispose();
}

// ---- Binding and selection

QCoro::Task<void> ChatProviderImpl::retrySelectedConversation() {
  const std::string selected = confirmed().selectedConversationId();
  if (selected.empty()) co_return;
  const auto visible = visibleSketchContext();
  if (visible && RivuSketchConversationIdentity::matches(selected, visible->sketchId)) {
    m_resolvedSketchConversationIds.erase(visible->projectId + "::" + visible->sketchId);
    for (RivuSketch& sketch : m_context->sketches().sketchesFor(visible->projectId)) {
      if (sketch.projectId == visible->projectId && sketch.id == visible->sketchId) {
        co_await selectSketchConversation(std::move(sketch));
        co_return;
      }
    }
    co_await selectSketchConversationIdentity(visible->projectId, visible->sketchId);
    co_return;
  }
  co_await selectConversation(selected, true);
}

QCoro::Task<void> ChatProviderImpl::bindProject(std::string projectId) {
  if (m_disposed) co_return;
  const auto guard = weakGuard(this);
  const Generation::Value binding = m_binding.next();
  ++m_sketchResolutionGeneration;
  const ConversationState& current = confirmed();
  const std::string reopen =
      current.selectedProjectId() == projectId ? current.selectedConversationId() : std::string();
  rememberCurrentView();
  // Without a project there is nothing to synchronise: the page offers to create one.
  m_manager.reconcile(std::make_shared<const ConversationState>(
      m_context, ConversationState::Fields{.selectedProjectId = projectId,
                                           .isSynchronizing = !projectId.empty()}));
  if (projectId.empty()) {
    detachSubscriptions();
    co_return;
  }
  const std::string accountId = m_context->accountId();
  if (!text::trim(accountId).empty() && m_services.warmCaches &&
      !m_warmCaches.contains(projectId)) {
    const auto store = m_services.warmCaches;
    QCoro::Task<std::map<std::string, RivuProjectConversationCache>> reading =
        store->readAll(accountId);
    auto caches = co_await std::move(reading);
    auto self = guard.lock();
    if (!self || !m_binding.isCurrent(binding)) co_return;
    for (auto& [id, cache] : caches) m_warmCaches.insert_or_assign(id, std::move(cache));
  }
  QCoro::Task<void> selecting =
      selectConversation(reopen.empty() ? projectConversationIdFor(projectId) : reopen, true);
  co_await std::move(selecting);
}

QCoro::Task<void> ChatProviderImpl::selectConversation(std::string conversationId, bool force) {
  if (m_disposed) co_return;
  const auto guard = weakGuard(this);
  const std::string projectId = confirmed().selectedProjectId();
  std::exception_ptr failure;
  try {
    QCoro::Task<void> selecting = runSelection(conversationId, force);
    co_await std::move(selecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto self = guard.lock();
  if (!self || confirmed().selectedProjectId() != projectId) co_return;
  const std::string requested = trimmedConversationId(conversationId);
  const std::string selected = confirmed().selectedConversationId();
  if (selected != requested && !requested.empty()) co_return;
  reportLoadFailure(selected, DebugLog::errorText(failure), "conversation selection");
}

bool ChatProviderImpl::isCurrent(const SelectionIdentity& identity) const {
  return !m_disposed && m_selection.isCurrent(identity.selection) &&
         m_binding.isCurrent(identity.binding) &&
         confirmed().selectedProjectId() == identity.projectId &&
         confirmed().selectedConversationId() == identity.conversationId;
}

std::int64_t ChatProviderImpl::feedGenerationOf(const std::string& conversationId) const {
  const auto it = m_feedGenerations.find(conversationId);
  return it == m_feedGenerations.end() ? 0 : it->second;
}

QCoro::Task<void> ChatProviderImpl::runSelection(std::string requestedId, bool force) {
  const auto guard = weakGuard(this);
  const std::string conversationId = trimmedConversationId(requestedId);
  if (const auto visible = m_context->sketches().visibleSketchContext();
      visible && !RivuSketchConversationIdentity::matches(conversationId, visible->sketchId)) {
    clearVisibleSketchEditor();
  }
  const ConversationState& current = confirmed();
  if (conversationId.empty()) {
    m_selection.next();
    rememberCurrentView();
    detachSubscriptions();
    m_olderCursor.reset();
    m_receivedLatestSnapshot = false;
    setConfirmed({.selectedConversationId = std::string(),
                  .feedEntries = std::vector<RivuConversationFeedEntry>{},
                  .clearSelectedConversation = true,
                  .hasMoreMessages = false,
                  .isSynchronizing = false,
                  .clearConversationLoadError = true,
                  .clearPlanProposalActionError = true});
    co_return;
  }
  const bool subscribed = m_feedSubscription.isActive();
  if (conversationId == current.selectedConversationId() && subscribed && !force) co_return;

  const SelectionIdentity identity{.selection = m_selection.next(),
                                   .binding = m_binding.current(),
                                   .projectId = current.selectedProjectId(),
                                   .conversationId = conversationId};
  const bool isSwitch = conversationId != current.selectedConversationId();
  if (isSwitch) rememberCurrentView();
  const bool freshLoad =
      isSwitch || (!subscribed && current.messages().empty() && !m_receivedLatestSnapshot);
  std::optional<RememberedView> view;
  if (freshLoad) {
    if (const auto it = m_rememberedViews.find(conversationId); it != m_rememberedViews.end()) {
      view = it->second;
    } else {
      view = warmViewOf(conversationId);
    }
  }
  m_retryTimer.reset();
  if (isSwitch) m_retryAttempts = 0;

  std::vector<RivuConversationFeedEntry> feed;
  if (freshLoad) {
    const auto cursor = m_rememberedCursors.find(conversationId);
    m_olderCursor = cursor == m_rememberedCursors.end() ? std::nullopt : cursor->second;
    if (const auto it = m_rememberedFeeds.find(conversationId); it != m_rememberedFeeds.end()) {
      feed = it->second;
    }
  } else {
    feed = current.feedEntries();
  }
  const std::int64_t remembered = feedGenerationOf(conversationId);
  const std::int64_t generation = ConversationPageMerge::feedGeneration(feed, remembered);
  if (generation > remembered) m_olderCursor.reset();
  m_feedGenerations[conversationId] = generation;
  std::erase_if(feed, [generation](const RivuConversationFeedEntry& entry) {
    return entry.conversationGeneration.value_or(0) < generation;
  });
  if (freshLoad) m_receivedLatestSnapshot = view && view->receivedLatestSnapshot;

  ConversationState::Changes changes{
      .selectedConversationId = conversationId,
      .hasMoreMessages = freshLoad ? (view ? view->hasMoreMessages : true) : true,
      .isSynchronizing = feed.empty() && !m_receivedLatestSnapshot,
      .syncStatus = SyncStatus::connecting};
  changes.feedEntries = std::move(feed);
  if (isSwitch) {
    changes.isLoadingOlderMessages = false;
    changes.clearPlanProposalActionError = true;
  }
  if (freshLoad && view && view->selectedConversation) {
    changes.selectedConversation = view->selectedConversation;
  } else if (isSwitch) {
    changes.clearSelectedConversation = true;
  }
  setConfirmed(std::move(changes));
  detachSubscriptions();
  if (!isCurrent(identity)) co_return;

  QCoro::Task<void> restoring = restoreOutbox(identity);
  co_await std::move(restoring);
  auto self = guard.lock();
  if (!self || !isCurrent(identity)) co_return;
  m_conversationReceived = false;
  m_feedReceived = false;
  subscribe(identity);
}

QCoro::Task<void> ChatProviderImpl::restoreOutbox(SelectionIdentity identity) {
  const auto guard = weakGuard(this);
  std::vector<RivuConversationFeedEntry> saved;
  if (const auto cache = m_services.clientCache) {
    try {
      QCoro::Task<std::vector<RivuConversationFeedEntry>> reading = cache->readConversationOutbox(
          m_context->accountId(), identity.conversationId, identity.projectId);
      saved = co_await std::move(reading);
    } catch (...) {
      if (auto self = guard.lock()) {
        m_services.log->failure("Conversation outbox could not be restored",
                                std::current_exception());
      }
    }
  }
  auto self = guard.lock();
  if (!self || !isCurrent(identity) || saved.empty()) co_return;
  const std::int64_t generation = feedGenerationOf(identity.conversationId);
  std::vector<RivuConversationFeedEntry> feed = confirmed().feedEntries();
  std::set<std::string> dropped;
  for (RivuConversationFeedEntry& entry : saved) {
    m_restoredOutboxIds.insert(entry.id);
    if (entry.conversationGeneration.value_or(0) < generation) {
      dropped.insert(entry.id);
      continue;
    }
    const auto held = std::find_if(feed.begin(), feed.end(),
                                   [&entry](const auto& other) { return other.id == entry.id; });
    if (held == feed.end()) {
      feed.push_back(std::move(entry));
    } else if (ConversationDelivery::isLocalOutboxMessage(
                   held->toRivuMessage(identity.conversationId))) {
      *held = std::move(entry);
    } else {
      dropped.insert(entry.id);
    }
  }
  setConfirmed({.feedEntries = std::move(feed)});
  removeSavedConversationOutbox(identity.conversationId, std::move(dropped));
}

void ChatProviderImpl::subscribe(const SelectionIdentity& identity) {
  const auto guard = weakGuard(this);
  const std::string id = identity.conversationId;
  m_conversationSubscription = m_gateway->observeConversation(id).listen(
      [guard, identity](const std::optional<RivuConversation>& value) {
        if (auto self = guard.lock(); self && self->isCurrent(identity)) {
          self->onConversation(identity, value);
        }
      },
      [guard, identity](std::exception_ptr error) {
        if (auto self = guard.lock(); self && self->isCurrent(identity)) {
          self->reportLoadFailure(identity.conversationId, DebugLog::errorText(error),
                                  "conversation stream");
        }
      },
      [guard, identity] {
        if (auto self = guard.lock(); self && self->isCurrent(identity)) {
          self->scheduleRetry(identity.conversationId);
        }
      });
  if (!isCurrent(identity)) return;
  m_feedSubscription =
      m_gateway->observeLatestFeedPage(id, kFeedPageSize)
          .listen(
              [guard, identity](const RivuConversationFeedPage& page) {
                if (auto self = guard.lock(); self && self->isCurrent(identity)) {
                  self->onLatestPage(identity, page);
                }
              },
              [guard, identity](std::exception_ptr error) {
                if (auto self = guard.lock(); self && self->isCurrent(identity)) {
                  self->reportLoadFailure(identity.conversationId, DebugLog::errorText(error),
                                          "conversation feed");
                }
              },
              [guard, identity] {
                if (auto self = guard.lock(); self && self->isCurrent(identity)) {
                  self->scheduleRetry(identity.conversationId);
                }
              });
}

void ChatProviderImpl::onConversation(const SelectionIdentity& identity,
                                      const std::optional<RivuConversation>& value) {
  if (value && !value->projectId.empty() && value->projectId != identity.projectId) {
    reportLoadFailure(identity.conversationId,
                      "Conversation belongs to project " + value->projectId + "; expected " +
                          identity.projectId + ".",
                      "conversation identity check");
    return;
  }
  m_conversationReceived = true;
  rememberConversationClearCutoff(value);
  m_context->agents().reconcileConversationPreference(value);
  if (!isCurrent(identity)) return;
  if (value) {
    setConfirmed({.selectedConversation =
                      reconciledConversation(confirmed().selectedConversation(), *value)});
  } else {
    setConfirmed({.clearSelectedConversation = true});
  }
  scheduleWarmCacheWrite();
  clearLoadErrorIfReady(identity);
  launch(reconcileSelectedConversationActivity(), "settle the conversation's activity");
}

void ChatProviderImpl::onLatestPage(const SelectionIdentity& identity,
                                    const RivuConversationFeedPage& page) {
  applyPage(identity.conversationId, page, true);
  if (!isCurrent(identity)) return;
  if (page.isLoaded) m_receivedLatestSnapshot = true;
  if (page.isLoaded || !page.entries.empty()) m_feedReceived = true;
  m_retryAttempts = 0;
  scheduleWarmCacheWrite();
  clearLoadErrorIfReady(identity);
}

void ChatProviderImpl::clearLoadErrorIfReady(const SelectionIdentity& identity) {
  if (m_conversationReceived && m_feedReceived && isCurrent(identity) &&
      confirmed().conversationLoadError()) {
    setConfirmed({.clearConversationLoadError = true});
  }
}

void ChatProviderImpl::reportLoadFailure(const std::string& conversationId,
                                         const std::string& error, const std::string& operation,
                                         const std::string& detail) {
  m_services.log->write("Trevix Rivu " + operation + " failed for " + conversationId + ": " + error,
                        detail);
  ConversationState::Changes changes{.isSynchronizing = false, .syncStatus = SyncStatus::offline};
  if (confirmed().messages().empty() && m_retryAttempts >= kMaximumRetries) {
    changes.conversationLoadError = std::string(kLoadErrorText);
  }
  setConfirmed(std::move(changes));
  scheduleRetry(conversationId);
}

void ChatProviderImpl::scheduleRetry(const std::string& conversationId) {
  if (m_disposed || confirmed().selectedConversationId() != conversationId ||
      (m_retryTimer && m_retryTimer->isActive()) || m_retryAttempts >= kMaximumRetries) {
    return;
  }
  const int scheduled = m_retryAttempts++;
  const auto guard = weakGuard(this);
  const Generation::Value selection = m_selection.current();
  m_retryTimer = m_services.clock->singleShot(
      std::chrono::seconds(2 * (scheduled + 1)), [guard, selection, conversationId] {
        auto self = guard.lock();
        if (!self || !self->m_selection.isCurrent(selection) ||
            self->confirmed().selectedConversationId() != conversationId) {
          return;
        }
        launch(self->selectConversation(conversationId, true), "reload the conversation");
      });
}

void ChatProviderImpl::rememberCurrentView() {
  const ConversationState& current = confirmed();
  const std::string& id = current.selectedConversationId();
  if (id.empty()) return;
  m_rememberedFeeds[id] = current.feedEntries();
  m_rememberedCursors[id] = m_olderCursor;
  m_rememberedViews[id] = RememberedView{.hasMoreMessages = current.hasMoreMessages(),
                                         .receivedLatestSnapshot = m_receivedLatestSnapshot,
                                         .selectedConversation = current.selectedConversation()};
}

void ChatProviderImpl::detachSubscriptions() {
  releaseOlderMessages();
  cancelInBackground(std::move(m_feedSubscription), "conversation feed");
  cancelInBackground(std::move(m_conversationSubscription), "conversation");
}

void ChatProviderImpl::cancelInBackground(StreamSubscription subscription, std::string label) {
  try {
    subscription.cancel();
  } catch (...) {
    m_services.log->failure(
        "Trevix Rivu detached " + label + " subscription did not cancel cleanly",
        std::current_exception());
  }
}

// ---- Caches

void ChatProviderImpl::warmFromCache(const Value& cache, std::string projectId) {
  hydrateCache(cache, std::move(projectId));
}

void ChatProviderImpl::hydrateCache(const Value& cache, std::string selectedProjectId) {
  if (m_disposed) return;
  m_manager.reconcile(std::make_shared<const ConversationState>(ConversationCache::decodeOrEmpty(
      cache, m_context, !m_cacheEnabled, selectedProjectId, *m_services.log)));
}

Value ChatProviderImpl::exportCache() const {
  return ConversationCache::encode(*state(), m_restoredOutboxIds);
}

void ChatProviderImpl::scheduleWarmCacheWrite() {
  if (!m_cacheEnabled || m_disposed) return;
  const auto guard = weakGuard(this);
  m_warmCacheTimer.call([guard] {
    if (auto self = guard.lock()) {
      self->writeWarmCache();
      self->persistClientCache();
    }
  });
}

void ChatProviderImpl::writeWarmCache() {
  const std::string accountId = m_context->accountId();
  if (m_disposed || text::trim(accountId).empty()) return;
  const StatePtr current = state();
  const std::optional<RivuProject> project = current->project();
  if (!project || current->selectedConversationId() != projectConversationIdFor(project->id))
    return;
  RivuProjectConversationCache record{.project = *project};
  if (current->selectedConversation()) {
    record.conversation =
        std::make_shared<const RivuConversation>(*current->selectedConversation());
  }
  for (const RivuConversationFeedEntry& entry : current->feedEntries()) {
    if (entry.kind == "message" && entry.author == RivuMessageAuthor::user) {
      record.lastUserMessageAtIso8601 = entry.createdAtIso8601;
    }
  }
  record.cachedAtIso8601 = m_services.clock->now().toIso8601();
  m_warmCaches.insert_or_assign(project->id, record);
  if (const auto store = m_services.warmCaches) {
    launch(store->write(accountId, std::move(record)), "write the conversation's warm cache");
  }
}

void ChatProviderImpl::persistClientCache() {
  if (!m_cacheEnabled || m_disposed || !m_services.clientCache) return;
  DebugLog* log = m_services.log;
  launch(m_services.clientCache->merge(exportCache(), confirmed().selectedProjectId()),
         [log](std::exception_ptr error) { log->failure("Conversation cache failed", error); });
}

std::optional<ChatProviderImpl::RememberedView> ChatProviderImpl::warmViewOf(
    const std::string& conversationId) const {
  const std::string& projectId = confirmed().selectedProjectId();
  if (projectId.empty() || conversationId != projectConversationIdFor(projectId)) {
    return std::nullopt;
  }
  const auto it = m_warmCaches.find(projectId);
  if (it == m_warmCaches.end()) return std::nullopt;
  RememberedView view{.hasMoreMessages = true, .receivedLatestSnapshot = false};
  if (it->second.conversation) view.selectedConversation = *it->second.conversation;
  return view;
}

}  // namespace trevix

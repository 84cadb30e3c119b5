// The feed pages of ChatProviderImpl: the live latest page and older pages merged into the state,
// paging back one page at a time, and the outbox rows a page settles or leaves to send again.

#include "base/async/timeout.h"
#include "base/log.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/conversation/conversation_delivery.h"
#include "chat/conversation/conversation_page_merge.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

namespace {

// Both keys must match, since two cursors may share a sort key and differ in the entry key. Two
// absent cursors are equal, one absent cursor equals nothing.
bool sameFeedCursor(const std::optional<RivuConversationFeedCursor>& a,
                    const std::optional<RivuConversationFeedCursor>& b) {
  if (!a || !b) return !a && !b;
  return a->sortKey == b->sortKey && a->entryKey == b->entryKey;
}

// Drops the delivery state so a send can be launched as a plain task. An exception still passes
// through to the launch handler.
QCoro::Task<void> sendIgnoringState(QCoro::Task<RivuMessageDeliveryState> send) {
  co_await std::move(send);
}

}  // namespace

// Merges one page into the confirmed state. The generation is settled first because the merge, the
// stale predictions and the paging cursor all depend on it.
void ChatProviderImpl::applyPage(const std::string& conversationId,
                                 const RivuConversationFeedPage& page, bool latest) {
  if (m_disposed) return;
  const std::int64_t remembered = feedGenerationOf(conversationId);
  std::vector<RivuConversationFeedEntry> seen = confirmed().feedEntries();
  seen.insert(seen.end(), page.entries.begin(), page.entries.end());
  const std::int64_t generation = ConversationPageMerge::feedGeneration(seen, remembered);
  if (generation > remembered) {
    // A clear: older paging starts again from the next latest page.
    releaseOlderMessages();
    // With the cursor and the has-more answer both gone, the next loaded latest page supplies them
    // again further down, possibly this very page.
    m_olderCursor.reset();
    m_rememberedCursors.erase(conversationId);
    m_olderHasMore.erase(conversationId);
  }
  m_feedGenerations[conversationId] = generation;

  ConversationPageMerge::Result merged =
      ConversationPageMerge::merge(confirmed().feedEntries(), page, latest, generation);
  m_rememberedFeeds[conversationId] = merged.feed;
  std::set<std::string> settled = std::move(merged.settledIds);

  // Synchronizing shows only while there is nothing to display and the page is not loaded. Entries
  // from an unloaded page already turn it off.
  ConversationState::Changes changes{
      .isSynchronizing = merged.feed.empty() && !page.isLoaded,
      .syncStatus = page.isConnected ? SyncStatus::connected : SyncStatus::offline};
  if (page.isLoaded) {
    // Once an older page has said whether more exist, a live latest page must not overrule it:
    // after an older page reported false, a latest page reporting true still leaves
    // hasMoreMessages false.
    const auto older = m_olderHasMore.find(conversationId);
    changes.hasMoreMessages =
        latest && older != m_olderHasMore.end() ? older->second : page.hasOlderEntries;
  }
  // Moved only now, after the remembered copy was taken and the emptiness check was made.
  changes.feedEntries = std::move(merged.feed);
  setConfirmed(std::move(changes));

  // A send predicted before the clear must not reappear over the new generation.
  m_manager.discardPredictionsWhere([&](const StatePtr&, const StatePtr& after) {
    if (after->selectedConversationId() != conversationId) return false;
    bool stale = false;
    for (const RivuMessage& message : after->messages()) {
      // A row without a generation counts as 0, so it is stale as soon as the generation is 1. One
      // stale user row is enough to discard the whole prediction.
      if (message.author == RivuMessageAuthor::user &&
          message.conversationGeneration.value_or(0) < generation) {
        // Joins the ids settled by the merge, so the saved outbox row goes too and cannot be sent
        // again later.
        settled.insert(message.id);
        stale = true;
      }
    }
    return stale;
  });

  if (page.isLoaded) {
    if (latest) {
      // The latest page sets the cursor only until an older page has loaded. After that a live
      // update would throw paging back to the first older page.
      if (!m_olderHasMore.contains(conversationId)) m_olderCursor = page.olderCursor;
    } else {
      m_olderHasMore[conversationId] = page.hasOlderEntries;
      if (page.olderCursor) m_olderCursor = page.olderCursor;
    }
    m_rememberedCursors[conversationId] = m_olderCursor;
  }
  removeSavedConversationOutbox(conversationId, std::move(settled));
  // Runs last, so recovery reads a confirmed state that already contains this page. An unloaded
  // page cannot show which rows are missing.
  if (latest && page.isLoaded) recoverConversationFeedOutbox(conversationId, page);
}

// Calls queue behind one another, so two loads never start from the same cursor at once. A queued
// call holds the provider weakly and becomes an empty task if it is gone.
QCoro::Task<void> ChatProviderImpl::loadOlderMessages() {
  const auto guard = weakGuard(this);
  Future<void> loading = m_pageGate.serialize([guard]() -> QCoro::Task<void> {
    if (auto self = guard.lock()) return self->runOlderPageLoad();
    return []() -> QCoro::Task<void> { co_return; }();
  });
  co_await loading;
}

// Subscribes to the page before the current cursor and waits for its first event, a release or the
// timeout. The subscription outlives the wait, so later events for that page are still merged.
QCoro::Task<void> ChatProviderImpl::runOlderPageLoad() {
  const auto guard = weakGuard(this);
  const StatePtr current = state();
  if (!m_olderCursor || current->isLoadingOlderMessages() || !current->hasMoreMessages()) {
    co_return;
  }
  const std::string conversationId = current->selectedConversationId();
  const RivuConversationFeedCursor cursor = *m_olderCursor;
  // After a timeout the subscription is still active, so asking again at the same cursor ends here
  // and the page is applied when it arrives.
  if (m_olderSubscription.isActive() && m_olderSubscriptionConversation == conversationId &&
      sameFeedCursor(m_olderSubscriptionCursor, cursor)) {
    co_return;
  }
  releaseOlderMessages();
  const std::int64_t generation = feedGenerationOf(conversationId);
  const SelectionIdentity identity{.selection = m_selection.current(),
                                   .binding = m_binding.current(),
                                   .projectId = current->selectedProjectId(),
                                   .conversationId = conversationId};
  // The copy kept in m_olderWait shares this future, so comparing futures tells whether this load
  // is still the held one.
  const Completer<void> wait;
  m_olderWait = wait;
  m_olderSubscriptionCursor = cursor;
  m_olderSubscriptionConversation = conversationId;
  // Set before subscribing. If it came after, a page delivered at once would have its false
  // overwritten by this true.
  setConfirmed({.isLoadingOlderMessages = true});

  // Events count only while this load is still the one held.
  const auto valid = [guard, identity, generation,
                      wait](std::shared_ptr<ChatProviderImpl>& self) -> bool {
    // Hands the caller a strong reference, which keeps the provider alive for the rest of the
    // handler.
    self = guard.lock();
    return self && self->isCurrent(identity) &&
           self->feedGenerationOf(identity.conversationId) == generation && self->m_olderWait &&
           self->m_olderWait->future() == wait.future();
  };
  m_olderSubscription =
      m_gateway->observeOlderFeedPage(conversationId, cursor, kFeedPageSize)
          .listen(
              [valid, wait, conversationId](const RivuConversationFeedPage& page) {
                std::shared_ptr<ChatProviderImpl> self;
                if (!valid(self)) return;
                self->applyPage(conversationId, page, false);
                // The wait may be complete already, from an earlier event or because applyPage
                // found a clear and released this load, hence the try form.
                wait.tryComplete();
                self->setConfirmed({.isLoadingOlderMessages = false});
              },
              [valid](std::exception_ptr error) {
                std::shared_ptr<ChatProviderImpl> self;
                if (!valid(self)) return;
                self->m_services.log->couldNot("load the older feed page", error);
                // Releasing also completes the wait, so the load ends now and does not run into
                // its timeout.
                self->releaseOlderMessages();
                self->setConfirmed({.isLoadingOlderMessages = false});
              },
              [valid] {
                std::shared_ptr<ChatProviderImpl> self;
                if (!valid(self)) return;
                self->releaseOlderMessages();
                self->setConfirmed({.isLoadingOlderMessages = false});
              });

  Clock& clock = *m_services.clock;
  try {
    QCoro::Task<void> waiting = withTimeout(clock, kOlderPageWait, wait.future());
    co_await std::move(waiting);
  } catch (const TimedOut&) {
    // Not an error: the user may ask again.
  }
  auto self = guard.lock();
  if (!self || !isCurrent(identity)) co_return;
  // A newer load has put its own wait here and owns the loading flag. An empty m_olderWait means a
  // release, which leaves the flag alone, so it is cleared below.
  const bool replaced = m_olderWait && !(m_olderWait->future() == wait.future());
  if (!replaced && confirmed().isLoadingOlderMessages()) {
    setConfirmed({.isLoadingOlderMessages = false});
  }
}

void ChatProviderImpl::releaseOlderMessages() {
  // The members are emptied before the wait completes, so whoever wakes up finds no active
  // subscription. The loading flag is left to the callers.
  StreamSubscription subscription = std::move(m_olderSubscription);
  m_olderSubscriptionCursor.reset();
  m_olderSubscriptionConversation.clear();
  if (m_olderWait) {
    m_olderWait->tryComplete();
    m_olderWait.reset();
  }
  cancelInBackground(std::move(subscription), "older conversation page");
}

void ChatProviderImpl::removeSavedConversationOutbox(const std::string& conversationId,
                                                     std::set<std::string> ids) {
  const std::string accountId = m_context->accountId();
  if (ids.empty() || accountId.empty() || !m_services.clientCache) return;
  launch(m_outbox.removeSaved(accountId, confirmed().selectedProjectId(), conversationId,
                              std::move(ids)),
         "clean up the conversation outbox");
}

void ChatProviderImpl::recoverConversationFeedOutbox(const std::string& conversationId,
                                                     const RivuConversationFeedPage& page) {
  if (m_disposed || confirmed().selectedConversationId() != conversationId) return;
  std::set<std::string> pageIds;
  for (const auto& entry : page.entries) pageIds.insert(entry.id);
  // Taken from the confirmed value, so predicted rows are not candidates. The lambda below keeps
  // this snapshot alive by holding a copy of the pointer.
  const StatePtr held = m_manager.confirmedValue();
  const ConversationDelivery::Recovery recovery = ConversationDelivery::recoverable(
      held->messages(), conversationId, pageIds, m_services.clock->now(),
      [this, held](const RivuMessage& row) { return survivesClear(*held, row); });

  if (!recovery.expired.empty()) {
    // Too old to send on their own: shown failed so the user decides; they stay saved.
    updateConfirmed([&recovery](const ConversationState& state) {
      std::vector<RivuMessage> messages = state.messages();
      for (RivuMessage row : recovery.expired) {
        row.deliveryState = RivuMessageDeliveryState::failed;
        messages = ConversationDelivery::upsertMessage(std::move(messages), row);
      }
      return state.copyWith({.messages = std::move(messages)});
    });
  }
  // Copied out so the error handler does not reach through the provider, which may be gone by
  // then. The log has to outlive the launched sends.
  DebugLog* log = m_services.log;
  for (const RivuMessage& row : recovery.resend) {
    // sendMessage records its ids in the same set, so a row that is already on its way, or was
    // resent for an earlier page, is not sent twice.
    if (!m_dispatchedMessageIds.insert(row.id).second) continue;
    launch(
        sendIgnoringState(sendMessage(row.body, ChatSendOptions{.attachments = row.attachments,
                                                                .intent = row.intent,
                                                                .onlyIfMissing = true,
                                                                .retryingMessage = row,
                                                                .ticketId = row.targetTicketId})),
        [log](std::exception_ptr error) {
          log->failure("Conversation outbox retry failed", error);
        });
  }
}

}  // namespace trevix

// The feed pages of ChatConversationFeed: the live latest page and older pages merged into the
// state, and paging back one page at a time.

#include "base/async/timeout.h"
#include "base/log.h"
#include "chat/conversation/chat_conversation_feed.h"
#include "chat/conversation/chat_message_sending.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/conversation_page_merge.h"
#include "gateway/workspace/rivu_gateway.h"

#include <exception>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Two absent cursors count as equal, and one absent cursor differs from any present one. Both keys
// must agree, so two entries that share a sort key are still told apart.
bool sameFeedCursor(const std::optional<RivuConversationFeedCursor>& a,
                    const std::optional<RivuConversationFeedCursor>& b) {
  if (!a || !b) return !a && !b;
  return a->sortKey == b->sortKey && a->entryKey == b->entryKey;
}

}  // namespace

// Takes both the live latest page and older pages. The order matters: the generation is settled
// first because the merge filters by it, and the saved rows go last because the prediction sweep
// adds to their ids.
void ChatConversationFeed::applyPage(const std::string& conversationId,
                                     const RivuConversationFeedPage& page, bool latest) {
  if (m_core.isDisposed()) return;
  const std::int64_t remembered = m_core.feedGenerationOf(conversationId);
  std::vector<RivuConversationFeedEntry> seen = m_core.confirmed().feedEntries();
  seen.insert(seen.end(), page.entries.begin(), page.entries.end());
  const std::int64_t generation = ConversationPageMerge::feedGeneration(seen, remembered);
  // With generation 2 remembered and 3 found, paging restarts. Resetting olderHasMore is what lets
  // a latest page set the cursor again below. The release also ends a pending older load, whose
  // own coroutine then lowers the loading flag.
  if (generation > remembered) {
    // A clear: older paging starts again from the next latest page.
    releaseOlderMessages();
    m_olderCursor.reset();
    ConversationSlot& cleared = m_core.slot(conversationId);
    cleared.rememberedCursor.reset();
    cleared.olderHasMore.reset();
  }
  m_core.slot(conversationId).feedGeneration = generation;

  ConversationPageMerge::Result merged =
      ConversationPageMerge::merge(m_core.confirmed().feedEntries(), page, latest, generation);
  // Copied here because the feed is moved into the state changes further down.
  m_core.slot(conversationId).rememberedFeed = merged.feed;
  std::set<std::string> settled = std::move(merged.settledIds);

  ConversationState::Changes changes{
      .isSynchronizing = merged.feed.empty() && !page.isLoaded,
      .syncStatus = page.isConnected ? SyncStatus::connected : SyncStatus::offline};
  if (page.isLoaded) {
    // Once an older page has answered, its answer outlives later latest pages. If paging reached
    // the start, olderHasMore is false, and a latest page that still reports older entries must
    // not offer paging again.
    const std::optional<bool> older = m_core.slot(conversationId).olderHasMore;
    changes.hasMoreMessages = latest && older ? *older : page.hasOlderEntries;
  }
  changes.feedEntries = std::move(merged.feed);
  m_core.setConfirmed(std::move(changes));

  // A send predicted before the clear must not reappear over the new generation.
  m_core.states().discardPredictionsWhere(
      [&](const ChatProviderCore::StatePtr&, const ChatProviderCore::StatePtr& after) {
        // Besides choosing predictions, this collects the ids of their stale messages for
        // removeSavedRows below. A message without a generation counts as 0. At generation 3, a
        // user message from 2 is stale and one from 3 stays.
        if (after->selectedConversationId() != conversationId) return false;
        bool stale = false;
        for (const RivuMessage& message : after->messages()) {
          if (message.author == RivuMessageAuthor::user &&
              message.conversationGeneration.value_or(0) < generation) {
            settled.insert(message.id);
            stale = true;
          }
        }
        return stale;
      });

  if (page.isLoaded) {
    ConversationSlot& slot = m_core.slot(conversationId);
    if (latest) {
      // After an older page has loaded, a latest page must not move the cursor, or paging would
      // jump back to the newest end.
      if (!slot.olderHasMore) m_olderCursor = page.olderCursor;
    } else {
      slot.olderHasMore = page.hasOlderEntries;
      // An older page without a cursor leaves the previous one in place; olderHasMore then tells
      // whether paging goes on.
      if (page.olderCursor) m_olderCursor = page.olderCursor;
    }
    slot.rememberedCursor = m_olderCursor;
  }
  m_sending.removeSavedRows(conversationId, std::move(settled));
  if (latest && page.isLoaded) m_sending.recoverOutbox(conversationId, page);
}

QCoro::Task<void> ChatConversationFeed::loadOlderMessages() {
  const auto guard = m_core.guard(this);
  // The guard is locked again when the gate calls back, as the feed may be gone by then. In that
  // case the caller gets a task that finishes at once.
  Future<void> loading = m_pageGate.serialize([guard]() -> QCoro::Task<void> {
    if (auto self = guard.lock()) return self->runOlderPageLoad();
    return []() -> QCoro::Task<void> { co_return; }();
  });
  co_await loading;
}

// Waits for the first page or the time limit, then leaves the subscription open. Later changes to
// that page, or a page arriving after the timeout, are still merged while the load is the one
// held.
QCoro::Task<void> ChatConversationFeed::runOlderPageLoad() {
  const auto guard = m_core.guard(this);
  const ChatProviderCore::StatePtr current = m_core.state();
  if (!m_olderCursor || current->isLoadingOlderMessages() || !current->hasMoreMessages()) {
    co_return;
  }
  const std::string conversationId = current->selectedConversationId();
  const RivuConversationFeedCursor cursor = *m_olderCursor;
  // This cursor's page is already being followed, for example after a timeout, so a second
  // subscription is not opened.
  if (m_olderSubscription.isActive() && m_olderSubscriptionConversation == conversationId &&
      sameFeedCursor(m_olderSubscriptionCursor, cursor)) {
    co_return;
  }
  releaseOlderMessages();
  const std::int64_t generation = m_core.feedGenerationOf(conversationId);
  const SelectionIdentity identity{.selection = m_core.selection().current(),
                                   .binding = m_core.binding().current(),
                                   .projectId = current->selectedProjectId(),
                                   .conversationId = conversationId};
  // The wait, its cursor and the loading flag are set before listening, so the handlers find them
  // in place. Copies of the completer share one future, which identifies this load later.
  const Completer<void> wait;
  m_olderWait = wait;
  m_olderSubscriptionCursor = cursor;
  m_olderSubscriptionConversation = conversationId;
  m_core.setConfirmed({.isLoadingOlderMessages = true});

  // Events count only while this load is still the one held.
  const auto valid = [guard, identity, generation,
                      wait](std::shared_ptr<ChatConversationFeed>& self) -> bool {
    self = guard.lock();
    return self && self->isCurrent(identity) &&
           self->m_core.feedGenerationOf(identity.conversationId) == generation &&
           self->m_olderWait && self->m_olderWait->future() == wait.future();
  };
  m_olderSubscription =
      m_core.gateway()
          ->observeOlderFeedPage(conversationId, cursor, kFeedPageSize)
          .listen(
              [valid, wait, conversationId](const RivuConversationFeedPage& page) {
                std::shared_ptr<ChatConversationFeed> self;
                if (!valid(self)) return;
                // Merged before the wait completes, so whoever awaited the load finds the older
                // entries in the state.
                self->applyPage(conversationId, page, false);
                wait.tryComplete();
                self->m_core.setConfirmed({.isLoadingOlderMessages = false});
              },
              [valid](std::exception_ptr error) {
                std::shared_ptr<ChatConversationFeed> self;
                if (!valid(self)) return;
                self->m_core.log().couldNot("load the older feed page", error);
                // Releasing also completes the wait, so the caller does not sit out the time
                // limit. The paging cursor stays, and the next request tries the same position.
                self->releaseOlderMessages();
                self->m_core.setConfirmed({.isLoadingOlderMessages = false});
              },
              [valid] {
                std::shared_ptr<ChatConversationFeed> self;
                if (!valid(self)) return;
                // Without the release, the cursor check at the start could take the ended stream
                // for one still being followed.
                self->releaseOlderMessages();
                self->m_core.setConfirmed({.isLoadingOlderMessages = false});
              });

  Clock& clock = m_core.clock();
  try {
    QCoro::Task<void> waiting = withTimeout(clock, kOlderPageWait, wait.future());
    co_await std::move(waiting);
  } catch (const TimedOut&) {
    // Not an error: the user may ask again.
  }
  auto self = guard.lock();
  if (!self || !isCurrent(identity)) co_return;
  // An empty m_olderWait means this load was released, so its flag still has to be lowered here. A
  // different wait means a newer load owns the flag, which must then stay up.
  const bool replaced = m_olderWait && !(m_olderWait->future() == wait.future());
  if (!replaced && m_core.confirmed().isLoadingOlderMessages()) {
    m_core.setConfirmed({.isLoadingOlderMessages = false});
  }
}

// Leaves the paging cursor and the loading flag to the caller. The subscription and its cursor are
// cleared before the wait completes, so code resumed by it does not see the old load as active.
void ChatConversationFeed::releaseOlderMessages() {
  StreamSubscription subscription = std::move(m_olderSubscription);
  m_olderSubscriptionCursor.reset();
  m_olderSubscriptionConversation.clear();
  if (m_olderWait) {
    m_olderWait->tryComplete();
    m_olderWait.reset();
  }
  cancelInBackground(std::move(subscription), "older conversation page");
}

}  // namespace trevix

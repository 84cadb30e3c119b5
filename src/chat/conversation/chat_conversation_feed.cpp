/*
 * Keeps one conversation on show and fed by two live streams, one for its record and one for its
 * latest page of entries. bindProject resets the state for a project, loads the warm caches and
 * selects a conversation; a selection shows what is remembered, ends the old streams, merges the
 * saved outbox and then subscribes. Each new subscription works under a SelectionIdentity, and
 * isCurrent is checked after waits and in the stream callbacks, so late results of an earlier
 * selection are dropped. Failures and ended streams lead to a delayed reload through the same
 * selection, up to a limit. The view being left is stored in its conversation's slot for the next
 * visit.
 */
#include "chat/conversation/chat_conversation_feed.h"

#include "base/log.h"
#include "base/text.h"
#include "chat/conversation/chat_conversation_caches.h"
#include "chat/conversation/chat_conversation_clearing.h"
#include "chat/conversation/chat_live_turn.h"
#include "chat/conversation/chat_message_sending.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/chat_sketch_conversations.h"
#include "chat/conversation/conversation_delivery.h"
#include "chat/conversation/conversation_page_merge.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <set>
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
  // The generation outranks the time: a held record of generation 5 stays when one of generation 4
  // arrives with a later time. Only within one generation do the update times decide, and there an
  // equal time lets the received record win.
  if (held->conversationGeneration != received.conversationGeneration) {
    return held->conversationGeneration > received.conversationGeneration ? *held : received;
  }
  return ConversationDelivery::isIsoTimestampNewerOrSame(received.updatedAtIso8601,
                                                         held->updatedAtIso8601)
             ? received
             : *held;
}

}  // namespace

ChatConversationFeed::ChatConversationFeed(ChatProviderCore& core, ChatConversationCaches& caches,
                                           ChatMessageSending& sending,
                                           ChatConversationClearing& clearing,
                                           ChatLiveTurn& liveTurn,
                                           ChatSketchConversations& sketches)
    : m_core(core),
      m_caches(caches),
      m_sending(sending),
      m_clearing(clearing),
      m_liveTurn(liveTurn),
      m_sketches(sketches) {}

ChatConversationFeed::~ChatConversationFeed() = default;

bool ChatConversationFeed::isDisposed() const {
  return m_core.isDisposed();
}

void ChatConversationFeed::detach() {
  // The timer goes first, so no reload is left waiting when the streams are ended.
  m_retryTimer.reset();
  detachSubscriptions();
}

// ---- Binding and selection

QCoro::Task<void> ChatConversationFeed::bindProject(std::string projectId) {
  if (m_core.isDisposed()) co_return;
  const auto guard = m_core.guard(this);
  // Makes everything started under the earlier binding out of date, including a bindProject still
  // waiting for its caches.
  const Generation::Value binding = m_core.binding().next();
  m_sketches.advanceResolutionGeneration();
  const ConversationState& current = m_core.confirmed();
  // Binding the same project again reopens the conversation that was selected. The id is copied
  // into a string because the state that `current` refers to is replaced below.
  const std::string reopen =
      current.selectedProjectId() == projectId ? current.selectedConversationId() : std::string();
  // Has to come before the reset, since it reads the selected conversation and its entries from
  // the confirmed state.
  rememberCurrentView();
  // Without a project there is nothing to synchronise: the page offers to create one.
  m_core.states().reconcile(std::make_shared<const ConversationState>(
      m_core.context(), ConversationState::Fields{.selectedProjectId = projectId,
                                                  .isSynchronizing = !projectId.empty()}));
  if (projectId.empty()) {
    detachSubscriptions();
    co_return;
  }
  QCoro::Task<bool> loading = m_caches.loadWarmCaches(projectId, binding);
  const bool loaded = co_await std::move(loading);
  auto self = guard.lock();
  // Another project may have been bound during the load; only the binding that is still current
  // goes on to select.
  if (!self || !loaded) co_return;
  QCoro::Task<void> selecting =
      selectConversation(reopen.empty() ? projectConversationIdFor(projectId) : reopen, true);
  self.reset();  // the selection guards itself
  co_await std::move(selecting);
}

// Runs the selection and turns its failure into a reported load failure with a retry, so the
// caller sees no exception. The failure is kept and handled after the catch block, once it is
// clear that it still concerns what is on show.
QCoro::Task<void> ChatConversationFeed::selectConversation(std::string conversationId, bool force) {
  if (m_core.isDisposed()) co_return;
  const auto guard = m_core.guard(this);
  const std::string projectId = m_core.confirmed().selectedProjectId();
  std::exception_ptr failure;
  try {
    QCoro::Task<void> selecting = runSelection(conversationId, force);
    co_await std::move(selecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto self = guard.lock();
  // The project is compared with the one noted before the selection, as a failure from a project
  // already left must not mark the new one offline.
  if (!self || m_core.confirmed().selectedProjectId() != projectId) co_return;
  const std::string requested = trimmedConversationId(conversationId);
  const std::string selected = m_core.confirmed().selectedConversationId();
  // The selection has moved on to another conversation, so this failure is not reported against
  // it. A request with an empty id is reported against whatever is selected.
  if (selected != requested && !requested.empty()) co_return;
  reportLoadFailure(selected, DebugLog::errorText(failure), "conversation selection");
}

// The selection number alone is not enough: bindProject starts a new binding and empties the
// selected conversation while the number stays the same until the next selection. Comparing the
// binding and both ids covers that gap.
bool ChatConversationFeed::isCurrent(const SelectionIdentity& identity) const {
  return !m_core.isDisposed() && m_core.selection().isCurrent(identity.selection) &&
         m_core.binding().isCurrent(identity.binding) &&
         m_core.confirmed().selectedProjectId() == identity.projectId &&
         m_core.confirmed().selectedConversationId() == identity.conversationId;
}

QCoro::Task<void> ChatConversationFeed::runSelection(std::string requestedId, bool force) {
  const auto guard = m_core.guard(this);
  const std::string conversationId = trimmedConversationId(requestedId);
  if (const auto visible = m_core.context()->sketches().visibleSketchContext();
      visible && !RivuSketchConversationIdentity::matches(conversationId, visible->sketchId)) {
    m_sketches.clearVisibleSketchEditor();
  }
  if (conversationId.empty()) {
    selectNothing();
    co_return;
  }
  const ConversationState& current = m_core.confirmed();
  // Read now because the streams are ended further down, and showSelection needs to know whether
  // the conversation was live before that.
  const bool subscribed = m_feedSubscription.isActive();
  // Selecting the live conversation again changes nothing. A reload passes `force`, since a failed
  // stream may leave its subscription active.
  if (conversationId == current.selectedConversationId() && subscribed && !force) co_return;

  // Taking the next number makes each earlier identity out of date from here on, so callbacks of
  // the old streams are ignored even before they are ended.
  const SelectionIdentity identity{.selection = m_core.selection().next(),
                                   .binding = m_core.binding().current(),
                                   .projectId = current.selectedProjectId(),
                                   .conversationId = conversationId};
  showSelection(identity, subscribed);
  detachSubscriptions();
  // The calls above run other classes' code, which may have led to a newer selection; that one
  // then does the subscribing.
  if (!isCurrent(identity)) co_return;

  QCoro::Task<void> restoring = restoreOutbox(identity);
  co_await std::move(restoring);
  auto self = guard.lock();
  if (!self || !isCurrent(identity)) co_return;
  // Both streams must report anew before clearLoadErrorIfReady may remove a load error, so what
  // the former streams delivered no longer counts.
  m_conversationReceived = false;
  m_feedReceived = false;
  subscribe(identity);
}

void ChatConversationFeed::selectNothing() {
  // Also disarms a retry that is still waiting: its timer is not stopped here, but its callback
  // compares this number and returns.
  m_core.selection().next();
  // Comes before the cursor, the snapshot flag and the state are reset below, because it stores
  // all of them.
  rememberCurrentView();
  detachSubscriptions();
  m_olderCursor.reset();
  m_receivedLatestSnapshot = false;
  m_core.setConfirmed({.selectedConversationId = std::string(),
                       .feedEntries = std::vector<RivuConversationFeedEntry>{},
                       .clearSelectedConversation = true,
                       .hasMoreMessages = false,
                       .isSynchronizing = false,
                       .clearConversationLoadError = true,
                       .clearPlanProposalActionError = true});
}

// Shows the selected conversation at once: its remembered or warm view on a fresh load, else
// what the state holds, without the entries of older generations.
void ChatConversationFeed::showSelection(const SelectionIdentity& identity, bool subscribed) {
  const ConversationState& current = m_core.confirmed();
  const std::string& conversationId = identity.conversationId;
  const bool isSwitch = conversationId != current.selectedConversationId();
  if (isSwitch) rememberCurrentView();
  // Reloading the same conversation is a fresh load only when there is nothing to keep: no active
  // stream, no messages and no loaded page so far. In other cases the entries on show stay during
  // the reload.
  const bool freshLoad =
      isSwitch || (!subscribed && current.messages().empty() && !m_receivedLatestSnapshot);
  std::optional<RememberedConversationView> view;
  if (freshLoad) view = viewToRestore(conversationId);
  m_retryTimer.reset();
  // A reload of the same conversation keeps its count, so repeated failures reach the limit;
  // another conversation starts again at 0.
  if (isSwitch) m_retryAttempts = 0;

  std::vector<RivuConversationFeedEntry> feed;
  if (freshLoad) {
    // Entries and cursor come only from the slot. viewToRestore gives just the flags and the
    // record, so a view from the warm cache can stand beside an empty feed.
    const ConversationSlot* held = m_core.findSlot(conversationId);
    m_olderCursor = held ? held->rememberedCursor : std::nullopt;
    if (held) feed = held->rememberedFeed;
  } else {
    feed = current.feedEntries();
  }
  // Runs before the changes are built, because it may empty the feed, and isSynchronizing depends
  // on that.
  keepCurrentGeneration(conversationId, feed);
  if (freshLoad) m_receivedLatestSnapshot = view && view->receivedLatestSnapshot;

  // An empty feed after a loaded page is a conversation without entries, so it is not shown as
  // synchronizing. The feed is tested here, before it is moved into the changes. Without a
  // restored view, older messages are assumed to exist until a page tells otherwise.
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
    // With no stored record for the new conversation, the former one has to go, or it would stand
    // beside the new id.
    changes.clearSelectedConversation = true;
  }
  m_core.setConfirmed(std::move(changes));
}

std::optional<RememberedConversationView> ChatConversationFeed::viewToRestore(
    const std::string& conversationId) const {
  // The view remembered in the slot comes first; the warm cache is asked only if there is none.
  if (const ConversationSlot* held = m_core.findSlot(conversationId);
      held && held->rememberedView) {
    return held->rememberedView;
  }
  return m_caches.warmViewOf(conversationId);
}

// Raises the slot's generation to the one found for the feed and erases the entries below it. An
// entry without a generation counts as 0. If 2 is remembered and the feed gives 3, entries of 2
// and those without a number go, and the cursor is dropped with them, as it was taken in the older
// generation.
void ChatConversationFeed::keepCurrentGeneration(const std::string& conversationId,
                                                 std::vector<RivuConversationFeedEntry>& feed) {
  const std::int64_t remembered = m_core.feedGenerationOf(conversationId);
  const std::int64_t generation = ConversationPageMerge::feedGeneration(feed, remembered);
  if (generation > remembered) m_olderCursor.reset();
  m_core.slot(conversationId).feedGeneration = generation;
  std::erase_if(feed, [generation](const RivuConversationFeedEntry& entry) {
    return entry.conversationGeneration.value_or(0) < generation;
  });
}

// Merges the saved outbox into the shown feed before the streams start. A failed read is logged
// and treated as an empty outbox, so the selection still goes on to subscribe.
QCoro::Task<void> ChatConversationFeed::restoreOutbox(SelectionIdentity identity) {
  const auto guard = m_core.guard(this);
  std::vector<RivuConversationFeedEntry> saved;
  if (const auto cache = m_core.services().clientCache) {
    try {
      QCoro::Task<std::vector<RivuConversationFeedEntry>> reading = cache->readConversationOutbox(
          m_core.context()->accountId(), identity.conversationId, identity.projectId);
      saved = co_await std::move(reading);
    } catch (...) {
      if (auto self = guard.lock()) {
        m_core.log().failure("Conversation outbox could not be restored", std::current_exception());
      }
    }
  }
  auto self = guard.lock();
  if (!self || !isCurrent(identity) || saved.empty()) co_return;
  const std::int64_t generation = m_core.feedGenerationOf(identity.conversationId);
  // Copied only after the read, so entries that reached the state during the wait are kept.
  std::vector<RivuConversationFeedEntry> feed = m_core.confirmed().feedEntries();
  std::set<std::string> dropped;
  for (RivuConversationFeedEntry& entry : saved) {
    // Noted before the checks, so rows that are dropped below are noted as well, and before the
    // entry can be moved away.
    m_caches.noteRestoredOutboxRow(entry.id);
    if (entry.conversationGeneration.value_or(0) < generation) {
      dropped.insert(entry.id);
      continue;
    }
    const auto held = std::find_if(feed.begin(), feed.end(),
                                   [&entry](const auto& other) { return other.id == entry.id; });
    // A row missing from the feed is appended, and one the feed holds as a local outbox message is
    // replaced by its saved form. If the feed holds the id as anything else, that entry stays and
    // the saved row is dropped.
    if (held == feed.end()) {
      feed.push_back(std::move(entry));
    } else if (ConversationDelivery::isLocalOutboxMessage(
                   held->toRivuMessage(identity.conversationId))) {
      *held = std::move(entry);
    } else {
      dropped.insert(entry.id);
    }
  }
  m_core.setConfirmed({.feedEntries = std::move(feed)});
  // Passes on only the rows that were of an older generation or already in the feed in another
  // form; the rows merged above are not among them.
  m_sending.removeSavedRows(identity.conversationId, std::move(dropped));
}

// ---- The live streams

void ChatConversationFeed::subscribe(const SelectionIdentity& identity) {
  // The callbacks hold the guard and a copy of the identity, never `this`. Each one first locks
  // the guard and then checks the identity, so a late event of a former selection does nothing.
  const auto guard = m_core.guard(this);
  const std::string id = identity.conversationId;
  m_conversationSubscription = m_core.gateway()->observeConversation(id).listen(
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
        // A stream that ends while its selection is current is taken up again by a timed reload,
        // without marking the chat offline.
        if (auto self = guard.lock(); self && self->isCurrent(identity)) {
          self->scheduleRetry(identity.conversationId);
        }
      });
  // Listening may already deliver a value and so bring about another selection; the feed must then
  // not be opened for the old one.
  if (!isCurrent(identity)) return;
  m_feedSubscription =
      m_core.gateway()
          ->observeLatestFeedPage(id, kFeedPageSize)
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

void ChatConversationFeed::onConversation(const SelectionIdentity& identity,
                                          const std::optional<RivuConversation>& value) {
  // A record of another project is reported as a failure and not stored. One with an empty project
  // id is let through, as there is nothing to compare.
  if (value && !value->projectId.empty() && value->projectId != identity.projectId) {
    reportLoadFailure(identity.conversationId,
                      "Conversation belongs to project " + value->projectId + "; expected " +
                          identity.projectId + ".",
                      "conversation identity check");
    return;
  }
  m_conversationReceived = true;
  m_clearing.rememberConversationClearCutoff(value);
  m_core.context()->agents().reconcileConversationPreference(value);
  // The two calls above hand the record to other classes, so the selection is checked again before
  // the state is written.
  if (!isCurrent(identity)) return;
  if (value) {
    m_core.setConfirmed({.selectedConversation = reconciledConversation(
                             m_core.confirmed().selectedConversation(), *value)});
  } else {
    m_core.setConfirmed({.clearSelectedConversation = true});
  }
  m_caches.scheduleWarmCacheWrite();
  clearLoadErrorIfReady(identity);
  // Launched and not awaited, since a stream callback has no caller that could wait for it.
  launch(m_liveTurn.reconcileSelectedConversationActivity(), "settle the conversation's activity");
}

void ChatConversationFeed::onLatestPage(const SelectionIdentity& identity,
                                        const RivuConversationFeedPage& page) {
  applyPage(identity.conversationId, page, true);
  if (!isCurrent(identity)) return;
  // A page may bring entries without being marked as loaded. It then counts as a sign that the
  // feed works, but not as the full latest snapshot, which would stop an empty feed from being
  // shown as synchronizing.
  if (page.isLoaded) m_receivedLatestSnapshot = true;
  if (page.isLoaded || !page.entries.empty()) m_feedReceived = true;
  // A page ends the run of failures, so a later failure starts again with the full number of
  // retries and the shortest delay.
  m_retryAttempts = 0;
  m_caches.scheduleWarmCacheWrite();
  clearLoadErrorIfReady(identity);
}

void ChatConversationFeed::clearLoadErrorIfReady(const SelectionIdentity& identity) {
  // One working stream is not enough, because the other may be the one that failed. The state is
  // written only if an error is actually held.
  if (m_conversationReceived && m_feedReceived && isCurrent(identity) &&
      m_core.confirmed().conversationLoadError()) {
    m_core.setConfirmed({.clearConversationLoadError = true});
  }
}

void ChatConversationFeed::reportLoadFailure(const std::string& conversationId,
                                             const std::string& error, const std::string& operation,
                                             const std::string& detail) {
  m_core.log().write("Trevix Rivu " + operation + " failed for " + conversationId + ": " + error,
                     detail);
  // Each failure shows the chat as offline, but the error text is added only when there are no
  // messages to show and the retries are used up. Were the limit 3, the first three failures would
  // each schedule a reload and the fourth would set the text, provided no page arrives in between.
  // The count is read here before scheduleRetry raises it.
  ConversationState::Changes changes{.isSynchronizing = false, .syncStatus = SyncStatus::offline};
  if (m_core.confirmed().messages().empty() && m_retryAttempts >= kMaximumRetries) {
    changes.conversationLoadError = std::string(kLoadErrorText);
  }
  m_core.setConfirmed(std::move(changes));
  scheduleRetry(conversationId);
}

void ChatConversationFeed::scheduleRetry(const std::string& conversationId) {
  // An active timer means that a reload is already on its way, so when both streams fail together
  // only one retry is counted.
  if (m_core.isDisposed() || m_core.confirmed().selectedConversationId() != conversationId ||
      (m_retryTimer && m_retryTimer->isActive()) || m_retryAttempts >= kMaximumRetries) {
    return;
  }
  // Takes the count before raising it, so the delays below grow by two seconds each time: counts
  // of 0, 1 and 2 wait 2, 4 and 6 seconds.
  const int scheduled = m_retryAttempts++;
  const auto guard = m_core.guard(this);
  // Noted now so that the timer does nothing if any newer selection was made during the delay,
  // even one of the same conversation.
  const Generation::Value selection = m_core.selection().current();
  m_retryTimer = m_core.clock().singleShot(
      std::chrono::seconds(2 * (scheduled + 1)), [guard, selection, conversationId] {
        auto self = guard.lock();
        if (!self || !self->m_core.selection().isCurrent(selection) ||
            self->m_core.confirmed().selectedConversationId() != conversationId) {
          return;
        }
        launch(self->selectConversation(conversationId, true), "reload the conversation");
      });
}

// Stores what showSelection later reads back. It must run while the confirmed state, m_olderCursor
// and m_receivedLatestSnapshot still describe the conversation being left; after a change to any
// of them, the slot would get a mixed view. Without a selected conversation there is nothing to
// store.
void ChatConversationFeed::rememberCurrentView() {
  const ConversationState& current = m_core.confirmed();
  const std::string& id = current.selectedConversationId();
  if (id.empty()) return;
  ConversationSlot& slot = m_core.slot(id);
  slot.rememberedFeed = current.feedEntries();
  slot.rememberedCursor = m_olderCursor;
  slot.rememberedView =
      RememberedConversationView{.hasMoreMessages = current.hasMoreMessages(),
                                 .receivedLatestSnapshot = m_receivedLatestSnapshot,
                                 .selectedConversation = current.selectedConversation()};
}

void ChatConversationFeed::detachSubscriptions() {
  releaseOlderMessages();
  cancelInBackground(std::move(m_feedSubscription), "conversation feed");
  cancelInBackground(std::move(m_conversationSubscription), "conversation");
}

// Takes the subscription over and keeps a failing cancel to itself. If the exception got out, the
// second stream would not be cancelled and the new selection would stop before it subscribes.
void ChatConversationFeed::cancelInBackground(StreamSubscription subscription, std::string label) {
  try {
    subscription.cancel();
  } catch (...) {
    m_core.log().failure("Trevix Rivu detached " + label + " subscription did not cancel cleanly",
                         std::current_exception());
  }
}

}  // namespace trevix
